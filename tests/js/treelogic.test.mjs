// The file tree's pure decisions: display order, selection, path relations,
// which folders a watcher change reloads, the drawn window of long folders.
import test from "node:test";
import assert from "node:assert/strict";
import {
  ancestorsOf, committedName, createTarget, dirtyMarks, displayName, dropRefused, flatten, foldersToReload,
  isArchiveName, itemsToMove, menuPlan, nameSelectionEnd, parentOfRoot, rangeMarks, remapMoved, revealChain, rowWindow,
  scrollToShow, selectedOf, shortPath, stepIndex, toggleMark, treeKey,
} from "../../ui/js/treelogic.js";

const f = (path) => ({ name: path.slice(path.lastIndexOf("/") + 1), path, is_dir: false });
const d = (path) => ({ name: path.slice(path.lastIndexOf("/") + 1), path, is_dir: true });

// /p: src/ (a.c, lib/ (x.h)), b.txt
const children = new Map([
  ["/p", [d("/p/src"), f("/p/b.txt")]],
  ["/p/src", [d("/p/src/lib"), f("/p/src/a.c")]],
  ["/p/src/lib", [f("/p/src/lib/x.h")]],
]);
const show = (items) => items.map((it) => `${"  ".repeat(it.depth)}${it.kind === "entry" ? it.entry.name : it.kind === "field" ? `[${it.entry?.name ?? it.pendingKind}]` : "…"}`);

test("display order: depth first, only expanded folders open, edits in place", () => {
  const none = new Set();
  const cases = [
    ["collapsed", new Set(["/p"]), none, null, ["src", "b.txt"]],
    ["one level", new Set(["/p", "/p/src"]), none, null, ["src", "  lib", "  a.c", "b.txt"]],
    // an expanded folder below a collapsed one stays hidden
    ["hidden below collapsed", new Set(["/p", "/p/src/lib"]), none, null, ["src", "b.txt"]],
    ["all", new Set(["/p", "/p/src", "/p/src/lib"]), none, null, ["src", "  lib", "    x.h", "  a.c", "b.txt"]],
    ["new file in src comes first at its entries' depth", new Set(["/p", "/p/src"]), none, { kind: "file", dir: "/p/src" },
      ["src", "  [file]", "  lib", "  a.c", "b.txt"]],
    ["new folder at the root", new Set(["/p"]), none, { kind: "dir", dir: "/p" }, ["[dir]", "src", "b.txt"]],
    ["rename replaces the row, keeps its subtree", new Set(["/p", "/p/src"]), none, { kind: "rename", path: "/p/src" },
      ["[src]", "  lib", "  a.c", "b.txt"]],
    ["loading folder without listing", new Set(["/p", "/p/new"]), new Set(["/p/new"]), null, ["src", "b.txt"]],
  ];
  for (const [what, expanded, loading, pending, want] of cases) {
    assert.deepEqual(show(flatten("/p", children, expanded, loading, pending)), want, what);
  }
  const withNew = new Map(children).set("/p", [d("/p/new"), f("/p/b.txt")]);
  assert.deepEqual(show(flatten("/p", withNew, new Set(["/p", "/p/new"]), new Set(["/p/new"]), null)), ["new", "  …", "b.txt"]);
  assert.deepEqual(flatten("", children, new Set(), new Set(), null), []);
});

test("shift ranges from the anchor, replacing or adding", () => {
  const v = ["a", "b", "c", "d", "e"];
  const cases = [
    ["down from anchor", "b", "d", ["x"], false, ["b", "c", "d"]],
    ["up from anchor", "d", "b", [], false, ["b", "c", "d"]],
    ["added to marks", "a", "b", ["e"], true, ["e", "a", "b"]],
    ["no anchor: the row alone", null, "c", ["a"], false, ["c"]],
    ["anchor no longer visible: from the row", "zz", "c", [], false, ["c"]],
  ];
  for (const [what, anchor, path, marked, add, want] of cases) {
    assert.deepEqual([...rangeMarks(v, anchor, path, new Set(marked), add)].sort(), want.sort(), what);
  }
  assert.equal(rangeMarks(v, "a", "hidden", new Set(), false), null);
});

test("ctrl toggles: the current entry follows the last marked one", () => {
  let r = toggleMark(new Set(["a"]), "a", "c");
  assert.deepEqual([...r.marked], ["a", "c"]);
  assert.equal(r.current, "c");
  r = toggleMark(new Set(["a", "b", "c"]), "c", "c");
  assert.deepEqual([...r.marked], ["a", "b"]);
  assert.equal(r.current, "b");
  // unmarking another row keeps the current one
  r = toggleMark(new Set(["a", "b", "c"]), "c", "a");
  assert.equal(r.current, "c");
  r = toggleMark(new Set(["a"]), "a", "a");
  assert.equal(r.marked.size, 0);
  assert.equal(r.current, null);
});

test("selected entries leave out what travels inside a marked folder", () => {
  const vis = [d("/p/src"), d("/p/src/lib"), f("/p/src/lib/x.h"), f("/p/src/a.c"), f("/p/srcx"), f("/p/b.txt")];
  const got = selectedOf(vis, new Set(["/p/src", "/p/src/lib/x.h", "/p/srcx", "/p/b.txt", "/p/gone"]));
  assert.deepEqual(got.map((e) => e.path), ["/p/src", "/p/srcx", "/p/b.txt"]);
});

test("arrow steps stay within the rows", () => {
  assert.deepEqual([stepIndex(-1, 1, 3), stepIndex(-1, -1, 3), stepIndex(2, 1, 3), stepIndex(0, -1, 3), stepIndex(1, 1, 3), stepIndex(-1, 1, 0)],
    [0, 0, 2, 0, 2, -1]);
});

test("which folders a watcher change reloads", () => {
  const loaded = new Set(["/p", "/p/src", "/p/src/lib", "/"]);
  const cases = [
    ["a file created in a loaded folder", ["/p/src/new.c"], ["/p/src"]],
    ["a loaded folder named itself: it and its parent", ["/p/src"], ["/p", "/p/src"]],
    ["trailing slash", ["/p/src/"], ["/p", "/p/src"]],
    ["a change in an unloaded folder", ["/q/x", "/p/other/y"], []],
    ["parents first, duplicates merged", ["/p/src/lib/x.h", "/p/src/lib", "/p/a"], ["/p", "/p/src", "/p/src/lib"]],
    ["a name directly under /", ["/etc"], ["/"]],
    ["the top itself", ["/"], ["/"]],
    ["junk ignored", ["", null], []],
  ];
  for (const [what, paths, want] of cases) assert.deepEqual(foldersToReload(paths, loaded), want, what);
});

test("moved paths: expanded folders follow, neighbours with a common prefix do not", () => {
  const out = remapMoved(new Set(["/p", "/p/src", "/p/src/lib", "/p/srcx"]), "/p/src", "/p/dst/src");
  assert.deepEqual([...out].sort(), ["/p", "/p/dst/src", "/p/dst/src/lib", "/p/srcx"]);
});

test("drops onto an item itself or inside it are refused", () => {
  const items = [d("/p/src"), f("/p/b.txt")];
  const cases = [["/p/src", true], ["/p/src/lib", true], ["/p/srcx", false], ["/p", false], ["/", false]];
  for (const [dir, want] of cases) assert.equal(dropRefused(dir, items), want, dir);
  assert.deepEqual(itemsToMove([f("/p/a"), f("/p/src/b"), d("/p/src")], "/p/src/").map((i) => i.path), ["/p/a", "/p/src"]);
});

test("root relations: parents menu, Ctrl+Up, reveal, home as ~", () => {
  assert.deepEqual(ancestorsOf("/home/u/p"), ["/home/u", "/home", "/"]);
  assert.deepEqual(ancestorsOf("/"), []);
  assert.deepEqual(ancestorsOf("relative"), []);
  assert.deepEqual([parentOfRoot("/home/u"), parentOfRoot("/home"), parentOfRoot("/"), parentOfRoot("x")], ["/home", "/", null, null]);
  assert.deepEqual(revealChain("/p", "/p/src/lib/x.h"), ["/p", "/p/src", "/p/src/lib"]);
  assert.deepEqual(revealChain("/p/", "/p/a"), ["/p"]);
  assert.deepEqual(revealChain("/", "/etc/x"), ["/", "/etc"]);
  assert.equal(revealChain("/p", "/px/a"), null);
  assert.equal(revealChain("/p", "/p"), null);
  assert.deepEqual([shortPath("/home/u", "/home/u"), shortPath("/home/u/p", "/home/u/"), shortPath("/home/uv", "/home/u"), shortPath("/x", "")],
    ["~", "~/p", "/home/uv", "/x"]);
  assert.deepEqual([createTarget("/p", null), createTarget("/p", d("/p/src")), createTarget("/p", f("/p/src/a.c"))], ["/p", "/p/src", "/p/src"]);
});

test("dirty marks reach every folder above an unsaved file", () => {
  const m = dirtyMarks(["/p/src/lib/x.h"]);
  assert.ok(m.dirty.has("/p/src/lib/x.h"));
  for (const p of ["/p/src/lib", "/p/src", "/p", "/"]) assert.ok(m.dirtyIn.has(p), p);
  assert.ok(!m.dirtyIn.has("/p/src/lib/x.h"));
});

test("name fields: selection up to the extension, commits only real changes", () => {
  assert.deepEqual(["notes.txt", "archive.tar.gz", ".bashrc", "Makefile", ""].map(nameSelectionEnd), [5, 11, 7, 8, 0]);
  assert.deepEqual([committedName("  b.txt ", "a.txt"), committedName("a.txt", "a.txt"), committedName("   ", "a.txt"), committedName(" a.txt", "a.txt")],
    ["b.txt", null, null, null]);
});

test("names show as typed: direction controls become visible codes", () => {
  assert.equal(displayName("invoice\u202Etxt.exe"), "invoice<U+202E>txt.exe");
  assert.equal(displayName("a\u2066b\u2069\u200F"), "a<U+2066>b<U+2069><U+200F>");
  assert.equal(displayName("<img src=x onerror=alert(1)>"), "<img src=x onerror=alert(1)>");
  assert.equal(displayName("עברית"), "עברית");
});

test("archives by extension", () => {
  for (const n of ["a.zip", "a.TAR", "a.tar.gz", "b.tgz", "c.bz2", "d.tbz2", "e.tbz", "f.xz", "g.txz"]) assert.ok(isArchiveName(n), n);
  for (const n of ["zip", "a.7z", "a.rar", "a.gzip"]) assert.ok(!isArchiveName(n), n);
});

test("long folders: only the rows in view and a margin are drawn", () => {
  assert.deepEqual(rowWindow(0, 260, 26, 10000, 10), { first: 0, last: 20 });
  assert.deepEqual(rowWindow(26 * 5000, 260, 26, 10000, 10), { first: 4990, last: 5020 });
  assert.deepEqual(rowWindow(26 * 9990, 260, 26, 10000, 10), { first: 9980, last: 9999 });
  assert.deepEqual(rowWindow(0, 260, 26, 0), { first: 0, last: -1 });
  // a hidden tree (no height yet) still draws a first screenful
  assert.ok(rowWindow(0, 0, 26, 10000, 0).last >= 30);
  assert.equal(scrollToShow(3, 0, 260, 26), null);
  assert.equal(scrollToShow(20, 0, 260, 26), 26 * 21 - 260);
  assert.equal(scrollToShow(2, 26 * 10, 260, 26), 52);
});

test("context menu: entries by what was clicked, the place, the send target and the services installed", () => {
  const all = () => true;
  const none = () => false;
  const local = { remote: false, sftp: false };
  const sftp = { remote: true, sftp: true };
  const ftp = { remote: true, sftp: false };
  const toLocal = { local: true };
  const file = f("/p/notes.txt");
  const zip = f("/p/site.zip");
  const folder = d("/p/src");
  const tail = ["info", "copyPath", "rename", "remove"];
  const cases = [
    ["a local file", file, { ...local, target: null, offers: all }, [["openInApp", "openWith"], ["newFile", "newDir"], tail]],
    ["a local archive", zip, { ...local, target: toLocal, offers: all },
      [["openInApp", "openWith", "extractHere"], ["send"], ["newFile", "newDir"], tail]],
    // on the server, and into the local folder the send entry targets
    ["an SFTP archive", zip, { ...sftp, target: toLocal, offers: all },
      [["openInApp", "openWith", "extractOnServer", "extractToTarget"], ["send"], ["newFile", "newDir"], tail]],
    ["an FTP archive: no extraction on the server", zip, { ...ftp, target: toLocal, offers: all },
      [["openInApp", "openWith", "extractToTarget"], ["send"], ["newFile", "newDir"], tail]],
    ["a remote archive sent to another server", zip, { ...sftp, target: { local: false }, offers: all },
      [["openInApp", "openWith", "extractOnServer"], ["send"], ["newFile", "newDir"], tail]],
    ["a folder", folder, { ...local, target: toLocal, offers: all }, [["enter", "folderActions"], ["send"], ["newFile", "newDir"], tail]],
    ["the space below the rows", null, { ...sftp, target: toLocal, offers: all }, [["newFile", "newDir"]]],
    ["one of several selected", file, { ...local, several: true, target: toLocal, offers: all }, [["sendSelected", "copySelectedPaths", "removeSelected"]]],
    // no services: entries that need one are left out, empty groups too
    ["a file without services", zip, { ...sftp, target: toLocal, offers: none }, [["newFile", "newDir"], ["rename", "remove"]]],
    ["several without services", folder, { ...local, several: true, target: toLocal, offers: none }, [["removeSelected"]]],
    ["only the copy service", file, { ...local, target: toLocal, offers: (s) => s === "copyItems" },
      [["send"], ["newFile", "newDir"], ["rename", "remove"]]],
  ];
  for (const [what, entry, ctx, want] of cases) assert.deepEqual(menuPlan(entry, ctx), want, what);
});

test("keys of a focused tree: Ctrl on Linux, ⌘ on macOS; Backspace alone never deletes", () => {
  const file = f("/p/notes.txt");
  const folder = d("/p/src");
  const key = (k, mods = {}) => ({ key: k, shiftKey: false, ctrlKey: false, metaKey: false, ...mods });
  const ctrl = { ctrlKey: true };
  const cmd = { metaKey: true };
  // [what, event, mac, current entry, expanded, command]
  const cases = [
    ["Ctrl+Down opens a file", key("ArrowDown", ctrl), false, file, false, "open"],
    ["Ctrl+Down enters a folder", key("ArrowDown", ctrl), false, folder, false, "enter"],
    ["Ctrl+Down without a current entry is taken", key("ArrowDown", ctrl), false, null, false, "none"],
    ["⌘+Down on macOS", key("ArrowDown", cmd), true, folder, false, "enter"],
    ["⌘ is no primary key on Linux", key("ArrowDown", cmd), false, folder, false, "step"],
    ["Ctrl+Up: the parent folder", key("ArrowUp", ctrl), false, null, false, "parent"],
    ["Down steps", key("ArrowDown"), false, null, false, "step"],
    ["Shift+Up extends", key("ArrowUp", { shiftKey: true }), false, file, false, "extend"],
    ["Ctrl+A marks all", key("a", ctrl), false, null, false, "markAll"],
    ["Ctrl+Shift+A too", key("A", { ctrlKey: true, shiftKey: true }), false, null, false, "markAll"],
    ["A alone is left to the page", key("a"), false, file, false, null],
    ["Right opens a folder", key("ArrowRight"), false, folder, false, "expand"],
    ["Right on an open folder is taken", key("ArrowRight"), false, folder, true, "none"],
    ["Right on a file is left alone", key("ArrowRight"), false, file, false, null],
    ["Left closes an open folder", key("ArrowLeft"), false, folder, true, "collapse"],
    ["Left on a closed folder is taken", key("ArrowLeft"), false, folder, false, "none"],
    ["Enter renames", key("Enter"), false, file, false, "rename"],
    ["F2 renames", key("F2"), false, folder, false, "rename"],
    ["Enter without a current entry", key("Enter"), false, null, false, null],
    ["Delete", key("Delete"), false, file, false, "remove"],
    ["⌘+Backspace on macOS", key("Backspace", cmd), true, file, false, "remove"],
    ["Backspace alone", key("Backspace"), true, file, false, null],
    ["Ctrl+Backspace on Linux", key("Backspace", ctrl), false, file, false, null],
    ["Space opens a file", key(" "), false, file, false, "open"],
    ["Space on a folder", key(" "), false, folder, false, null],
  ];
  for (const [what, ev, mac, cur, open, want] of cases) assert.equal(treeKey(ev, mac, cur, open), want, what);
});
