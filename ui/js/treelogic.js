// The file tree's decisions that need no page: display order, selection
// ranges, path relations, which folders a change reloads, the visible window
// of a long list. Paths use "/" only, local and remote alike.
import { dirname, joinPath } from "./api.js";

export { dirname, joinPath };

// A folder path without its trailing "/" (the root "/" stays itself).
export function trimSlash(path) {
  let p = path;
  while (p.length > 1 && p.endsWith("/")) p = p.slice(0, -1);
  return p;
}

// True when `path` lies strictly below `folder`.
export function isBelow(path, folder) {
  const f = trimSlash(folder);
  return path.startsWith(f === "/" ? "/" : `${f}/`) && trimSlash(path) !== f;
}

export const isSameOrBelow = (path, folder) => trimSlash(path) === trimSlash(folder) || isBelow(path, folder);

// The folder that a new entry goes into: the entry itself for a folder, its
// folder for a file, the root without an entry.
export function createTarget(root, entry) {
  if (!entry) return root;
  return entry.is_dir ? entry.path : dirname(entry.path);
}

// The rows of the tree in display order. `children` maps a folder to its
// listing (already sorted by the native side); `expanded` and `loading` are
// sets of folders; `pending` is the edit in progress. Items:
//   {kind: "entry", entry, depth}, {kind: "field", depth, entry?} (a name being
//   typed: a new entry when `entry` is missing), {kind: "loading", depth}.
export function flatten(root, children, expanded, loading, pending) {
  const items = [];
  const walk = (folder, depth) => {
    if (pending && pending.kind !== "rename" && pending.dir === folder) items.push({ kind: "field", depth, pendingKind: pending.kind });
    const list = children.get(folder);
    if (!list) {
      if (loading.has(folder)) items.push({ kind: "loading", depth });
      return;
    }
    for (const entry of list) {
      if (pending?.kind === "rename" && pending.path === entry.path) items.push({ kind: "field", depth, entry });
      else items.push({ kind: "entry", entry, depth });
      if (entry.is_dir && expanded.has(entry.path)) walk(entry.path, depth + 1);
    }
  };
  if (root) walk(root, 0);
  return items;
}

// Marked paths for a Shift range from the anchor (or the path itself) to the
// path, over the visible paths in display order. Null when the path is not visible.
export function rangeMarks(visiblePaths, anchor, path, marked, add) {
  const to = visiblePaths.indexOf(path);
  if (to < 0) return null;
  let from = anchor == null ? -1 : visiblePaths.indexOf(anchor);
  if (from < 0) from = to;
  const out = add ? new Set(marked) : new Set();
  const [lo, hi] = from <= to ? [from, to] : [to, from];
  for (let i = lo; i <= hi; i++) out.add(visiblePaths[i]);
  return out;
}

// Ctrl-click: toggles the path's mark. Answers the new marks and the new
// current entry: the path when it is now marked; else, when the current one
// was unmarked, the most recently marked of the remaining paths (Sets keep
// insertion order), or nothing.
export function toggleMark(marked, current, path) {
  const out = new Set(marked);
  if (out.has(path)) {
    out.delete(path);
    let cur = current;
    if (cur === path || (cur != null && !out.has(cur))) cur = out.size ? [...out].at(-1) : null;
    return { marked: out, current: cur };
  }
  out.add(path);
  return { marked: out, current: path };
}

// The selected entries: the marked visible entries in display order, less
// those lying inside another marked folder (they travel with it).
export function selectedOf(visibleEntries, marked) {
  const picked = visibleEntries.filter((e) => marked.has(e.path));
  const dirs = picked.filter((e) => e.is_dir).map((e) => e.path);
  return picked.filter((e) => !dirs.some((d) => d !== e.path && isBelow(e.path, d)));
}

// Arrow keys: the next current index among n rows, from `index` (-1 for none).
export function stepIndex(index, delta, n) {
  if (n === 0) return -1;
  if (index < 0) return 0;
  return Math.max(0, Math.min(n - 1, index + delta));
}

// The folders to list again after the watcher named these paths. A path that
// is itself a loaded folder reloads that folder (its own entries changed) and
// also its parent, which is where a removed or renamed folder disappears; any
// other path reloads its parent when loaded. Parents come before their
// subfolders, so a subfolder that vanished can be dropped instead of listed.
export function foldersToReload(paths, loaded) {
  const has = (p) => loaded.has(p);
  const out = new Set();
  for (const raw of paths) {
    if (typeof raw !== "string" || raw === "") continue;
    const p = trimSlash(raw);
    if (has(p)) out.add(p);
    if (p !== "/") {
      const parent = dirname(p);
      if (has(parent)) out.add(parent);
    }
  }
  return [...out].sort((a, b) => depthOf(a) - depthOf(b) || (a < b ? -1 : a > b ? 1 : 0));
}

const depthOf = (p) => (p === "/" ? 0 : p.split("/").length - 1);

// The expanded set after `oldPath` moved to `newPath`: paths at or below the
// old one follow it.
export function remapMoved(paths, oldPath, newPath) {
  const out = new Set();
  for (const p of paths) {
    if (p === oldPath) out.add(newPath);
    else if (p.startsWith(`${oldPath}/`)) out.add(newPath + p.slice(oldPath.length));
    else out.add(p);
  }
  return out;
}

// A drop onto `dir` of the same place is refused when the folder is one of the
// dragged items or lies inside one of them.
export function dropRefused(dir, items) {
  return items.some((it) => isSameOrBelow(dir, it.path));
}

// Items that a move into `folder` would really move (not already there).
export const itemsToMove = (items, folder) => items.filter((it) => trimSlash(dirname(it.path)) !== trimSlash(folder));

// The ancestors of a root, nearest first, for the parents menu.
export function ancestorsOf(root) {
  const out = [];
  let cur = root;
  while (cur !== "/" && cur.includes("/")) {
    const at = cur.lastIndexOf("/");
    cur = at <= 0 ? "/" : cur.slice(0, at);
    out.push(cur);
  }
  return out;
}

// The root's parent for Ctrl+Up, or null at the top.
export function parentOfRoot(root) {
  if (root === "/" || !root.includes("/")) return null;
  return dirname(trimSlash(root));
}

// A local path with the home folder written as "~".
export function shortPath(path, home) {
  const h = home ? trimSlash(home) : "";
  if (!h || h === "/") return path;
  if (path === h) return "~";
  if (path.startsWith(`${h}/`)) return `~${path.slice(h.length)}`;
  return path;
}

// The folders from the root down to the path's folder, for `reveal`; null
// when the path is not below the root.
export function revealChain(root, path) {
  const r = trimSlash(root);
  const prefix = r === "/" ? "/" : `${r}/`;
  if (!path.startsWith(prefix) || path === prefix) return null;
  const chain = [r];
  const parts = path.slice(prefix.length).split("/").filter(Boolean);
  let cur = r;
  for (const part of parts.slice(0, -1)) {
    cur = joinPath(cur, part);
    chain.push(cur);
  }
  return chain;
}

// Rows carrying a dirty mark: `dirty` for the unsaved paths themselves,
// `dirtyIn` for every folder above one.
export function dirtyMarks(dirtyPaths) {
  const dirtyIn = new Set();
  for (const p of dirtyPaths) {
    let cur = p;
    while (cur.includes("/") && cur !== "/") {
      cur = dirname(cur);
      if (dirtyIn.has(cur)) break;
      dirtyIn.add(cur);
    }
  }
  return { dirty: new Set(dirtyPaths), dirtyIn };
}

// Where the name's selection ends in a name field: before the last "." (the
// whole name without a dot, or when the dot is the first character).
export function nameSelectionEnd(name) {
  const at = name.lastIndexOf(".");
  return at > 0 ? at : name.length;
}

// The name a field commits, or null when nothing should happen.
export function committedName(text, initial) {
  const t = text.trim();
  return t !== "" && t !== initial ? t : null;
}

// Names from outside are shown as typed: invisible direction controls would
// reorder what follows them on screen, so they are shown as visible codes.
const BIDI = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;
export function displayName(name) {
  return name.replace(BIDI, (c) => `<U+${c.codePointAt(0).toString(16).toUpperCase().padStart(4, "0")}>`);
}

const ARCHIVE_EXT = new Set(["zip", "tar", "gz", "tgz", "bz2", "tbz2", "tbz", "xz", "txz"]);
export function isArchiveName(name) {
  const at = name.lastIndexOf(".");
  return at >= 0 && ARCHIVE_EXT.has(name.slice(at + 1).toLowerCase());
}

// The range of rows to draw for a scroll position: whole rows in view plus an
// overscan on each side, clamped to [0, n).
export function rowWindow(scrollTop, viewHeight, rowHeight, n, overscan = 10) {
  if (n === 0) return { first: 0, last: -1 };
  const h = viewHeight > 0 ? viewHeight : rowHeight * 40;
  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - overscan);
  const last = Math.min(n - 1, Math.ceil((scrollTop + h) / rowHeight) + overscan);
  return { first, last };
}

// The scroll position that brings row `index` into view, or null when it is
// already wholly visible.
export function scrollToShow(index, scrollTop, viewHeight, rowHeight) {
  const top = index * rowHeight;
  if (top < scrollTop) return top;
  if (top + rowHeight > scrollTop + viewHeight) return top + rowHeight - viewHeight;
  return null;
}

// Hit test for a drag: the pointer is at the window's edge (1 pixel at the
// left and top, 2 at the right and bottom).
export function atWindowEdge(x, y, width, height) {
  return x <= 1 || y <= 1 || x >= width - 2 || y >= height - 2;
}

// The context menu's groups of commands for `entry` (null: the space below the
// rows). `several`: the entry is one of several selected entries, and the menu
// acts on all of them. `remote`, `sftp`: the tree's place. `target`: where a
// send goes ({local}), or null. `offers(name)`: whether that tree service is
// installed; an entry whose service is missing is left out.
export function menuPlan(entry, { several, remote, sftp, target, offers }) {
  const send = target && offers("copyItems");
  if (entry && several) {
    return [[send && "sendSelected", offers("copyPaths") && "copySelectedPaths", "removeSelected"].filter(Boolean)];
  }
  const groups = [];
  if (entry && !entry.is_dir) {
    const g = [offers("openInApp") && "openInApp", offers("openWithMenu") && "openWith"];
    if (offers("extractArchive") && isArchiveName(entry.name)) {
      g.push(!remote && "extractHere", sftp && "extractOnServer", remote && target?.local && "extractToTarget");
    }
    groups.push(g.filter(Boolean));
  }
  if (entry?.is_dir) groups.push(["enter", "folderActions"]);
  if (entry && send) groups.push(["send"]);
  groups.push(["newFile", "newDir"]);
  if (entry) groups.push([offers("showInfo") && "info", offers("copyPaths") && "copyPath", "rename", "remove"].filter(Boolean));
  return groups.filter((g) => g.length);
}

// The command of a key pressed in a focused tree, or null for a key the tree
// leaves alone; "none" takes the key and does nothing. `ev`: {key, shiftKey,
// ctrlKey, metaKey}; `mac`: ⌘ is the primary modifier, and ⌘+Backspace
// deletes; `cur`: the current entry or null; `open`: it is an expanded folder.
export function treeKey(ev, mac, cur, open) {
  const prim = mac ? ev.metaKey : ev.ctrlKey;
  const k = ev.key;
  if (prim && k === "ArrowDown") return !cur ? "none" : cur.is_dir ? "enter" : "open";
  if (prim && k === "ArrowUp") return "parent";
  if (k === "ArrowDown" || k === "ArrowUp") return ev.shiftKey ? "extend" : "step";
  if (prim && (k === "a" || k === "A")) return "markAll";
  if (k === "ArrowRight" && cur?.is_dir) return open ? "none" : "expand";
  if (k === "ArrowLeft" && cur?.is_dir) return open ? "collapse" : "none";
  if ((k === "Enter" || k === "F2") && cur) return "rename";
  if (k === "Delete" || (mac && ev.metaKey && k === "Backspace")) return "remove";
  if (k === " " && cur && !cur.is_dir) return "open";
  return null;
}
