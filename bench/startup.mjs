import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const runs = Number(process.argv[2] || 7);

function once(cmd, args, env) {
  return new Promise((resolve, reject) => {
    const home = mkdtempSync(join(tmpdir(), "velmor-bench-"));
    const t0 = process.hrtime.bigint();
    const p = spawn(cmd, args, { env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, "c"),
      XDG_CACHE_HOME: join(home, "k"), XDG_DATA_HOME: join(home, "d"), NO_AT_BRIDGE: "1", ...env } });
    let out = "";
    const timer = setTimeout(() => { p.kill("SIGKILL"); reject(new Error(`${cmd}: no first paint`)); }, 30000);
    p.stdout.on("data", (d) => {
      out += d;
      if (out.includes("first-paint")) {
        const ms = Number(process.hrtime.bigint() - t0) / 1e6;
        clearTimeout(timer);
        p.kill("SIGKILL");
        rmSync(home, { recursive: true, force: true });
        resolve(ms);
      }
    });
  });
}

const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };
const velmor = [], bare = [];
for (let i = 0; i < runs; i++) {
  // alternate so machine noise hits both sides alike
  velmor.push(await once("build/velmor", [], { VELMOR_TRACE_STARTUP: "exit" }));
  bare.push(await once("build/bench/bare_webview", [], {}));
}
const v = median(velmor), b = median(bare);
console.log(`start-up to first painted frame, ${runs} runs each (median)`);
console.log(`  velmor (index.html):        ${v.toFixed(0)} ms   [${velmor.map((x) => x.toFixed(0)).join(", ")}]`);
console.log(`  bare WebKitGTK (empty page): ${b.toFixed(0)} ms   [${bare.map((x) => x.toFixed(0)).join(", ")}]`);
console.log(`  ratio velmor / bare: ${(v / b).toFixed(2)}`);
