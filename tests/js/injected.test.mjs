// The scripts the shell injects into its views (ui/js/injected/), run as the
// shell writes them into a page of their own: the bridge's calls and event
// delivery, and the debug console's lines.
import test from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const read = (name) => readFileSync(new URL(`../../ui/js/injected/${name}`, import.meta.url), "utf8");
const TOKEN = "0123456789abcdef".repeat(4);

// A page whose global is `window`, with the shell's message handler recording
// what the script posts.
function page({ origin = "velmor://app", top = true, handlers = {} } = {}) {
  const posted = [];
  const logged = [];
  const listeners = {};
  const webkit = {
    messageHandlers: {
      velmor: { postMessage: (text) => (posted.push(JSON.parse(text)), `reply ${posted.length}`) },
      velmorConsole: { postMessage: (line) => posted.push(line) },
      ...handlers,
    },
  };
  const console = {};
  for (const level of ["log", "info", "warn", "error", "debug"]) console[level] = (...args) => logged.push([level, args]);
  const ctx = vm.createContext({ location: { origin }, webkit, console, btoa, logged });
  ctx.addEventListener = (name, fn) => (listeners[name] = fn);
  vm.runInContext("globalThis.window = globalThis;", ctx);
  vm.runInContext(top ? "globalThis.top = globalThis;" : "globalThis.top = {};", ctx);
  const run = (code) => vm.runInContext(code, ctx);
  return { ctx, run, posted, logged, listeners };
}

// The bridge's text as the shell injects it (bridge.cpp replaces each marker once).
function withBridge(options = {}) {
  const p = page(options);
  const automation = options.automation ?? false;
  p.run(read("bridge.js").replace("@TOKEN@", TOKEN).replace("@AUTO@", automation ? "true" : "false"));
  return { ...p, bridge: p.ctx.__velmorBridge };
}

test("the shell's markers are in the script once each", () => {
  const text = read("bridge.js");
  for (const marker of ["@TOKEN@", "@AUTO@"]) assert.equal(text.split(marker).length, 2, marker);
});

test("the bridge exists only in the app's own top frame, and cannot be replaced", () => {
  for (const [origin, top, present] of [
    ["velmor://app", true, true],
    ["velmor://app", false, false],
    ["null", true, false],
    ["qlpreview://x", true, false],
    ["https://velmor.app", true, false],
  ]) {
    const { ctx } = withBridge({ origin, top });
    assert.equal(ctx.__velmorBridge !== undefined, present, `${origin} top=${top}`);
  }
  const { ctx, bridge, run } = withBridge();
  for (const name of ["__velmorBridge", "__velmorDeliver", "__velmorDeliverBytes", "__velmorReceive"]) {
    const d = Object.getOwnPropertyDescriptor(ctx, name);
    assert.ok(d && !d.writable && !d.configurable && !d.enumerable, name);
  }
  run("window.__velmorBridge = {}; __velmorBridge.invoke = null;");
  assert.equal(ctx.__velmorBridge, bridge);
  assert.ok(Object.isFrozen(bridge));
  assert.equal(typeof bridge.invoke, "function");
  assert.ok(!("token" in bridge), "the token stays in the closure");
});

test("the automation flag is what the shell wrote", () => {
  assert.equal(withBridge({ automation: true }).bridge.automation, true);
  assert.equal(withBridge({ automation: false }).bridge.automation, false);
});

test("calls carry the token; bytes go raw, without arguments", () => {
  const { bridge, posted, run } = withBridge();
  assert.equal(bridge.invoke("read_file", { path: "/a" }), "reply 1", "the reply is the handler's");
  bridge.invoke(42);
  bridge.invoke("write_raw", run("new Uint8Array([1, 2])"));
  bridge.invoke("write_raw", run("new ArrayBuffer(4)"));
  bridge.invoke("write_raw", new Uint8Array(2)); // a view from another realm is bytes too
  bridge.emit("tab-closed", { id: 1 });
  bridge.emit(7);
  assert.deepEqual(posted, [
    { kind: "invoke", token: TOKEN, cmd: "read_file", args: { path: "/a" } },
    { kind: "invoke", token: TOKEN, cmd: "42", args: {} },
    { kind: "invoke", token: TOKEN, cmd: "write_raw", raw: true },
    { kind: "invoke", token: TOKEN, cmd: "write_raw", raw: true },
    { kind: "invoke", token: TOKEN, cmd: "write_raw", raw: true },
    { kind: "emit", token: TOKEN, name: "tab-closed", payload: { id: 1 } },
    { kind: "emit", token: TOKEN, name: "7", payload: null },
  ]);
});

test("a batch reaches every listener of its events and says how many", () => {
  const { bridge, ctx, logged } = withBridge();
  const got = [];
  const stopA = bridge.listen("a", (e) => got.push(["a1", e.event, e.payload]));
  bridge.listen("a", () => {
    throw new Error("listener fault");
  });
  bridge.listen("a", (e) => got.push(["a3", e.payload]));
  bridge.listen("b", (e) => got.push(["b", e.payload]));
  assert.equal(ctx.__velmorDeliver([["a", 1], ["c", 2], ["b", 3], ["a", 4]]), 7);
  assert.deepEqual(got, [["a1", "a", 1], ["a3", 1], ["b", 3], ["a1", "a", 4], ["a3", 4]]);
  assert.equal(logged.filter(([level]) => level === "error").length, 2, "a failing listener is logged, the rest run");
  stopA();
  got.length = 0;
  assert.equal(ctx.__velmorDeliver([["a", 5]]), 2);
  assert.deepEqual(got, [["a3", 5]]);
  assert.equal(ctx.__velmorDeliver([]), 0);
  // A listener that stops listening while a batch is delivered still gets
  // the event it is in; the next one it does not.
  got.length = 0;
  const stopC = bridge.listen("c", (e) => {
    got.push(e.payload);
    stopC();
  });
  ctx.__velmorDeliver([["c", 1], ["c", 2]]);
  assert.deepEqual(got, [1]);
});

test("carried output is a view on the batch's bytes, with its base64 on demand", () => {
  const { bridge, ctx, run } = withBridge();
  const got = [];
  bridge.listen("pty-output", (e) => got.push(e.payload));
  bridge.listen("title", (e) => got.push(e.payload));
  const big = 0x8000 * 2 + 5; // more than one piece of the base64 fallback
  const bytes = run(`(() => { const b = new Uint8Array(${big} + 10); for (let i = 0; i < b.length; i++) b[i] = (i * 7) & 255; return b; })()`);
  const reached = ctx.__velmorDeliverBytes(
    JSON.stringify([["pty-output", 3, 2, 4], ["title", { t: "x" }], ["pty-output", 9, 10, big]]),
    bytes,
  );
  assert.equal(reached, 3);
  const [first, title, second] = got;
  assert.equal(JSON.stringify(title), JSON.stringify({ t: "x" }));
  assert.equal(first.id, 3);
  assert.equal(first.bytes.buffer, bytes.buffer, "no copy of the bytes");
  assert.deepEqual([...first.bytes], [14, 21, 28, 35]);
  assert.equal(first.data, Buffer.from([14, 21, 28, 35]).toString("base64"));
  assert.equal(second.data, Buffer.from(bytes.subarray(10, 10 + big)).toString("base64"));
  assert.equal(second.data, second.data);
  // Where the engine has toBase64, it is used, once.
  let calls = 0;
  const own = run("new Uint8Array([1, 2, 3])");
  own.subarray = () => Object.assign(run("new Uint8Array(0)"), { toBase64: () => `native ${++calls}` });
  ctx.__velmorDeliverBytes(JSON.stringify([["pty-output", 1, 0, 3]]), own);
  const last = got.at(-1);
  assert.equal(last.data, "native 1");
  assert.equal(last.data, "native 1");
  assert.equal(calls, 1);
});

test("a large answer received from the page process is taken once", () => {
  const { bridge, ctx, run } = withBridge();
  const buffer = run("new Uint8Array(3)");
  ctx.__velmorReceive(12, buffer);
  assert.equal(bridge.take("12"), buffer, "ids are texts");
  assert.equal(bridge.take("12"), undefined);
  assert.equal(bridge.take("13"), undefined);
});

test("the debug console sends each line to the shell and to the page's console", () => {
  const { run, posted, logged, listeners } = page();
  run(read("console.js"));
  run(`
    const loop = {}; loop.self = loop;
    const bare = new Error("bare"); bare.stack = "";
    console.log("text", 3, { a: [1] }, loop, null);
    console.warn(bare);
    console.error(new Error("with stack"));
    console.debug();
  `);
  assert.equal(posted[0], 'log: text 3 {"a":[1]} [object Object] null');
  assert.equal(posted[1], "warn: Error: bare");
  assert.match(posted[2], /^error: Error: with stack\n\s+at /);
  assert.equal(posted[3], "debug: ");
  assert.deepEqual(logged.map(([level, args]) => [level, args.length]), [["log", 5], ["warn", 1], ["error", 1], ["debug", 0]]);
  listeners.error({ error: undefined, message: "Script error." });
  listeners.error({ error: "thrown text", message: "ignored" });
  listeners.unhandledrejection({ reason: { code: 5 } });
  assert.deepEqual(posted.slice(4), ["uncaught: Script error.", "uncaught: thrown text", 'unhandled: {"code":5}']);
});

test("the debug console keeps working when the shell cannot take a line", () => {
  const { run, logged } = page({
    handlers: {
      velmorConsole: {
        postMessage: () => {
          throw new Error("handler gone");
        },
      },
    },
  });
  run(read("console.js"));
  run('console.info("still here");');
  assert.deepEqual(logged, [["info", ["still here"]]]);
});
