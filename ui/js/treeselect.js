// The file tree's selection, mouse and keys: the current entry, the marked
// ones (Ctrl and Shift clicks, arrows), opening, the slow click that renames,
// and the keyboard commands of a focused tree.
// Methods of FileTree, installed on its prototype by tree.js.
import { parentOfRoot, rangeMarks, revealChain, selectedOf, stepIndex, toggleMark, treeKey } from "./treelogic.js";

export const IS_MAC = /Mac/.test(globalThis.navigator?.platform ?? "");
export const primaryKey = (e) => (IS_MAC ? e.metaKey : e.ctrlKey);

const SLOW_CLICK_MS = 600;

export class TreeSelection {
  currentEntry() {
    return this.selected ? this.byPath.get(this.selected) ?? null : null;
  }

  clearSelection() {
    this.selected = null;
    this.marked = new Set();
    this.anchor = null;
  }

  select(path) {
    if (path == null) this.clearSelection();
    else {
      this.selected = path;
      this.marked = new Set([path]);
      this.anchor = path;
    }
    this.paint();
  }

  selectRange(path, add) {
    const marks = rangeMarks(this.visible.map((e) => e.path), this.anchor, path, this.marked, add);
    if (!marks) return;
    this.marked = marks;
    this.selected = path;
    if (this.anchor == null) this.anchor = path;
    this.paint();
  }

  selectedEntries() {
    return selectedOf(this.visible, this.marked);
  }

  selectedItems() {
    return this.selectedEntries().map((e) => ({ path: e.path, is_dir: e.is_dir }));
  }

  // Opens the folders down to `path` and makes it the selected, visible row.
  async reveal(path) {
    const chain = revealChain(this.root, path);
    if (!chain) return;
    for (const f of chain) {
      this.expanded.add(f);
      if (!this.children.has(f)) await this.load(f);
    }
    this.render();
    this.select(path);
    this.scrollIntoView(this.indexOf.get(path) ?? -1);
  }

  // A slow-click rename waits 600 ms; anything the user does meanwhile wins.
  cancelSlowRename() {
    clearTimeout(this.renameTimer);
    this.renameTimer = null;
  }

  onMouseDown(ev) {
    const row = this.rowOf(ev.target);
    this.cancelSlowRename();
    if (!row) return;
    const entry = this.entryOf(row);
    if (!entry) return;
    this.wasCurrent = this.marked.size === 1 && this.marked.has(entry.path) && this.selected === entry.path && !this.pending;
    if (ev.button !== 0) return;
    // A press on a row starts no text selection: a drag would otherwise
    // select rows, headers and tab titles across the window.
    ev.preventDefault();
    this.dragFrom(ev, entry);
  }

  onClick(ev) {
    if (this.dragged || ev.detail > 1) return;
    const row = this.rowOf(ev.target);
    const entry = this.entryOf(row);
    if (!entry) return;
    this.el.focus({ preventScroll: true });
    if (ev.shiftKey) {
      this.selectRange(entry.path, primaryKey(ev));
      return;
    }
    if (primaryKey(ev)) {
      const r = toggleMark(this.marked, this.selected, entry.path);
      this.marked = r.marked;
      this.selected = r.current;
      this.anchor = entry.path;
      this.paint();
      return;
    }
    if (entry.is_dir) {
      this.activate(entry);
      return;
    }
    if (this.wasCurrent) {
      this.renameTimer = setTimeout(() => {
        this.renameTimer = null;
        if (this.marked.size === 1 && this.marked.has(entry.path) && this.el.isConnected) this.startRename(entry);
      }, SLOW_CLICK_MS);
    } else {
      this.select(entry.path);
    }
  }

  onDoubleClick(ev) {
    this.cancelSlowRename();
    const row = this.rowOf(ev.target);
    const entry = this.entryOf(row);
    if (!entry || ev.target.closest?.(".chev")) return;
    if (entry.is_dir) this.enter(entry.path);
    else {
      this.select(entry.path);
      this.events.open?.(this.backend, entry.path);
    }
  }

  onKey(ev) {
    if (ev.target !== this.el) return;
    this.cancelSlowRename();
    const cur = this.currentEntry();
    const command = treeKey(ev, IS_MAC, cur, !!cur && this.expanded.has(cur.path));
    if (!command) return;
    const commands = {
      enter: () => this.enter(cur.path),
      open: () => this.events.open?.(this.backend, cur.path),
      parent: () => {
        const up = parentOfRoot(this.root);
        if (up) this.enter(up);
      },
      step: () => this.moveCurrent(ev.key === "ArrowDown" ? 1 : -1, false),
      extend: () => this.moveCurrent(ev.key === "ArrowDown" ? 1 : -1, true),
      markAll: () => {
        this.marked = new Set(this.visible.map((e) => e.path));
        this.anchor = this.visible[0]?.path ?? null;
        this.paint();
      },
      expand: () => this.expand(cur.path),
      collapse: () => this.collapse(cur.path),
      rename: () => this.startRename(cur),
      remove: () => this.remove(),
    };
    commands[command]?.();
    ev.preventDefault();
  }

  // Arrows: the next or previous row becomes current, or the range reaches it.
  moveCurrent(delta, extend) {
    const paths = this.visible.map((e) => e.path);
    const i = stepIndex(this.selected ? paths.indexOf(this.selected) : -1, delta, paths.length);
    if (i < 0) return;
    if (extend) this.selectRange(paths[i], false);
    else this.select(paths[i]);
    this.scrollIntoView(this.indexOf.get(paths[i]));
  }
}
