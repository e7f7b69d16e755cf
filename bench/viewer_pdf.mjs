// A 50 MiB PDF over loopback SFTP: from opening its viewer tab to the first
// page drawn, timed by the page's own clock, against `sftp get` + `pdftoppm`
// of the first page, in one run.
//   node bench/viewer_pdf.mjs SERVER_DIR PORT USER RUNS
import { execFileSync, spawnSync } from "node:child_process";
import { mkdirSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Session } from "../tests/e2e/webdriver.mjs";

const [dir, port, user, runsArg] = process.argv.slice(2);
const runs = Number(runsArg || 3);
const key = join(dir, "client_ed25519");
const data = join(dir, "viewer-data");
mkdirSync(data, { recursive: true });
const pdf = join(data, "big.pdf");
execFileSync("python3", [new URL("../tests/fixtures/make-pdf.py", import.meta.url).pathname, pdf, "20", "Bench", "50"]);
// One name per run: a path already open would only show its tab again.
for (let i = 0; i <= runs; i++) execFileSync("ln", ["-f", pdf, join(data, `big${i}.pdf`)]);
execFileSync("chown", ["-R", user, data]);
const size = statSync(pdf).size;

const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };
const now = () => Number(process.hrtime.bigint()) / 1e6;

const s = await Session.start();
try {
  const cfg = join(s.home, ".config", "ch.tolvrik.velmor");
  mkdirSync(cfg, { recursive: true });
  writeFileSync(join(cfg, "clients.json"), JSON.stringify([{ id: "lo", name: "lo", group: "", protocol: "sftp",
    host: "127.0.0.1", port: Number(port), user, path: "", key_file: key, local_path: "", source: "", ftp_tls: "" }]));
  await s.waitFor(() => s.script("return !!globalThis.velmorViewers && !!velmorUi.workspaces.state.current"));
  const c = await s.invoke("sftp_connect", { clientId: "lo", password: null });
  if (c.err) throw new Error(c.err);
  const conn = c.ok.conn;

  // Opened as a tree's double-click does; done when the first page's canvas is drawn.
  const inPage = async (i) => {
    const r = await s.asyncScript(`
      const ws = velmorUi.workspaces.state.current;
      const backend = velmorUi.remoteBackend("sftp", arguments[0], "lo", "SFTP");
      const t0 = performance.now();
      const tab = await velmorUi.workspaces.openInWorkspace(ws, backend, arguments[1]);
      await tab.shown();
      const tRead = performance.now();
      for (;;) {
        if (tab.content.querySelector('.pdf-page[data-page="1"][data-rendered]')) break;
        await new Promise((r) => setTimeout(r, 5));
      }
      const n = tab.content.querySelectorAll(".pdf-page").length;
      tab.host.close(tab);
      return { ms: performance.now() - t0, read: tRead - t0, n };`, conn, join(data, `big${i}.pdf`));
    if (r.__error) throw new Error(r.__error);
    return r;
  };
  const peer = () => {
    writeFileSync(join(s.home, "batch"), `get ${pdf} ${join(s.home, "got.pdf")}\n`);
    const t = now();
    const g = spawnSync("sftp", ["-q", "-F", "/dev/null", "-b", join(s.home, "batch"), "-o", "BatchMode=yes", "-o",
      "StrictHostKeyChecking=accept-new", "-o", `UserKnownHostsFile=${join(s.home, "kh")}`, "-o", "IdentitiesOnly=yes",
      "-i", key, "-P", String(port), `${user}@127.0.0.1`], { stdio: "ignore" });
    if (g.status !== 0) throw new Error("sftp get failed");
    const p = spawnSync("pdftoppm", ["-f", "1", "-l", "1", "-r", "96", "-png", join(s.home, "got.pdf"), join(s.home, "page")]);
    if (p.status !== 0) throw new Error("pdftoppm failed");
    return now() - t;
  };

  await inPage(runs); // warm-up: the viewers' bundle and the worker are fetched once per window
  peer();
  const v = [], rd = [], o = [];
  for (let i = 0; i < runs; i++) {
    const r = await inPage(i);
    if (r.n !== 20) throw new Error(`${r.n} pages of 20`);
    v.push(r.ms);
    rd.push(r.read);
    o.push(peer());
  }
  const first = await s.asyncScript(`
    const t0 = performance.now(); await velmorViewers.loadViewers(); return performance.now() - t0;`);
  console.log(`${(size / 1048576).toFixed(1)} MiB PDF over loopback SFTP, ${runs} runs (medians)`);
  console.log(`first page shown, from the page   ${median(v).toFixed(0).padStart(6)} ms  (bytes read and document open after ${median(rd).toFixed(0)} ms)`);
  console.log(`sftp get + pdftoppm first page    ${median(o).toFixed(0).padStart(6)} ms`);
  console.log(`ratio velmor / peer               ${(median(v) / median(o)).toFixed(2)}   (target: first page within 2000 ms)`);
  console.log(`viewers' bundle already loaded: ${first.toFixed(1)} ms`);
} finally {
  await s.stop();
}
