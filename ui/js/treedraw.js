// The file tree's drawing: the display order laid out in rows, of which only
// those in view are in the page (inside a sizer as tall as every row), and the
// marks of selection and unsaved files painted on them.
// Methods of FileTree, installed on its prototype by tree.js.
import { translate } from "./i18n.js";
import { displayName, dirtyMarks, flatten, nameSelectionEnd, rowWindow, scrollToShow } from "./treelogic.js";
import { treeServices } from "./treeservices.js";
import { el } from "./dom.js";

export const ROW_HEIGHT = 26;
// The indent of a row at `depth` below the root.
export const rowPadding = (depth) => `${8 + 16 * depth}px`;

const SVG = "http://www.w3.org/2000/svg";
export function folderIcon() {
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("class", "folder-icon");
  svg.setAttribute("width", "14");
  svg.setAttribute("height", "14");
  svg.setAttribute("viewBox", "0 0 14 14");
  svg.setAttribute("aria-hidden", "true");
  const path = document.createElementNS(SVG, "path");
  path.setAttribute("d", "M1.5 3.5a1 1 0 0 1 1-1h3l1.2 1.4h4.8a1 1 0 0 1 1 1v5.6a1 1 0 0 1-1 1h-9a1 1 0 0 1-1-1z");
  path.setAttribute("fill", "none");
  path.setAttribute("stroke", "currentColor");
  path.setAttribute("stroke-width", "1.2");
  svg.append(path);
  return svg;
}

export class TreeDrawing {
  // The display order again, after listings, expansions or an edit changed.
  render() {
    this.items = flatten(this.root, this.children, this.expanded, this.busy ? this.loading : new Set(), this.pending);
    this.lookup = null;
    this.fieldAt = this.pending ? this.items.findIndex((it) => it.kind === "field") : -1;
    if (this.pending && this.fieldAt < 0) {
      // the entry being renamed, or the folder of a new one, is gone
      this.pending = null;
      this.field = null;
    }
    const rootErr = this.failed.get(this.root);
    this.unreadable.classList.toggle("hidden", rootErr === undefined);
    this.unreadable.textContent = rootErr === undefined ? "" : translate("Lecture impossible : {}", rootErr);
    this.sizer.style.height = `${this.items.length * ROW_HEIGHT}px`;
    if (!this.pending && this.field) this.field = null;
    this.drawn.n = -1;
    this.draw();
  }

  queueDraw() {
    if (this.scrollQueued) return;
    this.scrollQueued = true;
    requestAnimationFrame(() => {
      this.scrollQueued = false;
      this.draw();
    });
  }

  // Draws the rows in view; unchanged ranges are left alone unless forced.
  draw(force = false) {
    const n = this.items.length;
    let { first, last } = rowWindow(this.el.scrollTop, this.el.clientHeight, ROW_HEIGHT, n);
    const fieldAt = this.fieldAt;
    if (fieldAt >= 0) {
      first = Math.min(first, fieldAt);
      last = Math.max(last, fieldAt);
    }
    if (!force && this.drawn.n === n && this.drawn.first === first && this.drawn.last === last) return;
    this.drawn = { first, last, n };
    const hadFocus = this.field && document.activeElement === this.field.input;
    // Rows of entries already drawn are updated in place, not replaced: a
    // listing that arrives between a press and its release (the watcher
    // reloading a busy folder) must not swallow the click.
    const old = new Map();
    for (const row of this.win.children) if (row.dataset.path !== undefined) old.set(row.dataset.path, row);
    const rows = [];
    for (let i = first; i <= last; i++) {
      const it = this.items[i];
      const reuse = it.kind === "entry" ? old.get(it.entry.path) : undefined;
      rows.push(reuse && reuse.classList.contains("dir") === it.entry.is_dir ? this.updateRow(reuse, it) : this.makeRow(it));
    }
    this.win.style.transform = `translateY(${first * ROW_HEIGHT}px)`;
    this.redrawing = true;
    rows.forEach((row, i) => {
      const at = this.win.children[i];
      if (at !== row) this.win.insertBefore(row, at ?? null);
    });
    while (this.win.children.length > rows.length) this.win.lastElementChild.remove();
    this.redrawing = false;
    if (this.field?.fresh) {
      this.field.fresh = false;
      const { input } = this.field;
      input.focus();
      input.setSelectionRange(0, nameSelectionEnd(input.value));
    } else if (hadFocus && this.field.input.isConnected) {
      this.field.input.focus();
    }
  }

  // Marks only: selection and dirty state changed, not the rows' order.
  paint() {
    for (const row of this.win.children) {
      const p = row.dataset.path;
      if (p === undefined) continue;
      this.markRow(row, p);
    }
  }

  markRow(row, path) {
    row.classList.toggle("selected", this.marked.has(path));
    row.classList.toggle("current", this.selected === path);
    row.setAttribute("aria-selected", this.marked.has(path) ? "true" : "false");
    row.classList.toggle("dirty", this.marks.dirty.has(path));
    row.classList.toggle("dirty-in", this.marks.dirtyIn.has(path));
  }

  makeRow(item) {
    if (item.kind === "field") return this.fieldRow(item);
    const row = el("div", "row");
    row.style.paddingLeft = rowPadding(item.depth);
    if (item.kind === "loading") {
      row.classList.add("loading-row", "dim");
      row.append(el("span", "chev"), el("span", "spinner"), el("span", "name", translate("Chargement…")));
      return row;
    }
    const e = item.entry;
    row.setAttribute("role", "treeitem");
    row.dataset.path = e.path;
    if (e.is_dir) row.classList.add("dir");
    row.title = e.name;
    row.append(el("span", "chev"), e.is_dir ? folderIcon() : treeServices.fileBadge(e.name), el("span", "name", displayName(e.name)));
    return this.updateRow(row, item);
  }

  // What may change for the same path between two draws: depth, chevron, marks.
  updateRow(row, item) {
    const e = item.entry;
    const pad = rowPadding(item.depth);
    if (row.style.paddingLeft !== pad) row.style.paddingLeft = pad;
    if (e.is_dir) {
      const chev = row.firstElementChild;
      const open = this.expanded.has(e.path);
      row.setAttribute("aria-expanded", open ? "true" : "false");
      const spin = this.busy && this.loading.has(e.path);
      if (spin && !chev.firstElementChild) chev.replaceChildren(el("span", "spinner"));
      else if (!spin && chev.textContent !== (open ? "▾" : "▸")) chev.textContent = open ? "▾" : "▸";
    }
    this.markRow(row, e.path);
    return row;
  }

  setDirty(paths) {
    this.dirty = new Set(paths);
    this.marks = dirtyMarks(this.dirty);
    this.paint();
  }

  scrollIntoView(index) {
    if (index < 0) return;
    const top = scrollToShow(index, this.el.scrollTop, this.el.clientHeight || ROW_HEIGHT, ROW_HEIGHT);
    if (top !== null) this.el.scrollTop = top;
    this.draw();
  }
}
