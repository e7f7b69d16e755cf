// The file tree driven like a user: real clicks, drags and keys on a local
// folder and on a folder of a private sshd through the remote backend.
import test from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startSshd } from "./sshd.mjs";
import { Keys, Session } from "./webdriver.mjs";

const USER = "velmore2e";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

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
    await s.waitFor(() => s.watches(s.home), { timeout: 30000 });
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
    // the file is already the selected one: this click starts a slow rename,
    // which the Delete key right after must cancel
    assert.equal(await s.script(`return velmorUi.localTree.selected;`), victim);
    const [x, y] = await rowAt(s, victim);
    await s.cmd("POST", "/actions", { actions: [
      { type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [
        { type: "pointerMove", origin: "viewport", x: Math.round(x), y: Math.round(y) }, { type: "pointerDown", button: 0 },
        { type: "pointerUp", button: 0 }, { type: "pause" }, { type: "pause" }] },
      { type: "key", id: "keyboard", actions: [{ type: "pause" }, { type: "pause" }, { type: "pause" },
        { type: "keyDown", value: Keys.DELETE }, { type: "keyUp", value: Keys.DELETE }] },
    ] });
    await s.cmd("DELETE", "/actions");
    await waitRow(s, victim, false);
    assert.ok(!existsSync(victim));
    assert.ok(existsSync(join(s.home, ".local/share/Trash/files/Lu.txt")));
    assert.equal(await s.script(`return document.querySelector(".overlay");`), null);
    assert.equal(await status(s), await tr(s, "« {} » mis à la corbeille", "Lu.txt"));
    await sleep(800);
    assert.equal(await fieldState(s), null);
  });

  await t.test("files made by another program appear, removed ones go", async () => {
    // the watch list follows the loaded folders once a second
    await s.waitFor(() => s.watches(root) && s.watches(join(root, "src")), { timeout: 30000 });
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

  await t.test("keys move, extend, rename and select all", async () => {
    await setRoot(s, root);
    // the first row is src: the click expands it
    await clickRow(s, join(root, "src"));
    await waitRow(s, join(root, "src", "main.c"));
    const paths = (await rows(s)).map((r) => r.path);
    await s.keys(Keys.DOWN + Keys.DOWN);
    const cur = () => s.script(`return velmorUi.localTree.selected;`);
    assert.equal(await cur(), paths[2]);
    await s.keys(Keys.DOWN, [Keys.SHIFT]);
    assert.deepEqual((await rows(s)).filter((r) => r.selected).map((r) => r.path), [paths[2], paths[3]]);
    await s.keys(Keys.UP + Keys.UP + Keys.UP + Keys.UP);
    assert.equal(await cur(), paths[0]);
    await s.keys("a", [Keys.CONTROL]);
    assert.equal((await rows(s)).filter((r) => r.selected).length, paths.length);
    await s.keys(Keys.F2);
    await s.waitFor(async () => (await fieldState(s))?.focused);
    await s.keys(Keys.ESCAPE);
    await s.waitFor(async () => (await fieldState(s)) === null);
    assert.ok((await rows(s)).some((r) => r.path === paths[0]));
  });

  await t.test("a click survives the folder being listed again between press and release", async () => {
    const target = join(root, "dehors.txt");
    const [x, y] = await rowAt(s, target);
    const mouse = (acts) => s.cmd("POST", "/actions", { actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: acts }] });
    await mouse([{ type: "pointerMove", origin: "viewport", x: Math.round(x), y: Math.round(y) }, { type: "pointerDown", button: 0 }]);
    await s.asyncScript(`await velmorUi.localTree.refresh(arguments[0]);`, root);
    await mouse([{ type: "pointerUp", button: 0 }]);
    await s.cmd("DELETE", "/actions");
    assert.deepEqual((await rows(s)).filter((r) => r.selected).map((r) => r.path), [target]);
  });

  await t.test("drags between trees and onto a root label; Alt copies through the copy service", async () => {
    const other = join(root, "autre");
    mkdirSync(other);
    writeFileSync(join(root, "voyage.txt"), "v");
    await setRoot(s, root);
    await s.asyncScript(`
      const host = document.createElement("div");
      host.style.cssText = "position:fixed;right:20px;top:80px;width:300px;height:400px;display:flex;flex-direction:column;background:#222;z-index:50";
      const label = document.createElement("span");
      label.id = "tree2-label";
      label.style.cssText = "display:block;height:26px";
      const el = document.createElement("div");
      el.id = "tree2";
      host.append(label, el);
      document.body.append(host);
      window.__tree2 = new velmorUi.FileTree(el, document.getElementById("ctx"), label, {}, velmorUi.localTree.backend);
      await __tree2.setRoot(arguments[0]);`, other);
    const box = async (css) => s.script(`const b = document.querySelector(arguments[0]).getBoundingClientRect(); return [b.left + b.width / 2, b.top + b.height / 2];`, css);
    const drag = async (from, [bx, by], held = []) => {
      const [ax, ay] = await rowAt(s, from);
      const moves = [[ax, ay], [ax + 5, ay + 5], [ax + 12, ay + 12], [bx + 3, by], [bx, by]];
      const ptr = [...moves.slice(0, 1).map(([x, y]) => ({ type: "pointerMove", origin: "viewport", x: Math.round(x), y: Math.round(y) })),
        { type: "pointerDown", button: 0 },
        ...moves.slice(1).map(([x, y]) => ({ type: "pointerMove", origin: "viewport", x: Math.round(x), y: Math.round(y), duration: 50 })),
        { type: "pointerUp", button: 0 }];
      // one tick per action: held keys go down first and up last
      const pause = { type: "pause" };
      const keys = [...held.map((k) => ({ type: "keyDown", value: k })), ...ptr.map(() => pause), ...held.map((k) => ({ type: "keyUp", value: k }))];
      const mouse = [...held.map(() => pause), ...ptr, ...held.map(() => pause)];
      await s.cmd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions: keys },
        { type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: mouse }] });
      await s.cmd("DELETE", "/actions");
    };
    // from the sidebar tree onto the other tree's empty area: into its root
    await drag(join(root, "voyage.txt"), await box("#tree2"));
    await s.waitFor(() => existsSync(join(other, "voyage.txt")));
    await waitRow(s, join(root, "voyage.txt"), false);
    await s.waitFor(() => s.script(`return __tree2.visible.some((e) => e.path === arguments[0]);`, join(other, "voyage.txt")));
    // from the other tree onto its own root label: into the folder above its root
    await s.asyncScript(`__tree2.select(arguments[0]); return 1;`, join(other, "voyage.txt"));
    const [rx, ry] = await s.script(`const r = [...document.querySelectorAll("#tree2 .row")].find((e) => e.dataset.path === arguments[0]).getBoundingClientRect(); return [r.left + 40, r.top + 13];`, join(other, "voyage.txt"));
    const [lx, ly] = await box("#tree2-label");
    await s.pointer([{ move: [rx, ry] }, "down", { move: [rx + 8, ry + 8], ms: 50 }, { move: [lx, ly + 2], ms: 100 }, { move: [lx, ly], ms: 50 }, "up"]);
    await s.waitFor(() => existsSync(join(root, "voyage.txt")));
    // the sidebar tree hears of it through the folder watcher
    await waitRow(s, join(root, "voyage.txt"));
    // Alt: a copy, handed to the copy service, nothing moved
    await s.script(`velmorUi.setTreeServices({ copyItems: (sb, items, db, dir) => { window.__copied = { from: sb.id, items, to: db.id, dir }; } });`);
    await drag(join(root, "voyage.txt"), await box("#tree2"), [Keys.ALT]);
    const copied = await s.waitFor(() => s.script(`return window.__copied;`));
    assert.deepEqual(copied, { from: "local", items: [{ path: join(root, "voyage.txt"), is_dir: false }], to: "local", dir: other });
    assert.ok(existsSync(join(root, "voyage.txt")));
    await s.script(`__tree2.dispose(); document.getElementById("tree2").parentElement.remove(); velmorUi.setTreeServices({ copyItems: null });`);
  });

  await t.test("context menu: entries, hooks, a submenu", async () => {
    await s.script(`
      velmorUi.localTree.events = {
        folderActions: (tree, folder) => [{ label: "Ouvrir un terminal ici", action: () => { window.__term = folder; } }],
        transferTarget: () => ({ backend: { id: "sftp:9", remote: true }, dir: "/srv", label: "Envoyer vers Srv → /srv" }),
      };
      velmorUi.setTreeServices({
        openWithMenu: async () => { await new Promise((r) => setTimeout(r, 100)); return [{ label: "Éditeur X", action: () => { window.__with = 1; } }]; },
        copyItems: (sb, items, db, dir) => { window.__sent = { items, to: db.id, dir }; },
      });`);
    const rightClick = async (path) => {
      const [x, y] = await rowAt(s, path);
      await s.cmd("POST", "/actions", { actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [
        { type: "pointerMove", origin: "viewport", x: Math.round(x), y: Math.round(y) }, { type: "pointerDown", button: 2 }, { type: "pointerUp", button: 2 }] }] });
      await s.cmd("DELETE", "/actions");
    };
    const labels = () => s.script(`return [...document.querySelectorAll("#ctx > *")].map((b) => b.classList.contains("menu-sep") ? "-" : b.textContent);`);
    const pick = async (label, sel = "#ctx button") => {
      const b = await s.elementBy(`return [...document.querySelectorAll(arguments[1])].find((b) => b.textContent.startsWith(arguments[0]));`, label, sel);
      assert.ok(b, label);
      await s.click(b);
    };
    await rightClick(join(root, "src"));
    const T = (k, ...a) => tr(s, k, ...a);
    assert.deepEqual(await labels(), [await T("Entrer dans le dossier"), "Ouvrir un terminal ici", "-", "Envoyer vers Srv → /srv", "-",
      await T("Nouveau fichier"), await T("Nouveau dossier"), "-", await T("Informations"), await T("Copier le chemin"), await T("Renommer"), await T("Mettre à la corbeille")]);
    await pick("Ouvrir un terminal ici");
    assert.equal(await s.script(`return window.__term;`), join(root, "src"));
    assert.equal(await s.script(`return document.getElementById("ctx").classList.contains("hidden");`), true);

    await rightClick(join(root, "voyage.txt"));
    assert.deepEqual((await labels()).slice(0, 2), [await T("Ouvrir"), `${await T("Ouvrir avec")}›`]);
    const sub = await s.elementBy(`return document.querySelectorAll("#ctx button")[1];`);
    await s.pointer([{ move: sub }]);
    await s.waitFor(() => s.script(`return !!document.querySelector(".submenu button");`));
    await pick("Éditeur X", ".submenu button");
    assert.equal(await s.script(`return window.__with;`), 1);
    assert.equal(await s.script(`return document.querySelector(".submenu");`), null);

    await rightClick(join(root, "voyage.txt"));
    await pick("Envoyer vers Srv");
    assert.deepEqual(await s.script(`return window.__sent;`), { items: [{ path: join(root, "voyage.txt"), is_dir: false }], to: "sftp:9", dir: "/srv" });
    await s.script(`velmorUi.localTree.events = {}; velmorUi.setTreeServices({ openWithMenu: null, copyItems: null });`);
  });

  await t.test("a slow listing shows its loading row; a quick one does not", async () => {
    await s.asyncScript(`
      const b = velmorUi.localTree.backend;
      window.__slow = Object.freeze({ ...b, list: async (p) => { await new Promise((r) => setTimeout(r, p.endsWith("src") ? 700 : 0)); return b.list(p); } });
      await velmorUi.localTree.setRoot(arguments[0], __slow);`, root);
    await clickRow(s, join(root, "src"));
    const seen = await s.waitFor(() => s.script(`const r = document.querySelector("#tree-host .loading-row");
      return r && { text: r.textContent, busy: velmorUi.localTree.el.classList.contains("busy"), spinner: !!document.querySelector("#tree-host .row.dir .chev .spinner") };`));
    assert.deepEqual(seen, { text: await tr(s, "Chargement…"), busy: true, spinner: true });
    await waitRow(s, join(root, "src", "main.c"));
    assert.equal(await s.script(`return document.querySelectorAll("#tree-host .loading-row, #tree-host .spinner").length;`), 0);
    await setRoot(s, root);
  });

  await t.test("reveal opens the way to a path; unsaved files mark their rows and folders", async () => {
    mkdirSync(join(root, "src", "profond"), { recursive: true });
    writeFileSync(join(root, "src", "profond", "x.c"), "");
    await setRoot(s, root);
    await s.asyncScript(`await velmorUi.localTree.reveal(arguments[0]); await velmorUi.localTree.reveal("/elsewhere/y");`, join(root, "src", "profond", "x.c"));
    assert.equal(await s.script(`return velmorUi.localTree.selected;`), join(root, "src", "profond", "x.c"));
    await s.script(`velmorUi.localTree.setDirty(new Set([arguments[0]]));`, join(root, "src", "profond", "x.c"));
    const marks = await s.script(`return Object.fromEntries([...document.querySelectorAll("#tree-host .row[data-path]")]
      .map((r) => [r.dataset.path.split("/").pop(), (r.classList.contains("dirty") ? "dirty" : "") + (r.classList.contains("dirty-in") ? "in" : "")]));`);
    assert.deepEqual([marks.src, marks.profond, marks["x.c"], marks["main.c"]], ["in", "in", "dirty", ""]);
    await s.script(`velmorUi.localTree.setDirty(new Set());`);
  });

  await t.test("the root label's parents menu enters a parent", async () => {
    await setRoot(s, join(root, "src"));
    await s.click(await s.find("#root-name"));
    const items = await s.waitFor(() => s.script(`const m = document.querySelector(".parents-menu");
      return m && [...m.querySelectorAll("button")].map((b) => [b.disabled, b.textContent]);`));
    assert.deepEqual(items.slice(0, 3), [[true, "~/projet/src"], [false, "projet~/projet"], [false, `${s.home.split("/").pop()}~`]]);
    assert.equal(items.at(-1)[1], "//");
    const up = await s.elementBy(`return document.querySelectorAll(".parents-menu button")[1];`);
    await s.click(up);
    await s.waitFor(() => s.script(`return velmorUi.localTree.root === arguments[0] && !document.querySelector(".parents-menu");`, root));
    await waitRow(s, join(root, "src"));
    // the listing cache survives: src stays known, its parent was listed
    assert.equal(await s.script(`return velmorUi.localTree.children.has(arguments[0]);`, join(root, "src")), true);
  });

  await t.test("an unreadable root says so", async () => {
    await setRoot(s, join(root, "absent"));
    const block = await s.script(`const b = document.querySelector("#tree-host .tree-unreadable"); return b.classList.contains("hidden") ? null : b.textContent;`);
    assert.match(block, /Item not found/);
    assert.equal(await s.script(`return document.getElementById("st-msg").classList.contains("error");`), true);
  });
  await s.screenshot("tree-local");
});

test("dragging a row across the window selects no text", async (t) => {
  const s = await Session.start();
  t.after(() => s.stop());
  const root = join(s.home, "projet");
  mkdirSync(root);
  writeFileSync(join(root, "a.txt"), "texte du fichier a\n");
  writeFileSync(join(root, "b.txt"), "b\n");
  await setRoot(s, root);
  await waitRow(s, join(root, "b.txt"));
  // a tab with a title and a text, for the drag to travel over
  await s.asyncScript(`await velmorUi.workspaces.openInWorkspace(velmorUi.workspaces.state.current,
    velmorUi.localTree.backend, arguments[0]); return 1;`, join(root, "a.txt"));
  await s.waitFor(() => s.script(`return !!document.querySelector(".tab-content:not(.hidden) .cm-content");`));
  const [ax, ay] = await rowAt(s, join(root, "b.txt"));
  // over the other rows, the sidebar's header, the tab titles and the editor's
  // text, then released where nothing takes a drop
  const [hx, hy, ex, ey] = await s.script(`const t = velmorUi.workspaces.allTabs().find((x) => x.path === arguments[0]);
    const hb = t.header.getBoundingClientRect(), eb = t.view.contentDOM.getBoundingClientRect();
    return [hb.left + hb.width / 2, hb.top + hb.height / 2, eb.left + 40, eb.top + 12];`, join(root, "a.txt"));
  await s.pointer([{ move: [ax, ay] }, "down", { move: [ax + 6, ay - 6], ms: 50 }, { move: [ax + 20, 10], ms: 150 },
    { move: [hx, hy], ms: 150 }, { move: [ex, ey], ms: 150 }, { pause: 100 }, "up"]);
  await s.screenshot("tree-drag-no-selection");
  assert.deepEqual(await s.script(`const sel = getSelection();
    return { text: sel.toString(), collapsed: sel.rangeCount === 0 || sel.isCollapsed };`), { text: "", collapsed: true });
  // the file stayed where it was
  assert.ok(existsSync(join(root, "b.txt")));
});

test("remote tree through the SFTP backend", async (t) => {
  const { dir: serverDir, port } = startSshd(t, USER, "E2e-Pass-31");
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

  // a change the program made elsewhere (kel-changed) on this place reloads the folder
  writeFileSync(join(served, "src", "par-claude.txt"), "x");
  await s.asyncScript(`await velmorTest.emit("kel-changed", { backend: arguments[0], path: arguments[1] }); return 1;`,
    `sftp:${remote.conn}`, join(served, "src", "par-claude.txt"));
  await waitRow(s, join(served, "src", "par-claude.txt"));

  // deleting on a server asks first; refusing keeps the file
  const victim = join(served, "src", "Lu.txt");
  const selectOnly = () => s.script(`velmorUi.localTree.select(arguments[0]); velmorUi.localTree.el.focus();`, victim);
  await selectOnly();
  await s.keys(Keys.DELETE);
  const question = await s.waitFor(() => s.script(`return document.querySelector(".overlay .dialog p")?.textContent;`));
  assert.equal(question, await tr(s, "Supprimer définitivement « {} » sur {} ?", "Lu.txt", "Serveur de test"));
  assert.equal(await s.script(`return document.querySelectorAll(".overlay").length;`), 1);
  await s.keys(Keys.ESCAPE);
  await sleep(300);
  assert.ok(existsSync(victim));
  await selectOnly();
  await s.keys(Keys.DELETE);
  await s.waitFor(() => s.script(`return !!document.querySelector(".overlay .dialog button.danger");`));
  await s.click(await s.find(".overlay .dialog button.danger"));
  await waitRow(s, victim, false);
  assert.ok(!existsSync(victim));
  assert.equal(await status(s), await tr(s, "« {} » supprimé du serveur", "Lu.txt"));

  // an archive on the server is unpacked there from its menu, and the tree shows the folder
  const packed = join(serverDir, "paquet");
  mkdirSync(packed);
  writeFileSync(join(packed, "a.txt"), "a");
  spawnSync("tar", ["-czf", join(served, "paquet.tar.gz"), "-C", serverDir, "paquet"]);
  spawnSync("chown", [USER, join(served, "paquet.tar.gz")]);
  await s.asyncScript(`await velmorUi.localTree.refreshAll();`);
  await waitRow(s, join(served, "paquet.tar.gz"));
  const [x, y] = await rowAt(s, join(served, "paquet.tar.gz"));
  await s.cmd("POST", "/actions", { actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [
    { type: "pointerMove", origin: "viewport", x: Math.round(x), y: Math.round(y) }, { type: "pointerDown", button: 2 }, { type: "pointerUp", button: 2 }] }] });
  await s.cmd("DELETE", "/actions");
  const entries = await s.script(`return [...document.querySelectorAll("#ctx > button")].map((b) => b.textContent);`);
  assert.ok(!entries.includes(await tr(s, "Décompresser ici")), JSON.stringify(entries));
  const unpack = await s.elementBy(`return [...document.querySelectorAll("#ctx > button")].find((b) => b.textContent === arguments[0]);`,
    await tr(s, "Décompresser sur le serveur"));
  assert.ok(unpack, JSON.stringify(entries));
  await s.click(unpack);
  await waitRow(s, join(served, "paquet"));
  assert.ok(existsSync(join(served, "paquet", "a.txt")));
  await s.screenshot("tree-remote");
});
