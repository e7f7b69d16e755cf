// Start-up of Velmor's index.html against a bare WebKitGTK window loading an
// empty page, in one run: the first painted frame, and the idle memory (PSS)
// of each program's processes (the program and every process it started:
// WebKit's web and network processes, the terminal's shell) a few seconds
// after that frame, per process too. Velmor paints on the CPU; the bare
// window is measured as WebKitGTK comes (GL compositing) and with the same
// CPU painting, which shows what the page itself costs.
//   node bench/startup.mjs RUNS
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const runs = Number(process.argv[2] || 7);
const IDLE_MS = 4000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Every descendant of a process, from the parent links in /proc.
function family(root) {
  const children = new Map();
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(d));
    } catch {
      // gone meanwhile
    }
  }
  const out = [];
  const walk = (p) => { out.push(p); for (const c of children.get(p) ?? []) walk(c); };
  walk(root);
  return out;
}

const pssKiB = (pid) => {
  try {
    return Number(/^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"))[1]);
  } catch {
    return 0;
  }
};
const comm = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "?";
  }
};

// stay: keep the program running after its first frame and measure its
// processes' PSS once idle; answers {ms, pss (KiB), procs, each: {name: KiB}}.
function once(cmd, args, env, stay) {
  return new Promise((resolve, reject) => {
    const home = mkdtempSync(join(tmpdir(), "velmor-bench-"));
    const t0 = process.hrtime.bigint();
    const p = spawn(cmd, args, { env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, "c"),
      XDG_CACHE_HOME: join(home, "k"), XDG_DATA_HOME: join(home, "d"), NO_AT_BRIDGE: "1", ...env } });
    let out = "";
    let seen = false;
    const finish = (v) => {
      const all = family(p.pid);
      for (const pid of all.reverse()) {
        try { process.kill(pid, "SIGKILL"); } catch { /* already gone */ }
      }
      rmSync(home, { recursive: true, force: true });
      resolve(v);
    };
    const timer = setTimeout(() => { p.kill("SIGKILL"); reject(new Error(`${cmd}: no first paint`)); }, 30000);
    p.stdout.on("data", async (d) => {
      out += d;
      if (seen || !out.includes("first-paint")) return;
      seen = true;
      const ms = Number(process.hrtime.bigint() - t0) / 1e6;
      clearTimeout(timer);
      if (!stay) return finish({ ms });
      await sleep(IDLE_MS);
      const procs = family(p.pid);
      const each = {};
      for (const pid of procs) each[comm(pid)] = (each[comm(pid)] ?? 0) + pssKiB(pid);
      finish({ ms, pss: Object.values(each).reduce((a, k) => a + k, 0), procs: procs.length, each });
    });
  });
}

const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };
const velmor = [], bare = [], cpu = [];
for (let i = 0; i < runs; i++) {
  // alternate so machine noise hits every side alike
  velmor.push((await once("build/velmor", [], { VELMOR_TRACE_STARTUP: "exit" }, false)).ms);
  bare.push((await once("build/bench/bare_webview", [], {}, false)).ms);
  cpu.push((await once("build/bench/bare_webview", [], { BARE_CPU: "1" }, false)).ms);
}
const v = median(velmor), b = median(bare), c = median(cpu);
const list = (a) => `[${a.map((x) => x.toFixed(0)).join(", ")}]`;
console.log(`start-up to first painted frame, ${runs} runs each (median)`);
console.log(`  velmor (index.html):             ${v.toFixed(0)} ms   ${list(velmor)}`);
console.log(`  bare WebKitGTK (empty page):     ${b.toFixed(0)} ms   ${list(bare)}`);
console.log(`  bare, CPU painting (empty page): ${c.toFixed(0)} ms   ${list(cpu)}`);
console.log(`  ratio velmor / bare: ${(v / b).toFixed(2)}   velmor / bare with CPU painting: ${(v / c).toFixed(2)}`);

const memRuns = Math.max(1, Math.min(runs, 3));
const sides = [
  { label: "velmor", cmd: "build/velmor", env: { VELMOR_TRACE_STARTUP: "1" }, got: [] },
  { label: "bare WebKitGTK", cmd: "build/bench/bare_webview", env: { BARE_STAY: "1" }, got: [] },
  { label: "bare, CPU painting", cmd: "build/bench/bare_webview", env: { BARE_STAY: "1", BARE_CPU: "1" }, got: [] },
];
for (let i = 0; i < memRuns; i++) for (const side of sides) side.got.push(await once(side.cmd, [], side.env, true));
const mib = (k) => (k / 1024).toFixed(1);
// The run with the median total, shown process by process.
const middle = (got) => [...got].sort((x, y) => x.pss - y.pss)[Math.floor(got.length / 2)];
console.log(`idle memory ${IDLE_MS / 1000} s after the first frame, PSS of all the program's processes, ${memRuns} runs each (median)`);
for (const side of sides) {
  const m = middle(side.got);
  const parts = Object.entries(m.each).map(([n, k]) => `${n} ${mib(k)}`).join(", ");
  console.log(`  ${(side.label + ` (${m.procs} processes):`).padEnd(36)} ${mib(m.pss)} MiB   [${side.got.map((g) => mib(g.pss)).join(", ")}]`);
  console.log(`      ${parts}`);
}
const [vm, bm, cm] = sides.map((side) => middle(side.got).pss);
console.log(`  ratio velmor / bare: ${(vm / bm).toFixed(2)}   velmor / bare with CPU painting: ${(vm / cm).toFixed(2)}`);
