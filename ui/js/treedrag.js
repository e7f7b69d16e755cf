// The file tree's drags inside the window: a ghost follows the pointer over
// every tree of the page; a drop moves the items (copies them with Alt or onto
// another place), Escape cancels, and leaving the window hands the drag out.
// Methods of FileTree, installed on its prototype by tree.js.
import { translate } from "./i18n.js";
import { basename, dirname } from "./api.js";
import { atWindowEdge, displayName, dropRefused, trimSlash } from "./treelogic.js";
import { treeServices, trees } from "./treeservices.js";
import { el } from "./dom.js";

const HOVER_EXPAND_MS = 700;
const DRAG_THRESHOLD = 6;

export class TreeDragging {
  // After a press on `entry`: a move past a few pixels drags the marked
  // entries, or the entry alone when it is not marked.
  dragFrom(press, entry) {
    const x0 = press.clientX;
    const y0 = press.clientY;
    const move = (m) => {
      if (Math.abs(m.clientX - x0) + Math.abs(m.clientY - y0) < DRAG_THRESHOLD) return;
      stop();
      const items = this.marked.has(entry.path) ? this.selectedItems() : [{ path: entry.path, is_dir: entry.is_dir }];
      if (items.length) this.dragInside(items, m);
    };
    const stop = () => {
      document.removeEventListener("mousemove", move, true);
      document.removeEventListener("mouseup", stop, true);
    };
    document.addEventListener("mousemove", move, true);
    document.addEventListener("mouseup", stop, true);
  }

  // The folder a drop at `target` means.
  dropDir(target) {
    const row = this.rowOf(target);
    const entry = this.entryOf(row);
    if (entry?.is_dir) return { dir: entry.path, row };
    if (entry) return { dir: dirname(entry.path), row: null };
    return { dir: this.root, row: null };
  }

  dragInside(items, startEvent) {
    const source = this;
    this.dragged = true;
    const ghost = el("div", "drag-ghost", items.length === 1 ? displayName(basename(items[0].path)) : translate("{} éléments", items.length));
    document.body.append(ghost);
    document.body.classList.add("dragging");
    let target = null; // {tree, dir, mark}
    let hoverDir = null;
    let hoverTimer = null;
    let ended = false;

    const placeGhost = (e) => {
      ghost.style.left = `${e.clientX + 12}px`;
      ghost.style.top = `${e.clientY + 8}px`;
    };
    const unmark = () => {
      target?.mark?.classList.remove("drop-target");
      target = null;
    };
    const findTarget = (e) => {
      const at = document.elementFromPoint(e.clientX, e.clientY);
      if (!at) return null;
      for (const tree of trees.values()) {
        if (!tree.shown()) continue;
        if (tree.rootEl?.contains(at)) {
          if (tree.root === "/") return null;
          return { tree, dir: dirname(trimSlash(tree.root)), mark: tree.rootEl, row: null };
        }
        if (tree.el.contains(at)) {
          const d = tree.dropDir(at);
          return { tree, dir: d.dir, mark: d.row ?? tree.el, row: d.row };
        }
      }
      return null;
    };
    const onMove = (e) => {
      placeGhost(e);
      if (atWindowEdge(e.clientX, e.clientY, window.innerWidth, window.innerHeight)) return finish(null, true);
      let t = findTarget(e);
      if (t && t.tree.backend.id === source.backend.id && dropRefused(t.dir, items)) t = null;
      if (t?.mark !== target?.mark || t?.dir !== target?.dir) {
        unmark();
        target = t;
        target?.mark?.classList.add("drop-target");
      }
      ghost.classList.toggle("copy", !!target && (e.altKey || target.tree.backend.id !== source.backend.id));
      // hovering a collapsed folder opens it after a while
      const rowDir = t?.row ? t.dir : null;
      if (rowDir !== hoverDir) {
        clearTimeout(hoverTimer);
        hoverDir = rowDir;
        if (rowDir && !t.tree.expanded.has(rowDir)) {
          const tree = t.tree;
          hoverTimer = setTimeout(() => tree.expand(rowDir), HOVER_EXPAND_MS);
        }
      }
    };
    const onUp = (e) => {
      e.preventDefault();
      const t = target;
      finish(t ? { t, copy: e.altKey || t.tree.backend.id !== source.backend.id } : null, false);
    };
    const onKey = (e) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      finish(null, false);
    };
    const onLeave = (e) => {
      if (!e.relatedTarget) finish(null, true);
    };
    const finish = (drop, out) => {
      if (ended) return;
      ended = true;
      clearTimeout(hoverTimer);
      unmark();
      ghost.remove();
      document.body.classList.remove("dragging");
      document.removeEventListener("mousemove", onMove, true);
      document.removeEventListener("mouseup", onUp, true);
      document.removeEventListener("keydown", onKey, true);
      document.documentElement.removeEventListener("mouseleave", onLeave);
      // the click that ends the drag must still see the flag
      setTimeout(() => { this.dragged = false; }, 0);
      if (out) treeServices.dragOut?.(source.backend, items);
      if (!drop) return;
      const { t, copy } = drop;
      if (copy) treeServices.copyItems?.(source.backend, items, t.tree.backend, t.dir);
      else t.tree.moveHere(source, items, t.dir);
    };
    document.addEventListener("mousemove", onMove, true);
    document.addEventListener("mouseup", onUp, true);
    document.addEventListener("keydown", onKey, true);
    document.documentElement.addEventListener("mouseleave", onLeave);
    onMove(startEvent);
  }
}
