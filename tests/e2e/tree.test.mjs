// The file tree driven like a user: real clicks, drags and keys on a local
// folder and on a folder of a private sshd through the remote backend.
import test from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { Keys, Session } from "./webdriver.mjs";

const FIXTURES = join(dirname(fileURLToPath(import.meta.url)), "..", "fixtures");
const USER = "velmore2e";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve) => {
    const srv = createServer();
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// The drawn rows of the sidebar tree, in order.
const rows = (s) => s.script(`return [...document.querySelectorAll("#tree-host .row[data-path]")].map((r) => ({
  path: r.dataset.path, text: r.querySelector(".name").textContent, selected: r.classList.contains("selected") }));`);
// Rows are redrawn whenever their folder is listed again: aim at the place, not the element.
const rowAt = async (s, path) => {
  const c = await s.script(`const r = [...document.querySelectorAll("#tree-host .row[data-path]")]
    .find((e) => e.dataset.path === arguments[0]);
    if (!r) return null;
    const b = r.getBoundingClientRect();
    return [b.left + Math.min(60, b.width / 2), b.top + b.height / 2];`, path);
  assert.ok(c, `no row for ${path} in ${JSON.stringify(await rows(s))}`);
  return c;
};
const waitRow = (s, path, present = true) =>
  s.waitFor(async () => (await rows(s)).some((r) => r.path === path) === present, { timeout: 8000 });
const status = (s) => s.script(`return document.getElementById("st-msg").textContent;`);
const tr = (s, key, ...args) => s.script(`return velmorUi.translate(...arguments);`, key, ...args);
const fieldState = (s) => s.script(`const f = document.querySelector("#tree-host .name-field");
  return f && { value: f.value, start: f.selectionStart, end: f.selectionEnd, focused: document.activeElement === f };`);

async function clickRow(s, path, dx = 0) {
  const [x, y] = await rowAt(s, path);
  await s.pointer([{ move: [x + dx, y] }, "down", "up"]);
}

// Press on one row, travel, release on another: the tree's own drag.
async function dragRow(s, from, to) {
  const [ax, ay] = await rowAt(s, from);
  const [bx, by] = await rowAt(s, to);
  await s.pointer([{ move: [ax, ay] }, "down", { move: [ax + 4, ay + 4], ms: 50 }, { move: [ax + 10, ay + 10], ms: 50 },
    { move: [bx + 2, by], ms: 100 }, { move: [bx, by], ms: 50 }, "up"]);
}

async function setRoot(s, root, remote) {
  await s.asyncScript(`const [root, remote] = arguments;
    const b = remote ? velmorUi.remoteBackend("sftp", remote.conn, remote.label, "SFTP") : undefined;
    await velmorUi.localTree.setRoot(root, b ?? velmorUi.localTree.backend);`, root, remote ?? null);
}

// The path every place shares: expand, create a file and a folder, rename by
// slow click, move by drag onto a folder. `root` holds src/main.c and Notes.txt.
async function mainPath(s, root) {
  const src = join(root, "src");
  assert.deepEqual((await rows(s)).map((r) => r.text), ["src", "Notes.txt"]);

  // expanding a folder lists it under its row
  await clickRow(s, src);
  await waitRow(s, join(src, "main.c"));
  assert.deepEqual((await rows(s)).map((r) => r.path), [src, join(src, "main.c"), join(root, "Notes.txt")]);

  // a new file goes into the current folder, opens a name field, and is created on Enter
  await s.click(await s.find("#new-file"));
  await s.waitFor(async () => (await fieldState(s))?.focused);
  await s.keys(`nouveau.txt${Keys.ENTER}`);
  await waitRow(s, join(src, "nouveau.txt"));
  assert.ok(existsSync(join(src, "nouveau.txt")));
  await s.waitFor(async () => (await rows(s)).find((r) => r.path === join(src, "nouveau.txt"))?.selected);

  // a new folder beside the current file
  await s.click(await s.find("#new-dir"));
  await s.waitFor(async () => (await fieldState(s))?.focused);
  await s.keys(`docs${Keys.ENTER}`);
  await waitRow(s, join(src, "docs"));
  assert.ok(readdirSync(join(src, "docs")));

  // slow click: a second click on the only selected file opens its name field,
  // the name selected up to the extension
  await clickRow(s, join(root, "Notes.txt"));
  await sleep(800);
  // a little aside, so that a slow machine cannot make the two a double click
  await clickRow(s, join(root, "Notes.txt"), 12);
  await s.waitFor(async () => (await fieldState(s))?.focused);
  assert.deepEqual(await fieldState(s), { value: "Notes.txt", start: 0, end: 5, focused: true });
  await s.keys(`Lu${Keys.ENTER}`);
  await waitRow(s, join(root, "Lu.txt"));
  assert.ok(existsSync(join(root, "Lu.txt")) && !existsSync(join(root, "Notes.txt")));

  // dragging a file onto a folder row moves it there
  await dragRow(s, join(root, "Lu.txt"), src);
  await waitRow(s, join(src, "Lu.txt"));
  assert.ok(existsSync(join(src, "Lu.txt")) && !existsSync(join(root, "Lu.txt")));
  assert.equal(await status(s), await tr(s, "Déplacé dans {}", src));
}

test("local tree", async (t) => {
  const s = await Session.start();
  t.after(() => s.stop());
  const root = join(s.home, "projet");
  mkdirSync(join(root, "src"), { recursive: true });
  writeFileSync(join(root, "src", "main.c"), "int main;\n");
  writeFileSync(join(root, "Notes.txt"), "notes\n");

  await t.test("opens at the home folder, written ~, and follows it", async () => {
    assert.equal(await s.script(`return document.getElementById("root-name").textContent;`), "~");
    // the watch list follows the loaded folders once a second
    await sleep(1500);
    mkdirSync(join(s.home, "arrivé"));
    await waitRow(s, join(s.home, "arrivé"));
  });

  await t.test("expand, create, slow-click rename, drag onto a folder", async () => {
    await setRoot(s, root);
    assert.equal(await s.script(`return document.getElementById("root-name").textContent;`), "~/projet");
    await mainPath(s, root);
  });

  await t.test("deleting goes to the trash without a question", async () => {
    const victim = join(root, "src", "Lu.txt");
    await clickRow(s, victim);
    await s.keys(Keys.DELETE);
    await waitRow(s, victim, false);
    assert.ok(!existsSync(victim));
    assert.ok(existsSync(join(s.home, ".local/share/Trash/files/Lu.txt")));
    assert.equal(await s.script(`return document.querySelector(".overlay");`), null);
    assert.equal(await status(s), await tr(s, "« {} » mis à la corbeille", "Lu.txt"));
  });

  await t.test("files made by another program appear, removed ones go", async () => {
    // the watch list follows the loaded folders once a second
    await sleep(1500);
    writeFileSync(join(root, "dehors.txt"), "x");
    writeFileSync(join(root, "src", "aussi.c"), "x");
    await waitRow(s, join(root, "dehors.txt"));
    await waitRow(s, join(root, "src", "aussi.c"));
    // a loaded folder removed from outside leaves its parent's rows
    rmSync(join(root, "src", "docs"), { recursive: true });
    await waitRow(s, join(root, "src", "docs"), false);
  });

  await t.test("a folder cannot be dropped into itself; Ctrl and Shift select", async () => {
    const src = join(root, "src");
    await dragRow(s, src, join(src, "main.c"));
    await sleep(300);
    assert.ok(existsSync(join(src, "main.c")));
    assert.equal(await s.script(`return document.querySelectorAll(".drop-target, .drag-ghost").length;`), 0);

    await clickRow(s, join(src, "aussi.c"));
    const [x, y] = await rowAt(s, join(root, "dehors.txt"));
    await s.cmd("POST", "/actions", { actions: [
      { type: "key", id: "keyboard", actions: [{ type: "pause" }, { type: "keyDown", value: Keys.SHIFT }, { type: "pause" }, { type: "pause" }, { type: "keyUp", value: Keys.SHIFT }] },
      { type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [
        { type: "pointerMove", origin: "viewport", x: Math.round(x), y: Math.round(y) }, { type: "pause" },
        { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }, { type: "pause" }] },
    ] });
    await s.cmd("DELETE", "/actions");
    const picked = (await rows(s)).filter((r) => r.selected).map((r) => r.path);
    const all = (await rows(s)).map((r) => r.path);
    const from = all.indexOf(join(src, "aussi.c"));
    const to = all.indexOf(join(root, "dehors.txt"));
    assert.deepEqual(picked, all.slice(from, to + 1));
    // the selection as copies and drags take it
    const items = await s.script(`return velmorUi.localTree.selectedItems();`);
    assert.deepEqual(items.map((i) => i.path), picked);
  });

  await t.test("names go in as text", async () => {
    const hostile = "<img src=x onerror=window.__pwned=1>";
    const rtl = "facture\u202Etxt.exe";
    writeFileSync(join(root, hostile), "");
    writeFileSync(join(root, rtl), "");
    await s.asyncScript(`await velmorUi.localTree.refresh(arguments[0]);`, root);
    const shown = await rows(s);
    assert.equal(shown.find((r) => r.path === join(root, hostile))?.text, hostile);
    assert.equal(shown.find((r) => r.path === join(root, rtl))?.text, "facture<U+202E>txt.exe");
    assert.equal(await s.script(`return document.querySelectorAll("#tree-host img").length + (window.__pwned ? 100 : 0);`), 0);
  });

  await t.test("an unreadable root says so", async () => {
    await setRoot(s, join(root, "absent"));
    const block = await s.script(`const b = document.querySelector("#tree-host .tree-unreadable"); return b.classList.contains("hidden") ? null : b.textContent;`);
    assert.match(block, /absent|No such file/i);
    assert.equal(await s.script(`return document.getElementById("st-msg").classList.contains("error");`), true);
  });
  await s.screenshot("tree-local");
});

test("remote tree through the SFTP backend", async (t) => {
  const serverDir = mkdtempSync(join(tmpdir(), "velmor-e2e-sshd-"));
  const port = await freePort();
  const started = spawnSync(join(FIXTURES, "sshd.sh"), [serverDir, String(port), USER, "E2e-Pass-31"], { encoding: "utf8" });
  assert.equal(started.status, 0, started.stderr);
  t.after(() => {
    spawnSync("bash", ["-c", `kill "$(cat '${serverDir}/listener.pid')" 2>/dev/null`]);
    rmSync(serverDir, { recursive: true, force: true });
  });
  const served = join(serverDir, "served");
  mkdirSync(join(served, "src"), { recursive: true });
  writeFileSync(join(served, "src", "main.c"), "int main;\n");
  writeFileSync(join(served, "Notes.txt"), "notes\n");
  spawnSync("chown", ["-R", USER, served]);

  const s = await Session.start();
  t.after(() => s.stop());
  const cfg = join(s.home, ".config", "ch.tolvrik.velmor");
  mkdirSync(cfg, { recursive: true });
  writeFileSync(join(cfg, "clients.json"), JSON.stringify([{
    id: "srv", name: "Serveur de test", group: "", protocol: "sftp", host: "127.0.0.1", port, user: USER,
    path: served, key_file: join(serverDir, "client_ed25519"), local_path: "", source: "", ftp_tls: "",
  }], null, 2));
  const connected = await s.invoke("sftp_connect", { clientId: "srv", password: null });
  assert.ok(connected.ok, JSON.stringify(connected));
  const remote = { conn: connected.ok.conn, label: "Serveur de test" };

  await setRoot(s, served, remote);
  assert.equal(await s.script(`return document.getElementById("root-name").textContent;`), `Serveur de test · ${served}`);
  await mainPath(s, served);

  // deleting on a server asks first; refusing keeps the file
  const victim = join(served, "src", "Lu.txt");
  await clickRow(s, victim);
  await s.keys(Keys.DELETE);
  const question = await s.waitFor(() => s.script(`return document.querySelector(".overlay .dialog p")?.textContent;`));
  assert.equal(question, await tr(s, "Supprimer définitivement « {} » sur {} ?", "Lu.txt", "Serveur de test"));
  assert.equal(await s.script(`return document.querySelectorAll(".overlay").length;`), 1);
  await s.keys(Keys.ESCAPE);
  // the click on the already selected file must not turn into a rename meanwhile
  await sleep(800);
  assert.equal(await fieldState(s), null);
  assert.ok(existsSync(victim));
  await clickRow(s, victim);
  await s.keys(Keys.DELETE);
  await s.waitFor(() => s.script(`return !!document.querySelector(".overlay .dialog button.danger");`));
  await s.click(await s.find(".overlay .dialog button.danger"));
  await waitRow(s, victim, false);
  assert.ok(!existsSync(victim));
  assert.equal(await status(s), await tr(s, "« {} » supprimé du serveur", "Lu.txt"));
  await s.screenshot("tree-remote");
});
