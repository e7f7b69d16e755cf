import { execFileSync, spawnSync } from "node:child_process";
import { writeFileSync, openSync, writeSync, closeSync } from "node:fs";
import { join } from "node:path";
import { Session } from "../tests/e2e/webdriver.mjs";

const runs = Number(process.argv[2] || 5);
const MiB = 1024 * 1024;
const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };

// Both carriers of large answers, each in its own program run: the memory the
// page-process extension maps (the default), and the one-shot URL the shell
// falls back to without it.
const modes = [["mapped memory (default)", {}], ["one-shot URL (fallback)", { VELMOR_TICKETS_ONLY: "1" }]];
const MiB100 = 100 * MiB;
async function run(title, env) {
  // Native main-loop stalls, reported by the program on standard error.
  const s = await Session.start({ env: { VELMOR_TRACE_LOOP: "1", ...env } });
  console.log(`== ${title}; load average ${execFileSync("cat", ["/proc/loadavg"]).toString().split(" ").slice(0, 3).join(" ")}`);
  try {
    const bin = join(s.home, "big.bin");
    const fd = openSync(bin, "w");
    const chunk = Buffer.alloc(MiB);
    for (let i = 0; i < 100; i++) { chunk.fill(i); chunk[7] = i * 3; writeSync(fd, chunk); }
    closeSync(fd);
    const txt = join(s.home, "big.txt");
    const line = "const value = computeSomething(alpha, beta, gamma); // commentaire é\n";
    writeFileSync(txt, line.repeat(Math.floor((20 * MiB - 1) / Buffer.byteLength(line))));

    const timed = (script, f) => {
      const t0 = process.hrtime.bigint();
      spawnSync("sh", ["-c", script, "sh", f]);
      return Number(process.hrtime.bigint() - t0) / 1e6;
    };
    const cat = (f) => timed('cat "$1" > /dev/null', f);
    // The whole file in one buffer, as the page holds it: on machines where
    // first touching fresh memory is dear, this is the floor, not `cat`.
    const whole = (f) => timed('dd if="$1" of=/dev/null bs=128M status=none', f);

    // One page measurement: time from invoke to the finished result, and the
    // animation frames drawn while it ran.
    const measure = (cmd, path) => s.asyncScript(`
      let frames = 0, on = true;
      const tick = () => { if (on) { frames++; requestAnimationFrame(tick); } };
      requestAnimationFrame(tick);
      await new Promise((r) => setTimeout(r, 100));
      frames = 0;
      const t0 = performance.now();
      const r = await velmorTest.invoke(arguments[0], { path: arguments[1] });
      const ms = performance.now() - t0;
      const size = r instanceof Uint8Array ? r.length : r.content.length;
      on = false;
      return { ms, size, frames };`, cmd, path);

    // Frames per second while reads of the 100 MiB file follow one another for 2 s.
    const fpsWhile = (cmd, path) => s.asyncScript(`
      let frames = 0, on = true;
      const tick = () => { if (on) { frames++; requestAnimationFrame(tick); } };
      requestAnimationFrame(tick);
      const t0 = performance.now();
      let reads = 0;
      while (performance.now() - t0 < 2000) { await velmorTest.invoke(arguments[0], { path: arguments[1] }); reads++; }
      on = false;
      const secs = (performance.now() - t0) / 1000;
      return { fps: frames / secs, reads };`, cmd, path);

    const gapMark = () => s.log.length;
    const maxGap = (from) => {
      let m = 0;
      for (const g of s.log.slice(from).matchAll(/main-loop-stall (\d+) ms/g)) m = Math.max(m, Number(g[1]));
      return m;
    };

    const report = (name, file, cmd) => {
      return (async () => {
        const page = [], frames = [], cats = [], wholes = [];
        const mark = gapMark();
        for (let i = 0; i < runs; i++) {
          const r = await measure(cmd, file);
          if (r.__error) throw new Error(r.__error);
          if (r.size !== (cmd === "read_bytes" ? MiB100 : r.size)) throw new Error(`short answer: ${r.size}`);
          page.push(r.ms); frames.push(r.frames / (r.ms / 1000));
          cats.push(cat(file));
          wholes.push(whole(file));
        }
        const fps = await fpsWhile(cmd, file);
        const p = median(page), c = median(cats), w = median(wholes);
        console.log(`${name}, ${runs} runs (median)`);
        console.log(`  page, invoke to result: ${p.toFixed(0)} ms   [${page.map((x) => x.toFixed(0)).join(", ")}]`);
        console.log(`  cat > /dev/null:        ${c.toFixed(0)} ms   ratio page / cat: ${(p / c).toFixed(1)}`);
        console.log(`  dd bs=128M (one buffer): ${w.toFixed(0)} ms   ratio page / dd: ${(p / w).toFixed(2)}`);
        console.log(`  page frames per second during one read: ${median(frames).toFixed(0)}`);
        console.log(`  page frames per second over 2 s of back-to-back reads: ${fps.fps.toFixed(0)} (${fps.reads} reads)`);
        console.log(`  longest native main-loop stall: ${maxGap(mark)} ms`);
      })();
    };

    await report("read_bytes of a 100 MiB file", bin, "read_bytes");
    await report("read_file of a 20 MiB text file", txt, "read_file");
  } finally {
    await s.stop();
  }
}

for (const [title, env] of modes) await run(title, env);
