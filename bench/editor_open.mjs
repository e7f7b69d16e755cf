// Opening a file in an editor tab as the user sees it: from the request in
// the page to an editable view whose visible lines are highlighted, for 1 MiB
// and 20 MiB JavaScript files, local and over SFTP on loopback, against the
// bare read of the same file from the page; and a 5 MiB line without a line
// feed.
//   node bench/editor_open.mjs SERVER_DIR PORT USER RUNS
import { execSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Session } from "../tests/e2e/webdriver.mjs";

const [dir, port, user, runsArg] = process.argv.slice(2);
const runs = Number(runsArg || 3);
const data = join(dir, "editor-data");
mkdirSync(data, { recursive: true });
const chunk = "function item(n) {\n  // a comment about the item\n  const label = `item ${n}`;\n  return { id: n, label, done: n % 2 === 0 };\n}\n";
const files = [];
for (const mib of [1, 20]) {
  const path = join(data, `code-${mib}.js`);
  writeFileSync(path, chunk.repeat(Math.floor((mib * 1024 * 1024) / chunk.length)));
  files.push({ mib, path });
}
const longLine = join(data, "long-line.txt");
writeFileSync(longLine, "y".repeat(5 * 1024 * 1024));
execSync(`chown -R ${user} '${data}' && chmod 0755 '${data}'`);

const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };

const s = await Session.start();
try {
  const cfg = join(s.home, ".config", "ch.tolvrik.velmor");
  mkdirSync(cfg, { recursive: true });
  writeFileSync(join(cfg, "clients.json"), JSON.stringify([{ id: "lo", name: "lo", group: "", protocol: "sftp",
    host: "127.0.0.1", port: Number(port), user, path: "", key_file: join(dir, "client_ed25519"), local_path: "",
    source: "", ftp_tls: "" }]));
  const c = await s.invoke("sftp_connect", { clientId: "lo", password: null });
  if (c.err) throw new Error(c.err);
  const conn = c.ok.conn;

  // In the page: open, then wait frame by frame for an editable view with
  // highlighted text on screen; the tab is closed again afterwards.
  const open = (remote, path) => s.asyncScript(`const [remote, conn, path] = arguments;
    const ui = velmorUi, ws = ui.workspaces.state.current;
    const backend = remote ? ui.remoteBackend("sftp", conn, "lo", "SFTP") : ws.localTree.backend;
    const t0 = performance.now();
    const tab = await ui.workspaces.openInWorkspace(ws, backend, path);
    if (!tab?.view) throw new Error("no editor");
    await new Promise((ok) => {
      const ready = () => tab.view.contentDOM.contentEditable === "true"
        && tab.view.contentDOM.querySelector(tab.lang ? ".cm-line span" : ".cm-line");
      const check = () => (ready() ? ok() : requestAnimationFrame(check));
      check();
    });
    const ms = performance.now() - t0;
    if (tab.view.state.doc.length < 1000000) throw new Error("short document");
    tab.host.close(tab);
    return ms;`, remote, conn, path);
  const read = (remote, path) => s.asyncScript(`const [remote, conn, path] = arguments;
    const t0 = performance.now();
    const f = await velmorTest.invoke(remote ? "sftp_read" : "read_file", remote ? { conn, path } : { path });
    if (!f.content) throw new Error("no content");
    return performance.now() - t0;`, remote, conn, path);
  const check = (v) => { if (typeof v !== "number") throw new Error(JSON.stringify(v)); return v; };

  // The first file opened also fetches the editor and the language pack.
  const first = check(await open(false, files[0].path));
  console.log(`first file opened (fetches the editor and JavaScript chunks), 1 MiB local: ${first.toFixed(0)} ms`);
  console.log(`open to an editable, highlighted view, ${runs} runs each (median); bare read from the page for comparison`);
  for (const [where, remote] of [["local", false], ["SFTP loopback", true]]) {
    for (const f of files) {
      const o = [], r = [];
      for (let i = 0; i < runs; i++) {
        o.push(check(await open(remote, f.path)));
        r.push(check(await read(remote, f.path)));
      }
      const om = median(o), rm = median(r);
      console.log(`  ${where.padEnd(14)} ${String(f.mib).padStart(2)} MiB   editor ${om.toFixed(0).padStart(5)} ms   ` +
        `read alone ${rm.toFixed(0).padStart(5)} ms   editor's own part ${(om - rm).toFixed(0).padStart(5)} ms` +
        `   [${o.map((x) => x.toFixed(0)).join(", ")}]`);
    }
  }
  const ll = [];
  for (let i = 0; i < runs; i++) ll.push(check(await open(false, longLine)));
  console.log(`  a 5 MiB line without a line feed, local: editor ${median(ll).toFixed(0)} ms   [${ll.map((x) => x.toFixed(0)).join(", ")}]`);
  await s.invoke("sftp_disconnect", { conn });
} finally {
  await s.stop();
}
