// Start-up of Velmor's index.html against a bare WebKitGTK window loading an
// empty page, in one run: the first painted frame, and the idle memory (PSS)
// of each program's processes (the program and every process it started:
// WebKit's web and network processes) a few seconds after that frame.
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

// stay: keep the program running after its first frame and measure its
// processes' PSS once idle; answers {ms, pss (KiB), procs}.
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
      finish({ ms, pss: procs.reduce((a, pid) => a + pssKiB(pid), 0), procs: procs.length });
    });
  });
}

const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };
const velmor = [], bare = [];
for (let i = 0; i < runs; i++) {
  // alternate so machine noise hits both sides alike
  velmor.push((await once("build/velmor", [], { VELMOR_TRACE_STARTUP: "exit" }, false)).ms);
  bare.push((await once("build/bench/bare_webview", [], {}, false)).ms);
}
const v = median(velmor), b = median(bare);
console.log(`start-up to first painted frame, ${runs} runs each (median)`);
console.log(`  velmor (index.html):        ${v.toFixed(0)} ms   [${velmor.map((x) => x.toFixed(0)).join(", ")}]`);
console.log(`  bare WebKitGTK (empty page): ${b.toFixed(0)} ms   [${bare.map((x) => x.toFixed(0)).join(", ")}]`);
console.log(`  ratio velmor / bare: ${(v / b).toFixed(2)}`);

const memRuns = Math.max(1, Math.min(runs, 3));
const vm = [], bm = [];
let vp = 0, bp = 0;
for (let i = 0; i < memRuns; i++) {
  const a = await once("build/velmor", [], { VELMOR_TRACE_STARTUP: "1" }, true);
  const c = await once("build/bench/bare_webview", [], { BARE_STAY: "1" }, true);
  vm.push(a.pss); bm.push(c.pss); vp = a.procs; bp = c.procs;
}
const mib = (k) => (k / 1024).toFixed(1);
console.log(`idle memory ${IDLE_MS / 1000} s after the first frame, PSS of all the program's processes, ${memRuns} runs each (median)`);
console.log(`  velmor (${vp} processes):         ${mib(median(vm))} MiB   [${vm.map(mib).join(", ")}]`);
console.log(`  bare WebKitGTK (${bp} processes): ${mib(median(bm))} MiB   [${bm.map(mib).join(", ")}]`);
console.log(`  ratio velmor / bare: ${(median(vm) / median(bm)).toFixed(2)}`);
