import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { randomBytes } from "node:crypto";
import { Session } from "../tests/e2e/webdriver.mjs";

const mb = Number(process.argv[2] || 100);
const dir = mkdtempSync(join(tmpdir(), "velmor-term-bench-"));
const file = join(dir, "big.txt");
// text lines of 76 characters, as a log or a dump would be
const line = 77;
const lines = Math.floor((mb * 1e6) / line);
const block = [];
for (let i = 0; i < 1000; i++) block.push(randomBytes(57).toString("base64"));
const text = (block.join("\n") + "\n");
let body = "";
const parts = [];
for (let n = 0; n < lines; n += 1000) parts.push(text);
writeFileSync(file, parts.join(""));
const size = parts.length * text.length;
const nl = parts.length * 1000;
const expected = size + nl; // the terminal turns each \n into \r\n

const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;
const scriptRuns = [];
for (let i = 0; i < 3; i++) {
  const t0 = process.hrtime.bigint();
  execFileSync("script", ["-q", "-c", `cat ${file}`, "/dev/null"], { stdio: ["ignore", "ignore", "ignore"] });
  scriptRuns.push(ms(t0));
}
const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };
const pct = (a, p) => { const s = [...a].sort((x, y) => x - y); return s[Math.min(s.length - 1, Math.floor(s.length * p))]; };

const s = await Session.start({ env: { SHELL: "/bin/sh" } });
try {
  await s.cmd("POST", "/timeouts", { script: 900000 });
  await s.asyncScript(`
    const T = velmorUi.TerminalTab;
    window.B = {
      open(spec) { const t = new T({ cwd: null, title: spec.title ?? "b", remote: false, ...spec }); velmorUi.layout.add(t); return t; },
      wait: (pred) => new Promise((r) => { const f = () => (pred() ? r() : setTimeout(f, 2)); f(); }),
    };
    const warm = B.open({ program: "/bin/true" });
    await B.wait(() => warm.pty !== null);
    return 1;`);

  // echo latency: one character written from the page until its echo reaches the page
  const latency = (label, flood) => s.asyncScript(`
    const t = B.open({ program: "/bin/cat", title: "echo" });
    await B.wait(() => t.pty !== null);
    await new Promise((r) => setTimeout(r, 200));
    let flooder = null, gaps = [];
    if (${flood}) {
      flooder = B.open({ program: "/bin/cat", args: [${JSON.stringify(file)}], title: "flood" });
      await B.wait(() => flooder.received > 1e6);
      let last = performance.now();
      const tick = () => { const n = performance.now(); gaps.push(n - last); last = n; if (flooder.received < ${expected}) setTimeout(tick, 0); };
      tick();
    }
    const samples = [];
    const feed = t.feed.bind(t);
    let waiting = null;
    t.feed = (b) => { feed(b); if (waiting) { const w = waiting; waiting = null; w(); } };
    for (let i = 0; i < 200; i++) {
      if (${flood} && flooder.received >= ${expected}) break;
      const got = new Promise((r) => (waiting = r));
      const t0 = performance.now();
      await velmorTest.invoke("pty_write", { id: t.pty, data: "x" });
      await got;
      samples.push(performance.now() - t0);
      await new Promise((r) => setTimeout(r, 5));
    }
    if (flooder) await B.wait(() => flooder.received >= ${expected});
    return { samples, maxGap: gaps.length ? Math.max(...gaps) : 0 };`);

  const idle = await latency("idle", false);

  const flood = await s.asyncScript(`
    const t0 = performance.now();
    const t = B.open({ program: "/bin/cat", args: [${JSON.stringify(file)}], title: "cat" });
    let last = performance.now(), maxGap = 0;
    const tick = () => { const n = performance.now(); maxGap = Math.max(maxGap, n - last); last = n; if (!t.settled() || t.received < ${expected}) setTimeout(tick, 0); };
    tick();
    await B.wait(() => t.received >= ${expected});
    const received = performance.now() - t0;
    await B.wait(() => t.settled());
    const drawn = performance.now() - t0;
    return { received, drawn, bytes: t.received, maxGap };`);

  const busy = await latency("flood", true);

  const sc = median(scriptRuns);
  console.log(`cat of ${(size / 1e6).toFixed(0)} MB (${lines} lines) in a local terminal`);
  console.log(`  script -q -c cat > /dev/null: ${sc.toFixed(0)} ms  [${scriptRuns.map((x) => x.toFixed(0)).join(", ")}]`);
  console.log(`  velmor, until the tab received every byte: ${flood.received.toFixed(0)} ms  (ratio ${(flood.received / sc).toFixed(2)})`);
  console.log(`  velmor, until the emulator parsed it all:  ${flood.drawn.toFixed(0)} ms  (ratio ${(flood.drawn / sc).toFixed(2)})`);
  console.log(`  longest stall of the page's event loop meanwhile: ${flood.maxGap.toFixed(0)} ms`);
  for (const [name, r] of [["idle", idle], ["while another terminal prints the file", busy]]) {
    console.log(`keystroke echo, local terminal, ${name}: n=${r.samples.length} p50 ${pct(r.samples, 0.5).toFixed(1)} ms, p99 ${pct(r.samples, 0.99).toFixed(1)} ms${r.maxGap ? `, longest page stall ${r.maxGap.toFixed(0)} ms` : ""}`);
  }
} finally {
  await s.stop();
  rmSync(dir, { recursive: true, force: true });
}
