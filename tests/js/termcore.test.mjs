// Terminal tab logic without a page: descriptions, quoting, the key rule and
// the routing of output to tabs.
import test from "node:test";
import assert from "node:assert/strict";
import {
  clipboardKey, decodeBase64, describeAgent, describeLocal, describeSsh, describeSshIntegrated, InputWriter, isShiftEnter,
  makeRouting, OutputQueue, PaintThrottle, recycleLinesInPlace, remoteStart, shellQuote, splitText, WriteSizer,
} from "../../ui/js/termcore.js";
import xterm from "@xterm/xterm";

test("titles and descriptions of the ways to make a tab", () => {
  assert.deepEqual(describeLocal(), { cwd: null, title: "sh · ~", remote: false });
  // a shell tab is titled after the shell that runs, whatever its path
  for (const [shell, title] of [["/bin/bash", "bash · site"], ["/usr/local/bin/fish", "fish · site"], ["zsh", "zsh · site"]])
    assert.equal(describeLocal("/home/me/site", undefined, shell).title, title, shell);
  // a command line names its tab, never the shell
  assert.equal(describeLocal(null, "  htop -d 5", "/bin/bash").title, "htop · ~");
  assert.deepEqual(describeLocal("/home/me/site", "claude --model opus"),
    { cwd: "/home/me/site", title: "claude · site", remote: false, command: "claude --model opus" });
  assert.deepEqual(describeSshIntegrated({ name: "Prod" }, 3, "/srv"),
    { cwd: null, ssh: { conn: 3, dir: "/srv" }, title: "ssh · Prod", remote: true });
  assert.deepEqual(describeAgent({ command: "codex --full-auto" }, { name: "Prod" }, { cwd: "/c", args: ["a b", "it's"] }),
    { cwd: "/c", command: "codex --full-auto 'a b' 'it'\\''s'", title: "codex · Prod", remote: true });
});

test("the system ssh gets five arguments with the folder quoted", () => {
  const spec = describeSsh({ name: "W", user: "web", host: "h", port: 2222 }, "/srv/it's");
  assert.equal(spec.program, "ssh");
  assert.deepEqual(spec.args, ["-t", "-p", "2222", "web@h", `cd '/srv/it'\\''s' 2>/dev/null; exec "$SHELL" -l`]);
  assert.deepEqual(describeSsh({ name: "W", host: "h", port: 22 }, null).args.slice(3), ["h", `exec "$SHELL" -l`]);
});

test("quoting keeps a hostile folder a single word", () => {
  for (const s of ["a'b; rm -rf ~", "$(id)", "`x`", "'", "", "a\nb"]) {
    const q = shellQuote(s);
    assert.ok(q.startsWith("'") && q.endsWith("'"));
    // outside the quotes only the escaped quote form appears
    assert.equal(q.slice(1, -1).replaceAll("'\\''", ""), s.replaceAll("'", ""));
  }
  assert.equal(remoteStart(""), `exec "$SHELL" -l`);
});

test("Shift+Enter alone is taken from the emulator", () => {
  const k = (o) => ({ key: "Enter", shiftKey: false, metaKey: false, ctrlKey: false, altKey: false, ...o });
  assert.equal(isShiftEnter(k({ shiftKey: true })), true);
  for (const o of [{}, { shiftKey: true, ctrlKey: true }, { shiftKey: true, altKey: true }, { shiftKey: true, metaKey: true },
    { shiftKey: true, key: "a" }])
    assert.equal(isShiftEnter(k(o)), false, JSON.stringify(o));
});

test("Ctrl+Shift+C and Ctrl+Shift+V are the clipboard's, not the shell's", () => {
  const k = (o) => ({ key: "C", shiftKey: true, metaKey: false, ctrlKey: true, altKey: false, ...o });
  const cases = [
    [{}, "copy"], [{ key: "c" }, "copy"], [{ key: "V" }, "paste"],
    [{ shiftKey: false, key: "c" }, null], // Ctrl+C interrupts the program
    [{ shiftKey: false, key: "v" }, null],
    [{ altKey: true }, null], [{ metaKey: true }, null], [{ ctrlKey: false }, null], [{ key: "X" }, null],
  ];
  for (const [o, want] of cases) assert.equal(clipboardKey(k(o)), want, JSON.stringify(o));
});

test("output before a tab is kept per number and replayed in order; kinds apart", () => {
  const calls = [];
  const api = new Proxy({}, { get: (_, name) => (...a) => (calls.push([name, ...a]), Promise.resolve(null)) });
  const r = makeRouting(api);
  const b64 = (s) => Buffer.from(s).toString("base64");
  r.local.data({ id: 1, data: b64("one ") });
  r.ssh.data({ id: 1, data: b64("ssh ") });
  r.local.data({ id: 1, data: b64("two ") });
  r.local.exit(7); // no tab: nothing
  const got = [];
  const tab = { feed: (b) => got.push(Buffer.from(b).toString()), ended: () => got.push("END") };
  r.local.register(1, tab);
  r.local.data({ id: 1, data: b64("three") });
  r.local.exit(1);
  assert.deepEqual(got, ["one ", "two ", "three", "END"]);
  assert.equal(r.local.early.has(1), false);
  assert.equal(r.ssh.early.get(1).length, 1);
  r.local.write(1, "x");
  r.ssh.write(2, "y");
  r.local.close(1);
  r.ssh.close(2);
  assert.deepEqual(calls, [["ptyWrite", 1, "x"], ["sshTermWrite", 2, "y"], ["ptyKill", 1], ["sshTermClose", 2]]);
  return r.ssh.busy(2).then((v) => assert.equal(v, null));
});

test("raw output is kept by its tab until parsed; before a tab it is copied", () => {
  const r = makeRouting({});
  const lent = Uint8Array.from([104, 105, 33]);
  let kept = 0;
  const payload = (bytes) => ({ id: 4, bytes, keep: () => (kept++, () => kept--) });
  // the bridge lends its array again once the call is over
  r.local.data(payload(lent.subarray(0, 2)));
  lent.fill(0);
  assert.equal(kept, 0);
  const got = [];
  r.local.register(4, { feed: (b, release) => got.push([Buffer.from(b).toString(), release]) });
  assert.deepEqual(got, [["hi", undefined]]);
  r.local.data(payload(Uint8Array.from([33])));
  assert.equal(kept, 1);
  assert.equal(got[1][0], "!");
  got[1][1]();
  assert.equal(kept, 0);
});

test("base64 decodes to the raw bytes", () => {
  const bytes = Uint8Array.from([0, 255, 0xc3, 0xa9, 10]);
  assert.deepEqual(decodeBase64(Buffer.from(bytes).toString("base64")), bytes);
});

// A queue over views of two arrays, A = 0..99 and B = 100..199; each piece
// named by its array and range, its release recorded.
function queueOf(pieces) {
  const arrays = { A: Uint8Array.from({ length: 100 }, (_, i) => i), B: Uint8Array.from({ length: 100 }, (_, i) => 100 + i) };
  const released = [];
  const q = new OutputQueue();
  for (const [name, from, to] of pieces) q.push(arrays[name].subarray(from, to), () => released.push(`${name}${from}`));
  return { q, arrays, released };
}

test("writes take adjacent views as one, cut large pieces, copy only small scattered ones", () => {
  const cases = [
    // pieces, max, join, then per write: [first byte, length, same array as, released at once]
    ["adjacent views on one array: one view, no copy", [["A", 0, 10], ["A", 10, 30], ["A", 30, 40]], 100, 8,
      [[0, 40, "A", []]]],
    ["adjacent views up to the most a write takes", [["A", 0, 10], ["A", 10, 30]], 25, 8,
      [[0, 25, "A", []], [25, 5, "A", []]]],
    ["a large first piece is cut", [["A", 0, 50]], 20, 8, [[0, 20, "A", []], [20, 20, "A", []], [40, 10, "A", []]]],
    ["scattered pieces of some size go one by one", [["A", 0, 10], ["B", 0, 10], ["A", 20, 30]], 100, 8,
      [[0, 10, "A", []], [100, 10, "B", []], [20, 10, "A", []]]],
    ["small scattered pieces are copied together", [["A", 0, 2], ["B", 0, 3], ["A", 5, 9], ["B", 50, 60]], 100, 8,
      [[0, 9, null, ["A0", "B0", "A5"]], [150, 10, "B", []]]],
    ["a copy stays within the most a write takes", [["A", 0, 2], ["B", 0, 3], ["A", 5, 9]], 6, 8,
      [[0, 5, null, ["A0", "B0"]], [5, 4, "A", []]]],
  ];
  for (const [name, pieces, max, join, writes] of cases) {
    const { q, arrays, released } = queueOf(pieces);
    let total = q.size;
    for (const [first, length, array, atOnce] of writes) {
      const { bytes, releases } = q.take(max, join);
      assert.equal(bytes[0], first, name);
      assert.equal(bytes.length, length, name);
      if (array) assert.equal(bytes.buffer, arrays[array].buffer, `${name}: a view, not a copy`);
      else assert.notEqual(bytes.buffer, arrays.A.buffer, name);
      assert.deepEqual(released.splice(0), atOnce, `${name}: let go at once`);
      total -= length;
      assert.equal(q.size, total, name);
      // what stays a view is let go only once parsed
      for (const r of releases) r?.();
      released.length = 0;
    }
    assert.equal(q.size, 0, name);
    assert.equal(q.pieces.length, 0, name);
  }
});

test("a piece cut in parts is let go with its last part; what is cleared goes at once", () => {
  const { q, released } = queueOf([["A", 0, 50], ["B", 0, 10]]);
  const first = q.take(20, 8);
  assert.deepEqual(first.releases, []);
  const second = q.take(40, 8);
  assert.equal(second.bytes.length, 30);
  assert.deepEqual(released, []);
  second.releases.forEach((r) => r());
  assert.deepEqual(released, ["A0"]);
  q.clear();
  assert.deepEqual(released, ["A0", "B0"]);
  assert.equal(q.size, 0);
  // an empty piece is let go at once and never written
  let gone = false;
  q.push(new Uint8Array(0), () => (gone = true));
  assert.equal(gone, true);
  assert.equal(q.pieces.length, 0);
});

test("writes are sized to the parse time asked, within their bounds", () => {
  const kib = 1024;
  const sizer = new WriteSizer({ ms: 50, min: 64 * kib, max: 4096 * kib });
  assert.equal(sizer.size(), 64 * kib, "the smallest size until a rate is known");
  // a fast emulator: 20 KiB per ms, seen on writes of every size it is given
  for (let i = 0; i < 10; i++) sizer.parsed(sizer.size(), sizer.size() / (20 * kib));
  assert.equal(sizer.size(), 1000 * kib);
  // a slow kind of output (short lines) brings writes down to the smallest size
  for (let i = 0; i < 20; i++) sizer.parsed(sizer.size(), sizer.size() / (0.5 * kib));
  assert.equal(sizer.size(), 64 * kib);
  // small writes (typing) and instant ones say nothing about the rate
  sizer.parsed(100, 1000);
  sizer.parsed(64 * kib, 0);
  assert.equal(sizer.size(), 64 * kib);
  for (let i = 0; i < 30; i++) sizer.parsed(sizer.size(), sizer.size() / (500 * kib));
  assert.equal(sizer.size(), 4096 * kib, "never more than the most the emulator may hold");
});

// Each step at a time (ms) on a fake clock: request rows, hold or release;
// what was painted by then (rows merged while held, at most one repaint per
// 250 ms, everything pending at once on release).
test("repaints are spaced while held and go at once otherwise", () => {
  const cases = [
    ["not held: each request paints at once", [[0, "req", 3, 3], [5, "req", 7, 7]], ["3-3@0", "7-7@5"]],
    ["held: merged into one repaint 250 ms after the last", [[0, "req", 0, 0], [10, "hold"], [20, "req", 5, 9], [30, "req", 2, 3],
      [200, "req", 12, 23]], ["0-0@0", "2-23@250"]],
    ["held long: one repaint per 250 ms", [[0, "hold"], [0, "req", 1, 1], [100, "req", 2, 2], [300, "req", 3, 3],
      [400, "req", 4, 4], [700, "req", 5, 5]], ["1-1@0", "2-2@250", "3-4@500", "5-5@750"]],
    ["release paints what waits at once", [[0, "req", 0, 0], [1, "hold"], [2, "req", 4, 6], [60, "release"], [61, "req", 1, 1]],
      ["0-0@0", "4-6@60", "1-1@61"]],
    ["release with nothing waiting paints nothing", [[0, "hold"], [5, "release"], [9, "req", 2, 2]], ["2-2@9"]],
    ["stopped: what waits is never painted", [[0, "req", 0, 0], [1, "hold"], [2, "req", 3, 3], [3, "stop"], [1000, "release"]], ["0-0@0"]],
  ];
  for (const [name, steps, want] of cases) {
    let now = 0;
    const timers = [];
    const painted = [];
    const th = new PaintThrottle((a, b, n) => { assert.equal(n, 24); painted.push(`${a}-${b}@${now}`); }, {
      every: 250, now: () => now,
      later: (f, ms) => { const t = { at: now + ms, f }; timers.push(t); return t; },
      cancel: (t) => timers.splice(timers.indexOf(t), 1),
    });
    const runUntil = (at) => {
      for (;;) {
        timers.sort((x, y) => x.at - y.at);
        if (!timers.length || timers[0].at > at) break;
        const t = timers.shift();
        now = t.at;
        t.f();
      }
      now = at;
    };
    for (const [at, what, a, b] of steps) {
      runUntil(at);
      if (what === "req") th.request(a, b, 24);
      else if (what === "hold") th.hold(true);
      else if (what === "release") th.hold(false);
      else th.stop();
    }
    runUntil(10000);
    assert.deepEqual(painted, want, name);
  }
});

test("text is cut into pieces that stay valid text and join back whole", () => {
  const cases = [
    ["", 4, []],
    ["abcdefghij", 4, ["abcd", "efgh", "ij"]],
    ["abc😀def", 4, ["abc", "😀de", "f"]],  // the pair is not cut after "abc" + high half
    ["😀😀😀", 1, ["😀", "😀", "😀"]],      // a piece of one unit still moves on
    ["é漢字", 2, ["é漢", "字"]],
  ];
  for (const [text, max, want] of cases) {
    const got = splitText(text, max);
    assert.equal(got.join(""), text);
    if (max > 1) assert.deepEqual(got, want, `${text} by ${max}`);
    for (const p of got) assert.ok(!/[\ud800-\udbff]$/.test(p) || p.length === 1, `no half pair ends ${JSON.stringify(p)}`);
  }
});

// A native side that takes input slowly: the writer must never be more than a
// piece ahead of it, keep order, and let typing through at once when idle.
function slowTerminal(piece) {
  const t = { got: "", waiting: 0, maxWaiting: 0, writes: [] };
  t.write = async (text) => {
    t.writes.push(text);
    t.waiting += text.length;
    t.maxWaiting = Math.max(t.maxWaiting, t.waiting);
  };
  t.drain = async (below) => {
    await new Promise((r) => setTimeout(r, 1));
    const take = Math.max(0, t.waiting - below) + Math.min(below, piece);
    t.waiting -= Math.min(t.waiting, take);
    return t.waiting;
  };
  return t;
}

test("a long input goes in pieces, in order, never far ahead of the terminal", async () => {
  const t = slowTerminal(10);
  const w = new InputWriter(t.write, t.drain, 10);
  const paste = "\x1b[200~" + "0123456789".repeat(30) + "\x1b[201~";
  w.send(paste);
  w.send("x");  // typed during the paste: after it
  while (w.running) await new Promise((r) => setTimeout(r, 2));
  assert.equal(t.writes.join(""), paste + "x");
  assert.ok(t.writes.every((p) => p.length <= 10));
  assert.ok(t.maxWaiting <= 3 * 10 + 10, `at most a piece ahead, saw ${t.maxWaiting}`);
  // idle again: one keystroke is one write, at once
  w.send("y");
  assert.equal(t.writes.at(-1), "y");
});

test("Ctrl+C during a paste drops the rest but still ends the bracketed paste", async () => {
  const t = slowTerminal(10);
  const w = new InputWriter(t.write, t.drain, 10);
  w.send("\x1b[200~" + "a".repeat(500) + "\x1b[201~");
  await new Promise((r) => setTimeout(r, 5));
  w.send("\x03");
  while (w.running) await new Promise((r) => setTimeout(r, 2));
  const sent = t.writes.join("");
  assert.ok(sent.length < 500, "the rest was dropped");
  assert.ok(sent.endsWith("\x1b[201~\x03"), JSON.stringify(sent.slice(-12)));
});

test("a terminal that goes away ends the paste without an error", async () => {
  let writes = 0;
  const w = new InputWriter(async () => { writes++; }, async () => { throw new Error("Terminal fermé"); }, 4);
  w.send("abcdefghijkl".repeat(3));
  while (w.running) await new Promise((r) => setTimeout(r, 2));
  assert.equal(writes, 3, "three pieces ahead, then the terminal is found gone");
  assert.deepEqual(w.pieces, []);
});

test("lines recycled off a full scrollback hold only what is printed into them, with their maps reused", async () => {
  const term = new xterm.Terminal({ cols: 20, rows: 3, scrollback: 2, allowProposedApi: true });
  const lines = term._core.buffer.lines;
  assert.ok(recycleLinesInPlace(lines.get(0)), "the emulator's line class has what the copy reuses");
  const write = (text) => new Promise((done) => term.write(text, done));
  const plain = async (n) => {
    for (let i = 0; i < n; i++) await write(`plain ${i}\r\n`);
  };
  const rows = () => Array.from({ length: lines.length }, (_, i) => lines.get(i));
  for (const [label, text] of [
    ["combining marks", "e\u0301te\u0301 cafe\u0301"],
    ["wide characters", "\u65e5\u672c\u8a9e \u{1F600}"],
    ["underline style and colour", "\x1b[4:3m\x1b[58;5;196mwavy\x1b[0m \x1b[7mrev\x1b[0m"],
    ["a wrapped line", "x".repeat(30)],
  ]) {
    await write(`${text}\r\n`);
    await plain(8);
    for (const [i, line] of rows().entries()) {
      const shown = term.buffer.active.getLine(i);
      assert.match(shown.translateToString(true), /^(plain \d)?$/, `${label}: row ${i}`);
      assert.equal(shown.isWrapped, false, `${label}: row ${i}`);
      for (let x = 0; x < line.length; x++) {
        const cell = shown.getCell(x);
        assert.ok(cell.getChars().length <= 1 && cell.getWidth() === 1, `${label}: row ${i} cell ${x}`);
        assert.equal(cell.isUnderline() | cell.isInverse(), 0, `${label}: row ${i} cell ${x}`);
      }
      // nothing of the earlier content is kept behind the line
      assert.deepEqual([Object.keys(line._combined), Object.keys(line._extendedAttrs)], [[], []], `${label}: row ${i}`);
    }
  }
  // plain lines scrolling through: the same maps go round, none made afresh
  const maps = new Set(rows().flatMap((l) => [l._combined, l._extendedAttrs]));
  await plain(20);
  assert.ok(rows().every((l) => maps.has(l._combined) && maps.has(l._extendedAttrs)));
  term.dispose();
});
