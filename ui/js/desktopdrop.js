// Files dropped from other programs. The shell reports drags from outside as
// `depot-fichiers` events {type: enter | over | drop | leave, x, y (page
// pixels), paths}; only the newest one acts. Over a tree they are copied into
// the folder under the pointer, elsewhere folders get a workspace and files a tab.
import { listen, localBackend } from "./api.js";
import { kindOrFile } from "./openpaths.js";
import { FileTree, treeServices } from "./tree.js";
import { newWorkspace, openInWorkspace, state } from "./workspaces.js";
import { lastName } from "./wslogic.js";

let dropSeq = 0;
let dropMark = null;
function unmarkDrop() {
  dropMark?.classList.remove("drop-target");
  dropMark = null;
}

function dropTarget(x, y) {
  const at = document.elementFromPoint(x, y);
  if (!at) return null;
  for (const tree of FileTree.all.values()) {
    if (tree.shown() && tree.el.contains(at)) {
      const d = tree.dropDir(at);
      return { tree, dir: d.dir, mark: d.row ?? tree.el };
    }
  }
  return null;
}

export async function onDrop(payload) {
  const seq = ++dropSeq;
  const { type, x, y } = payload ?? {};
  if (type === "leave") {
    unmarkDrop();
    return;
  }
  if (!Number.isFinite(x) || !Number.isFinite(y)) return;
  const target = dropTarget(x, y);
  if (type === "enter" || type === "over") {
    if (target?.mark !== dropMark) {
      unmarkDrop();
      dropMark = target?.mark ?? null;
      dropMark?.classList.add("drop-target");
    }
    return;
  }
  if (type !== "drop") return;
  unmarkDrop();
  const paths = (Array.isArray(payload.paths) ? payload.paths : []).filter((p) => typeof p === "string" && p);
  const items = [];
  for (const path of paths) items.push({ path, is_dir: (await kindOrFile(path)) === "dir" });
  if (seq !== dropSeq) return;
  if (target) {
    treeServices.copyItems?.(localBackend, items, target.tree.backend, target.dir);
    return;
  }
  for (const it of items) {
    if (it.is_dir) await newWorkspace(lastName(it.path), it.path);
    else await openInWorkspace(state.current, localBackend, it.path);
  }
}

// Files from other programs arrive through the shell's events: the view's own
// file drop is refused, so it never opens a file in place of the page.
export function installDesktopDrop() {
  listen("depot-fichiers", (e) => onDrop(e?.payload));
  const fromOutside = (e) => {
    const types = [...(e.dataTransfer?.types ?? [])];
    return types.includes("Files") || types.includes("text/uri-list");
  };
  for (const type of ["dragenter", "dragover", "drop"]) {
    document.addEventListener(type, (e) => {
      if (!fromOutside(e)) return;
      e.preventDefault();
      if (type !== "drop") e.dataTransfer.dropEffect = "copy";
    });
  }
}
