import { execFileSync, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync, openSync, writeSync, closeSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { randomBytes } from "node:crypto";
import { Session } from "../tests/e2e/webdriver.mjs";

const startLoad = loadavg().map((x) => x.toFixed(1)).join(" ");
const mb = Number(process.argv[2] || 100);
// second argument: "ssh" the SSH terminal's lines alone, "cat" the local cat
// lines alone, "mem" the memory floods alone
const only = process.argv[3] || "";
const want = (part) => !only || only === part;
const dir = mkdtempSync(join(tmpdir(), "velmor-term-bench-"));
const file = join(dir, "big.txt");
// text lines of 76 characters, as a log or a dump would be
const line = 77;
const lines = Math.floor((mb * 1e6) / line);
const block = [];
for (let i = 0; i < 1000; i++) block.push(randomBytes(57).toString("base64"));
const text = (block.join("\n") + "\n");
const parts = [];
for (let n = 0; n < lines; n += 1000) parts.push(text);
writeFileSync(file, parts.join(""));
const size = parts.length * text.length;
const nl = parts.length * 1000;
const expected = size + nl; // the terminal turns each \n into \r\n

const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;
// `script` and the tab take turns, three times each, so that both meet the
// same moments of a shared machine's load.
const scriptRuns = [];
const runScript = () => {
  const t0 = process.hrtime.bigint();
  execFileSync("script", ["-q", "-c", `cat ${file}`, "/dev/null"], { stdio: ["ignore", "ignore", "ignore"] });
  scriptRuns.push(ms(t0));
};
const where = (p) => `processor time: page thread ${p.cpu.page} ms (${p.cpu.waited} ms more waiting for a processor), program ${p.cpu.app} ms; page: parsing ${p.parse.toFixed(0)} ms in ${p.writes} writes, ${p.frames} animation-frame callbacks ${p.frameMs.toFixed(0)} ms (${p.renders} repaints), ${p.deliveries} deliveries ${p.deliveryMs.toFixed(0)} ms (in ${p.batches} batches of the bridge), waiting for bytes ${p.dry.toFixed(0)} ms`;
const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };
const pct = (a, p) => { const s = [...a].sort((x, y) => x - y); return s[Math.min(s.length - 1, Math.floor(s.length * p))]; };

const s = await Session.start({ env: { SHELL: "/bin/sh" } });
try {
  await s.cmd("POST", "/timeouts", { script: 900000 });
  await s.asyncScript(`
    const T = velmorUi.TerminalTab;
    window.B = {
      open(spec) { const t = new T({ cwd: null, title: spec.title ?? "b", remote: false, ...spec }); velmorUi.layout.add(t); return t; },
      // as closing its tab does, without the question about a running program
      close(t) { t.host?.detach(t); t.dispose(); },
      wait: (pred) => new Promise((r) => { const f = () => (pred() ? r() : setTimeout(f, 2)); f(); }),
      // Where the page's time goes while tab t takes \`total\` bytes: parsing
      // (each write, from the emulator starting on it to its callback), the
      // emulator's frames (its animation-frame callbacks), deliveries from the
      // bridge, and waiting with nothing to parse while bytes are still to come.
      profile(t, total) {
        const raf = window.requestAnimationFrame;
        const p = { parse: 0, writes: 0, frames: 0, frameMs: 0, deliveries: 0, deliveryMs: 0, dry: 0, maxGap: 0, renders: 0, batches: 0 };
        // the emulator's repaints, once it is there
        let rendered = null;
        window.requestAnimationFrame = (cb) => raf.call(window, (ts) => {
          const a = performance.now();
          try { cb(ts); } finally { p.frames++; p.frameMs += performance.now() - a; }
        });
        const parsed = t.sizer.parsed;
        t.sizer.parsed = (bytes, ms) => { p.writes++; p.parse += ms; parsed.call(t.sizer, bytes, ms); };
        const data = t.io.data;
        // a batch of the bridge lends one array: the next batch starts another
        // one, or the same one again from its start
        let array = null, at = -1;
        t.io.data = function (payload) {
          const a = performance.now();
          const b = payload.bytes;
          if (b && (b.buffer !== array || b.byteOffset <= at)) p.batches++;
          array = b?.buffer ?? null;
          at = b?.byteOffset ?? -1;
          try { data.call(this, payload); } finally { p.deliveries++; p.deliveryMs += performance.now() - a; }
        };
        let last = performance.now();
        const tick = () => {
          rendered ??= t.term?.onRender(() => p.renders++) ?? null;
          const n = performance.now();
          p.maxGap = Math.max(p.maxGap, n - last);
          if (t.settled() && t.received < total) p.dry += n - last;
          last = n;
          if (!t.settled() || t.received < total) setTimeout(tick, 0);
          else {
            t.io.data = data;
            window.requestAnimationFrame = raf;
            rendered?.dispose();
          }
        };
        tick();
        return p;
      },
    };
    const warm = B.open({ program: "/bin/true" });
    await B.wait(() => warm.pty !== null);
    return 1;`);

  // echo latency: one character written from the page until its echo reaches
  // the page. `open` makes the tab that echoes; `flood` starts the load and
  // answers whether it still runs.
  const latency = async (open, flood) => {
    const r = await latencyRaw(open, flood);
    if (r?.__error) throw new Error(r.__error);
    return r;
  };
  const latencyRaw = (open, flood) => s.asyncScript(`
    const t = await (${open})();
    let load = null, gaps = [];
    if (${flood !== null}) {
      load = await (${flood})();
      let last = performance.now();
      const tick = () => { const n = performance.now(); gaps.push(n - last); last = n; if (load.running()) setTimeout(tick, 0); };
      tick();
    }
    const samples = [];
    const feed = t.feed.bind(t);
    let waiting = null;
    t.feed = (b, release) => { feed(b, release); if (waiting) { const w = waiting; waiting = null; w(); } };
    for (let i = 0; i < 200; i++) {
      if (load && !load.running()) break;
      const got = new Promise((r) => (waiting = r));
      const t0 = performance.now();
      await t.io.write(t.pty, "x");
      await got;
      samples.push(performance.now() - t0);
      await new Promise((r) => setTimeout(r, 5));
    }
    if (load) await load.done;
    load?.close?.();
    B.close(t);
    return { samples, maxGap: gaps.length ? Math.max(...gaps) : 0 };`);

  // Ctrl+C during `yes` in a shell, then a command typed at once: the time
  // until that command's output has been parsed by the emulator, per flood.
  const interrupt = async (open, floods = 5) => {
    const r = await s.asyncScript(`
      const t = await (${open})();
      let tail = "", want = null, seen = null;
      const feed = t.feed.bind(t);
      t.feed = (b, release) => {
        feed(b, release);
        if (!want) return;
        tail = (tail + String.fromCharCode(...b.subarray(Math.max(0, b.length - 256)))).slice(-512);
        if (tail.includes(want)) { seen?.(); want = null; }
      };
      const runs = [];
      for (let i = 0; i < ${floods}; i++) {
        await t.io.write(t.pty, "yes 'flood flood flood flood flood flood'\\r");
        const from = t.received;
        await B.wait(() => t.received > from + 30e6);
        const got = new Promise((r) => (seen = r));
        want = "DONE-" + i;
        const t0 = performance.now();
        await t.io.write(t.pty, "\\x03");
        await t.io.write(t.pty, "echo DO''NE-" + i + "\\r");
        await got;
        await B.wait(() => t.settled());
        runs.push(performance.now() - t0);
        await new Promise((r) => setTimeout(r, 300));
      }
      B.close(t);
      return runs;`);
    if (r?.__error) throw new Error(r.__error);
    return r;
  };
  // Resident memory (MiB) of this session's program and page processes.
  const memory = () => {
    const kids = new Map();
    for (const d of readdirSync("/proc")) {
      if (!/^\d+$/.test(d)) continue;
      try {
        const st = readFileSync(`/proc/${d}/stat`, "utf8");
        const ppid = Number(st.slice(st.lastIndexOf(")") + 2).split(" ")[1]);
        if (!kids.has(ppid)) kids.set(ppid, []);
        kids.get(ppid).push(Number(d));
      } catch { /* gone */ }
    }
    const out = { app: 0, page: 0 };
    const walk = (pid) => {
      for (const k of kids.get(pid) ?? []) {
        try {
          const comm = readFileSync(`/proc/${k}/comm`, "utf8").trim();
          const rss = Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${k}/status`, "utf8"))?.[1] ?? 0) / 1024;
          if (comm === "velmor") out.app += rss;
          else if (comm.startsWith("WebKitWebProces")) out.page += rss;
        } catch { /* gone */ }
        walk(k);
      }
    };
    walk(process.pid);
    return out;
  };
  // Processor time (ms) of the page process's main thread and of the whole
  // program while `run` runs; its answer gets them as \`cpu\`.
  const cpu = async (run) => {
    const pids = { app: [], page: [] };
    const walk = (pid) => {
      for (const t of readdirSync(`/proc/${pid}/task`)) {
        for (const k of readFileSync(`/proc/${pid}/task/${t}/children`, "utf8").split(" ").filter(Boolean)) {
          const comm = readFileSync(`/proc/${k}/comm`, "utf8").trim();
          if (comm === "velmor") pids.app.push(`/proc/${k}/stat`);
          else if (comm.startsWith("WebKitWebProces")) pids.page.push(`/proc/${k}/task/${k}/stat`);
          walk(k);
        }
      }
    };
    walk(process.pid);
    const ticks = (files) => files.reduce((n, f) => {
      const st = readFileSync(f, "utf8");
      const v = st.slice(st.lastIndexOf(")") + 2).split(" ");
      return n + Number(v[11]) + Number(v[12]);
    }, 0);
    // the page thread's time waiting for a processor (ns in schedstat)
    const waited = () => pids.page.reduce((n, f) => n + Number(readFileSync(f.replace(/stat$/, "schedstat"), "utf8").split(" ")[1]), 0);
    const before = { app: ticks(pids.app), page: ticks(pids.page), waited: waited() };
    const r = await run();
    // clock ticks of 10 ms
    r.cpu = { app: (ticks(pids.app) - before.app) * 10, page: (ticks(pids.page) - before.page) * 10,
      waited: Math.round((waited() - before.waited) / 1e6) };
    return r;
  };
  // `yes` for `secs` seconds in a shell tab: memory at the start, the largest
  // seen and at the end, and how much the tab received.
  // With `alone`, the same lines go straight into a tab's emulator, as fast as
  // it parses them: no terminal, no bridge; what the emulator itself takes.
  const memoryFlood = async (open, secs = 60, alone = false) => {
    await s.asyncScript(`
      const t = await (${open})();
      window.B.flood = t;
      if (${alone}) {
        // 16 MiB of lines fed in 64 KiB pieces that lie together, as deliveries do
        const block = new TextEncoder().encode("flood flood flood flood flood flood\\r\\n".repeat(1771));
        const all = new Uint8Array(block.length * 256);
        for (let i = 0; i < 256; i++) all.set(block, i * block.length);
        t.stopFlood = false;
        (async () => {
          let at = 0;
          // as a flood keeps the tab: up to 4 MiB waiting for the emulator
          while (!t.stopFlood) {
            while (t.queue.size + t.inEmulator < (4 << 20)) {
              t.feed(all.subarray(at, at + block.length));
              at = (at + block.length) % all.length;
            }
            await new Promise((r) => setTimeout(r, 5));
          }
        })();
      } else {
        await t.io.write(t.pty, "yes 'flood flood flood flood flood flood'\\r");
      }
      return 1;`);
    const before = memory();
    let most = { app: 0, page: 0 };
    // the page's largest in the first 10 s, against the rest: a step, or growth
    let early = 0;
    for (let i = 0; i < secs; i++) {
      await new Promise((r) => setTimeout(r, 1000));
      const m = memory();
      most = { app: Math.max(most.app, m.app), page: Math.max(most.page, m.page) };
      if (i < 10) early = most.page;
    }
    const end = memory();
    const received = await s.script("const t = window.B.flood; t.stopFlood = true; t.io.write(t.pty, '\\x03'); return t.received");
    // the page's heap lags behind a flood: what it comes back to, tab still open
    await new Promise((r) => setTimeout(r, 15000));
    const after = memory();
    await s.script("B.close(window.B.flood); window.B.flood = null; return 1");
    return { before, most, early, end, after, received, secs };
  };
  const localCat = `async () => {
    const t = B.open({ program: "/bin/cat", title: "echo" });
    await B.wait(() => t.pty !== null);
    await new Promise((r) => setTimeout(r, 200));
    return t; }`;
  const localFlood = `async () => {
    const f = B.open({ program: "/bin/cat", args: [${JSON.stringify(file)}], title: "flood" });
    await B.wait(() => f.received > 1e6);
    return { running: () => f.received < ${expected}, done: B.wait(() => f.received >= ${expected}), close: () => B.close(f) }; }`;
  // An SSH terminal on a private sshd on loopback, through a client connection
  // of the page; the load is a download of 1 GiB by SFTP on that connection:
  // a transfer to a local folder, as the user starts one (its progress events
  // reach the page, its bytes do not); then the page reading 1 GiB itself (a
  // 64 MiB file read sixteen times, as reads stop at 100 MB; each answer is
  // dropped once it has arrived).
  async function sshLatency() {
    const fixtures = join(dirname(fileURLToPath(import.meta.url)), "..", "tests", "fixtures");
    const user = "velmorbench";
    const serverDir = mkdtempSync(join(tmpdir(), "velmor-bench-sshd-"));
    const started = spawnSync(join(fixtures, "sshd.sh"), [serverDir, "0", user, "Bench-Pass-17"], { encoding: "utf8" });
    if (started.status !== 0) throw new Error(started.stderr);
    const port = Number(/ready (\d+)/.exec(started.stdout)[1]);
    try {
      const big = join(serverDir, "big.bin");
      const fd = openSync(big, "w");
      const mib = Buffer.alloc(1 << 20, 7);
      for (let i = 0; i < 64; i++) writeSync(fd, mib);
      closeSync(fd);
      const huge = join(serverDir, "huge.bin");
      closeSync(openSync(huge, "w"));
      spawnSync("truncate", ["-s", "1G", huge]);
      spawnSync("chmod", ["0644", big, huge]);
      const into = mkdtempSync(join(tmpdir(), "velmor-bench-down-"));
      const cfg = join(s.home, ".config", "ch.tolvrik.velmor");
      mkdirSync(cfg, { recursive: true });
      writeFileSync(join(cfg, "clients.json"), JSON.stringify([{
        id: "bench", name: "bench", group: "", protocol: "sftp", host: "127.0.0.1", port, user,
        path: serverDir, key_file: join(serverDir, "client_ed25519"), local_path: "", source: "", ftp_tls: "",
      }]));
      const c = await s.invoke("sftp_connect", { clientId: "bench", password: null });
      if (c.err) throw new Error(c.err);
      const conn = c.ok.conn;
      const sshCat = `async () => {
        const t = B.open({ ssh: { conn: ${conn}, dir: null }, remote: true, title: "ssh" });
        await B.wait(() => t.pty !== null);
        await new Promise((r) => setTimeout(r, 1500));
        await t.io.write(t.pty, "exec cat\\r");
        await new Promise((r) => setTimeout(r, 1500));
        return t; }`;
      const download = `async () => {
        const bridge = window.__velmorBridge;
        const env = JSON.parse(await bridge.invoke("transfer_start", { protocol: "sftp", conn: ${conn}, upload: false,
          sources: [{ path: ${JSON.stringify(huge)}, is_dir: false }], target: ${JSON.stringify(into)}, label: "bench" }));
        if (env.err) throw env.err;
        const t0 = performance.now();
        let state = "preparation", error = null;
        const done = new Promise((resolve) => {
          const off = bridge.listen("transfert", (e) => {
            if (e.payload.id !== env.ok) return;
            state = e.payload.state;
            if (state === "fini" || state === "erreur" || state === "annule") {
              error = e.payload.error;
              window.B.rate = (e.payload.done / 1e6 / ((performance.now() - t0) / 1000)).toFixed(0);
              off();
              resolve();
            }
          });
        }).then(() => { if (state !== "fini") throw new Error("transfer: " + state + " " + error); });
        return { running: () => state === "preparation" || state === "en_cours", done }; }`;
      const pageRead = `async () => {
        const bridge = window.__velmorBridge;
        let left = 16, bytes = 0;
        const t0 = performance.now();
        const done = (async () => {
          for (; left > 0; left--) {
            const env = JSON.parse(await bridge.invoke("sftp_read_bytes", { conn: ${conn}, path: ${JSON.stringify(big)} }));
            if (env.err) throw env.err;
            bytes += env.size;
            // Carried by the page-process extension: taken, or it would stay
            // in the page; otherwise a ticket, fetched and dropped.
            if ("buf" in env) bridge.take(env.buf);
            else await (await fetch(env.bytes)).body.cancel();
          }
          window.B.rate = (bytes / 1e6 / ((performance.now() - t0) / 1000)).toFixed(0);
        })();
        return { running: () => left > 0, done }; }`;
      const sshShell = `async () => {
        const t = B.open({ ssh: { conn: ${conn}, dir: null }, remote: true, title: "ssh" });
        await B.wait(() => t.pty !== null);
        await new Promise((r) => setTimeout(r, 1500));
        return t; }`;
      const sshInterrupt = want("ssh") ? await interrupt(sshShell) : null;
      const sshMemory = await memoryFlood(sshShell);
      if (!want("ssh")) return { memory: sshMemory };
      const idle = await latency(sshCat, null);
      const busy = await latency(sshCat, download);
      const rate = await s.script("return window.B.rate");
      rmSync(into, { recursive: true, force: true });
      const reading = await latency(sshCat, pageRead);
      const readRate = await s.script("return window.B.rate");
      await s.invoke("sftp_disconnect", { conn });
      return { idle, busy, reading, gib: 1, rate, readRate, interrupt: sshInterrupt, memory: sshMemory };
    } finally {
      spawnSync("bash", ["-c", `kill "$(cat '${serverDir}/listener.pid')" 2>/dev/null`]);
      rmSync(serverDir, { recursive: true, force: true });
    }
  }

  const floods = [];
  let idle = null, flood = null, busy = null, alone = null, localInterrupt = null, localMemory = null;
  const localShell = `async () => {
    const t = B.open({ title: "sh" });
    await B.wait(() => t.pty !== null);
    await new Promise((r) => setTimeout(r, 300));
    return t; }`;
  if (!only) {
    localInterrupt = await interrupt(localShell);
  }
  if (want("mem")) localMemory = await memoryFlood(localShell);
  const aloneMemory = want("mem") ? await memoryFlood(localCat, 60, true) : null;
  if (!only) idle = await latency(localCat, null);
  if (want("cat")) {
    // Where the page's time goes meanwhile: parsing (each write, from the
    // emulator starting on it to its callback), the emulator's frames (its
    // animation-frame callbacks), deliveries from the bridge, and waiting with
    // nothing to parse while bytes are still to come.
    for (let i = 0; i < 3; i++) {
      runScript();
      floods.push(await cpu(() => s.asyncScript(`
        const t0 = performance.now();
        const t = B.open({ program: "/bin/cat", args: [${JSON.stringify(file)}], title: "cat" });
        const p = B.profile(t, ${expected});
        await B.wait(() => t.received >= ${expected});
        const received = performance.now() - t0;
        await B.wait(() => t.settled());
        const drawn = performance.now() - t0;
        B.close(t);
        return { received, drawn, bytes: t.received, p };`)));
    }
    // where the time went: the run of the median time
    flood = floods.find((f) => f.received === median(floods.map((x) => x.received)));
  }
  if (!only) busy = await latency(localCat, localFlood);
  if (want("cat")) {
    // The same bytes written straight into a tab's emulator, through the tab's
    // own write sizing: no terminal, no bridge, no acknowledgements. What the
    // emulator alone needs, to set against the whole path above.
    alone = await cpu(() => s.asyncScript(`
      const t = B.open({ program: "/bin/cat", title: "alone" });
      await B.wait(() => t.pty !== null);
      const block = new TextEncoder().encode(arguments[0].replaceAll("\\n", "\\r\\n"));
      const all = new Uint8Array(block.length * ${parts.length});
      for (let i = 0; i < ${parts.length}; i++) all.set(block, i * block.length);
      const t0 = performance.now();
      const p = B.profile(t, t.received + all.length);
      // in pieces as deliveries come: what the tab joins or takes together is its own
      for (let i = 0; i < all.length; i += 1 << 16) t.feed(all.subarray(i, i + (1 << 16)));
      await B.wait(() => t.settled());
      p.ms = performance.now() - t0;
      B.close(t);
      return p;`, text));
  }
  const ssh = want("ssh") || want("mem") ? await sshLatency() : null;

  console.log(`load average at the start: ${startLoad}; at the end: ${loadavg().map((x) => x.toFixed(1)).join(" ")}`);
  console.log(`pages painted ${process.env.VELMOR_CPU_PAINT ? "on the processor, as users get them" : "with GL compositing (automation's default; VELMOR_CPU_PAINT=1 for the users' mode)"}`);
  const rows = [];
  if (want("cat")) {
    const sc = median(scriptRuns);
    const p = { ...flood.p, cpu: flood.cpu };
    console.log(`cat of ${(size / 1e6).toFixed(0)} MB (${lines} lines) in a local terminal`);
    console.log(`  script -q -c cat > /dev/null: ${sc.toFixed(0)} ms  [${scriptRuns.map((x) => x.toFixed(0)).join(", ")}]`);
    const runs = (key) => {
      const m = median(floods.map((f) => f[key]));
      return `${m.toFixed(0)} ms  (ratio ${(m / sc).toFixed(2)})  [${floods.map((f) => f[key].toFixed(0)).join(", ")}]`;
    };
    console.log(`  velmor, until the tab received every byte: ${runs("received")}`);
    console.log(`  velmor, until the emulator parsed it all:  ${runs("drawn")}`);
    console.log(`  each run against the script run just before it: ${floods.map((f, i) => (f.received / scriptRuns[i]).toFixed(2)).join(", ")}`);
    console.log(`  in the median run, longest stall of the page's event loop: ${p.maxGap.toFixed(0)} ms`);
    console.log(`  ${where(p)}`);
    console.log(`  the same bytes written into a tab's emulator alone: ${alone.ms.toFixed(0)} ms  (ratio ${(alone.ms / sc).toFixed(2)})`);
    console.log(`    ${where(alone)}`);
  }
  if (!only) rows.push(["local terminal, idle", idle], ["local terminal, while another terminal prints the file", busy]);
  if (want("ssh")) {
    rows.push(["SSH terminal, idle", ssh.idle], [`SSH terminal, while a ${ssh.gib} GiB SFTP download runs on the same connection`, ssh.busy],
      [`SSH terminal, while the page reads ${ssh.gib} GiB by SFTP on the same connection`, ssh.reading]);
  }
  for (const [name, r] of rows) {
    console.log(`keystroke echo, ${name}: n=${r.samples.length} p50 ${pct(r.samples, 0.5).toFixed(1)} ms, p99 ${pct(r.samples, 0.99).toFixed(1)} ms, max ${Math.max(...r.samples).toFixed(1)} ms${r.maxGap ? `, longest page stall ${r.maxGap.toFixed(0)} ms` : ""}`);
  }
  const mem = (m) => `program ${m.before.app.toFixed(0)} -> ${m.end.app.toFixed(0)} MiB (most ${m.most.app.toFixed(0)}), page ${m.before.page.toFixed(0)} -> ${m.end.page.toFixed(0)} MiB (most ${m.early.toFixed(0)} in the first 10 s, ${m.most.page.toFixed(0)} in all, ${m.after.page.toFixed(0)} 15 s after the flood); ${(m.received / 1e6).toFixed(0)} MB drawn`;
  const ctrlc = (r) => `median ${median(r).toFixed(0)} ms  [${r.map((x) => x.toFixed(0)).join(", ")}]`;
  if (!only) console.log(`Ctrl+C during yes, until the next command's output is drawn, local terminal: ${ctrlc(localInterrupt)}`);
  if (localMemory) console.log(`memory during ${localMemory.secs} s of yes, local terminal: ${mem(localMemory)}`);
  if (aloneMemory) console.log(`memory during ${aloneMemory.secs} s of the same lines written into a tab's emulator alone: ${mem(aloneMemory)}`);
  if (want("ssh")) console.log(`Ctrl+C during yes, until the next command's output is drawn, SSH terminal: ${ctrlc(ssh.interrupt)}`);
  if (ssh?.memory) console.log(`memory during ${ssh.memory.secs} s of yes, SSH terminal: ${mem(ssh.memory)}`);
  if (want("ssh")) console.log(`  (download meanwhile: ${ssh.rate} MB/s; the page's reads meanwhile: ${ssh.readRate} MB/s)`);
} finally {
  await s.stop();
  rmSync(dir, { recursive: true, force: true });
}
