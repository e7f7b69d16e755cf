// What a save writes and when, in the real program: a file's CRLF, CR or LF
// line breaks come back as they were on every place (this computer, SFTP on
// a private sshd, FTPS on vsftpd), two saves in a row meet no conflict of
// their own making, and a pipe, a socket or a device double-clicked in the
// tree is refused at once while another file's save goes through.
import test from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import {
  chmodSync, mkdirSync, readFileSync, statSync, utimesSync, writeFileSync,
} from "node:fs";
import { createServer as netServer } from "node:net";
import { join } from "node:path";
import { FTP_PASS, FTP_USER, startFtpServers } from "./ftpd.mjs";
import { Session, restartWith, startSshd } from "./webdriver.mjs";

const tabOf = `velmorUi.workspaces.allTabs().find((x) => x.path === arguments[0] && x.backend.id === arguments[1])`;
const tabState = (s, path, id = "local") => s.script(`const t = ${tabOf};
  if (!t || !t.view) return null;
  return { text: t.view.state.doc.toString(), dirty: t.header.classList.contains("dirty"),
    banner: t.banner.classList.contains("hidden") ? "" : t.banner.querySelector(".banner-text").textContent };`, path, id);
const t = (s, key, ...args) => s.script("return velmorUi.translate(...arguments);", key, ...args);
const statusText = (s) => s.script(`return document.getElementById("st-msg").textContent;`);

// The three line breaks; each file gets "!" typed at the end of its first line.
const SEPARATORS = [
  { name: "crlf.txt", text: "un\r\ndeux\r\ntrois\r\n", typed: "un!\r\ndeux\r\ntrois\r\n" },
  { name: "cr.txt", text: "un\rdeux\rtrois\r", typed: "un!\rdeux\rtrois\r" },
  { name: "lf.txt", text: "un\ndeux\ntrois\n", typed: "un!\ndeux\ntrois\n" },
];

// Opens the path in the current workspace through `backend` (a page
// expression), types "!" at the end of its first line and saves it.
async function openEditSave(s, backendExpr, path, id) {
  const opened = await s.asyncScript(`const b = ${backendExpr};
    await velmorUi.workspaces.openInWorkspace(velmorUi.workspaces.state.current, b, arguments[0]); return 1;`, path);
  assert.equal(opened, 1, JSON.stringify(opened));
  await s.waitFor(async () => (await tabState(s, path, id)) !== null);
  const saved = await s.asyncScript(`const t = ${tabOf};
    t.view.dispatch({ changes: { from: t.view.state.doc.line(1).to, insert: "!" } });
    return await t.save();`, path, id);
  assert.equal(saved, true, `${path}: ${JSON.stringify(saved)} ${await statusText(s)}`);
}

test("CRLF, CR and LF files keep their line breaks through open, edit and save, here, over SFTP and over FTPS", async (tt) => {
  const USER = "velmore2e";
  const { dir: sshDir, port: sshPort, key } = startSshd(tt, USER, "E2e-Pass-31");
  const sftpDir = join(sshDir, "served");
  mkdirSync(sftpDir);

  const { dir: ftpDir, ports } = startFtpServers(tt);
  const ftpServed = join(ftpDir, "srv", "vs");

  const s = await Session.start();
  tt.after(() => s.stop());
  const projet = join(s.home, "projet");
  mkdirSync(projet);
  for (const dir of [projet, sftpDir, ftpServed]) for (const f of SEPARATORS) writeFileSync(join(dir, f.name), f.text);
  spawnSync("chown", ["-R", USER, sftpDir]);
  spawnSync("chown", ["-R", `${FTP_USER}:`, ftpServed]);
  const cfg = join(s.home, ".config", "ch.tolvrik.velmor");
  mkdirSync(cfg, { recursive: true });
  writeFileSync(join(cfg, "clients.json"), JSON.stringify([
    { id: "srv", name: "Serveur", group: "", protocol: "sftp", host: "127.0.0.1", port: sshPort, user: USER,
      path: sftpDir, key_file: key, local_path: "", source: "", ftp_tls: "" },
    { id: "ftp1", name: "FTP de test", group: "", protocol: "ftp", host: "127.0.0.1", port: ports.vs, user: FTP_USER,
      path: "/", key_file: "", local_path: "", source: "", ftp_tls: "sans-verif" },
  ], null, 2));
  await restartWith(s, { root: projet });
  const sftp = (await s.invoke("sftp_connect", { clientId: "srv", password: null })).ok.conn;
  const ftp = (await s.invoke("ftp_connect", { clientId: "ftp1", password: FTP_PASS })).ok.conn;

  const places = [
    { where: "local", id: "local", backend: "velmorUi.workspaces.state.current.localTree.backend",
      path: (f) => join(projet, f.name), disk: (f) => join(projet, f.name) },
    { where: "SFTP", id: `sftp:${sftp}`, backend: `velmorUi.remoteBackend("sftp", ${sftp}, "Serveur", "SFTP")`,
      path: (f) => join(sftpDir, f.name), disk: (f) => join(sftpDir, f.name) },
    { where: "FTP", id: `ftp:${ftp}`, backend: `velmorUi.remoteBackend("ftp", ${ftp}, "FTP de test", "FTP")`,
      path: (f) => `/${f.name}`, disk: (f) => join(ftpServed, f.name) },
  ];
  for (const p of places) {
    for (const f of SEPARATORS) {
      await openEditSave(s, p.backend, p.path(f), p.id);
      assert.equal(readFileSync(p.disk(f), "latin1"), f.typed, `${p.where} ${f.name}`);
    }
  }

  // A dirty CRLF tab whose file is only touched (same text, new time) takes
  // the new time quietly: the disk's text is the saved one.
  const crlf = join(projet, "crlf.txt");
  await s.script(`const t = ${tabOf}; t.view.dispatch({ changes: { from: 0, insert: "x" } }); return 1;`, crlf, "local");
  await s.waitFor(async () => (await tabState(s, crlf)).dirty);
  const later = new Date(Date.now() + 10000);
  utimesSync(crlf, later, later);
  const touched = statSync(crlf).mtimeMs;
  await s.waitFor(() => s.script(`return ${tabOf}.mtime === arguments[2];`, crlf, "local", Math.floor(touched)));
  assert.equal((await tabState(s, crlf)).banner, "");
  // and its save then meets no conflict
  assert.equal(await s.asyncScript(`return await ${tabOf}.save();`, crlf, "local"), true);
  assert.equal(readFileSync(crlf, "latin1"), `x${SEPARATORS[0].typed}`);
});

test("two saves in a row: the second waits for the first and meets no conflict", async (tt) => {
  const s = await Session.start();
  tt.after(() => s.stop());
  const projet = join(s.home, "projet");
  mkdirSync(projet);
  const file = join(projet, "notes.txt");
  writeFileSync(file, "début\n");
  // an old time, so that every save gives the file a new one
  utimesSync(file, new Date(2020, 0, 1), new Date(2020, 0, 1));
  await restartWith(s, { root: projet });
  await s.asyncScript(`await velmorUi.workspaces.openInWorkspace(velmorUi.workspaces.state.current,
    velmorUi.workspaces.state.current.localTree.backend, arguments[0]); return 1;`, file);
  await s.waitFor(async () => (await tabState(s, file)) !== null);

  // [what the user does between the two saves, the second save's kind]
  const cases = [
    ["nothing (Ctrl+S twice)", "save"],
    ["types a letter", "save"],
    ["nothing (Save, then Save and close)", "close"],
  ];
  let expected = "début\n";
  for (const [between, second] of cases) {
    const answers = await s.asyncScript(`const t = ${tabOf};
      t.view.dispatch({ changes: { from: t.view.state.doc.length, insert: "a" } });
      const first = t.save();
      if (arguments[2] === "types a letter") t.view.dispatch({ changes: { from: t.view.state.doc.length, insert: "b" } });
      let next;
      if (arguments[3] === "close") {
        next = t.host.close(t);
        // the tab is dirty while the first save is on its way: "Enregistrer et fermer"
        const b = [...t.banner.querySelectorAll("button")].find((x) => x.textContent === arguments[4]);
        if (!b) return "no banner";
        b.click();
      } else {
        next = t.save();
      }
      return [await first, await next];`, file, "local", between, second, await t(s, "Enregistrer et fermer"));
    expected += between === "types a letter" ? "ab" : "a";
    assert.deepEqual(answers, [true, true], `${between}: ${await statusText(s)}`);
    assert.equal(readFileSync(file, "utf8"), expected, between);
    if (second === "close") break;
    const st = await tabState(s, file);
    assert.equal(st.banner, "", between);
    assert.equal(st.dirty, false, between);
    // the next case starts again from an old time
    utimesSync(file, new Date(2020, 0, 1), new Date(2020, 0, 1));
    await s.asyncScript(`await ${tabOf}.reload(); return 1;`, file, "local");
  }
  assert.equal(await tabState(s, file), null, "the tab closed");
});

test("a pipe, a socket or a device opened from the tree is refused at once; another file still saves", async (tt) => {
  const s = await Session.start();
  tt.after(() => s.stop());
  const projet = join(s.home, "projet");
  mkdirSync(projet);
  const other = join(projet, "autre.txt");
  writeFileSync(other, "avant\n");
  const fifo = join(projet, "tube");
  spawnSync("mkfifo", [fifo]);
  const sock = join(projet, "prise");
  const server = netServer().listen(sock);
  tt.after(() => server.close());
  await new Promise((r) => server.once("listening", r));
  const dev = join(projet, "zero");
  const made = spawnSync("mknod", [dev, "c", "1", "5"]);
  const specials = [fifo, sock, ...(made.status === 0 ? [dev] : [])];
  chmodSync(projet, 0o755);
  // a reader left stuck on the pipe by a failure must not outlive the test
  tt.after(() => spawnSync("timeout", ["2", "sh", "-c", `: > '${fifo}'`]));
  await restartWith(s, { root: projet });

  await s.asyncScript(`await velmorUi.workspaces.openInWorkspace(velmorUi.workspaces.state.current,
    velmorUi.workspaces.state.current.localTree.backend, arguments[0]); return 1;`, other);
  await s.waitFor(async () => (await tabState(s, other)) !== null);
  const refused = await t(s, "Ouverture impossible : {}", "Ce n'est pas un fichier ordinaire.");
  for (const path of specials) {
    const css = `#tree-host .row[data-path="${path}"]`;
    await s.waitFor(() => s.script("return !!document.querySelector(arguments[0]);", css));
    await s.pointer([{ move: await s.find(css) }, "down", "up", "down", "up"]);
    await s.waitFor(async () => (await statusText(s)) === refused, { timeout: 10000 });
    assert.equal(await s.script(`return velmorUi.workspaces.allTabs().some((x) => x.path === arguments[0]);`, path), false);
    // the save of another file answers
    const text = `après ${path}\n`;
    const saved = await s.asyncScript(`const t = ${tabOf};
      t.view.dispatch({ changes: { from: 0, to: t.view.state.doc.length, insert: arguments[2] } });
      return await Promise.race([t.save(), new Promise((r) => setTimeout(() => r("no answer"), 10000))]);`,
    other, "local", text);
    assert.equal(saved, true, path);
    assert.equal(readFileSync(other, "utf8"), text);
    await s.script(`document.getElementById("st-msg").textContent = ""; return 1;`);
  }
  await s.screenshot("saving-special-refused");
});
