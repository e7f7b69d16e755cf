// The program starts, shows its page, answers commands and delivers events,
// and refuses calls from frames that are not the app's own top frame.
import test from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { Session, BINARY } from "./webdriver.mjs";

test("window, commands, events and frame isolation", async (t) => {
  const s = await Session.start();
  t.after(() => s.stop());

  await t.test("main window shows index.html titled Velmor", async () => {
    assert.equal(await s.title(), "Velmor");
    const url = await s.cmd("GET", "/url");
    assert.equal(url, "velmor://app/index.html");
    const rect = await s.windowRect();
    assert.ok(rect.width >= 800 && rect.height >= 500, JSON.stringify(rect));
    await s.screenshot("foundation-main");
  });

  await t.test("a command round trip from the page", async () => {
    const r = await s.invoke("no_such_command", {});
    assert.deepEqual(r, { err: "Command no_such_command not found" });
  });

  await t.test("an event reaches the page through the native side", async () => {
    const got = await s.asyncScript(`
      const seen = [];
      await velmorTest.listen("essai-evenement", (e) => seen.push(e.payload));
      for (let i = 0; i < 500; i++) await velmorTest.emit("essai-evenement", { i, texte: "é\\u0000<b>" });
      const end = Date.now() + 5000;
      while (seen.length < 500 && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
      return seen;`);
    assert.equal(got.length, 500);
    assert.deepEqual(got[499], { i: 499, texte: "é\u0000<b>" });
    assert.ok(got.every((p, i) => p.i === i), "events keep their order");
    const bad = await s.asyncScript(`try { await velmorTest.emit("bad name!", 1); return "accepted"; } catch (e) { return String(e); }`);
    assert.match(bad, /invalid/i);
  });

  await t.test("a frame of another origin cannot call a command", async () => {
    const result = await s.inHostileFrame(`
      const out = {};
      try { out.parent = typeof parent.__velmorBridge; } catch (e) { out.parent = "blocked"; }
      out.own = typeof window.__velmorBridge;
      out.test = typeof window.velmorTest;
      const h = window.webkit.messageHandlers.velmor;
      out.replies = await Promise.all([
        h.postMessage(JSON.stringify({ kind: "invoke", token: "", cmd: "home_dir" })),
        h.postMessage(JSON.stringify({ kind: "invoke", token: "0".repeat(64), cmd: "home_dir" })),
        h.postMessage(JSON.stringify({ kind: "emit", token: "x", name: "essai", payload: 1 })),
        h.postMessage({ cmd: "home_dir" }),
      ]);
      return out;`);
    assert.equal(result.parent, "blocked");
    assert.equal(result.own, "undefined");
    assert.equal(result.test, "undefined");
    for (const r of result.replies) assert.deepEqual(JSON.parse(r), { err: "Appel refusé" });
  });

  await t.test("the page cannot navigate away from the app", async () => {
    await s.script(`location.href = "https://example.invalid/"; return 1;`);
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await s.cmd("GET", "/url"), "velmor://app/index.html");
  });
});

test("without a display the program fails to start with the launch text", () => {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const r = spawnSync(BINARY, [], { env, encoding: "utf8", timeout: 20000 });
  assert.notEqual(r.status, 0);
  assert.match(r.stderr, /^échec du lancement de l'application/m);
});
