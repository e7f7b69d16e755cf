// The file tree: one folder of one place (local disk or a server) through its
// File backend, expandable, with selection, renaming, creation, deletion,
// moves by drag and the context menu.
//
// Long folders: the tree keeps the whole display order (`items`) but draws only
// the rows in view plus a margin, inside a sizer as tall as every row, so a
// folder of ten thousand entries costs the page a few dozen elements.
//
// Names from disks and servers always go in as text, never as markup.
import { translate } from "./i18n.js";
import { showStatus, confirmDialog } from "./frame.js";
import { basename, dirname, joinPath } from "./api.js";
import { menuPosition } from "./splitgeom.js";
import {
  ancestorsOf, atWindowEdge, committedName, createTarget, dirtyMarks, displayName, dropRefused,
  flatten, foldersToReload, isArchiveName, isSameOrBelow, itemsToMove, nameSelectionEnd,
  parentOfRoot, rangeMarks, remapMoved, revealChain, rowWindow, scrollToShow, selectedOf, shortPath,
  stepIndex, toggleMark, trimSlash,
} from "./treelogic.js";
import { el } from "./dom.js";

export const IS_MAC = /Mac/.test(globalThis.navigator?.platform ?? "");
export const primaryKey = (e) => (IS_MAC ? e.metaKey : e.ctrlKey);

export const ROW_HEIGHT = 26;
const LOADING_DELAY_MS = 150;
const SLOW_CLICK_MS = 600;
const HOVER_EXPAND_MS = 700;
const DRAG_THRESHOLD = 6;

// Services other areas of the interface plug into every tree of the page.
// Each one is optional: a menu entry whose service is missing is not offered.
//   fileBadge (name) → Element         the file-type badge of a row
//   openInApp (backend, path)          "Ouvrir": the system's default application
//   openWithMenu (backend, path) → Promise<[{label, action}]>   "Ouvrir avec" submenu
//   showInfo (backend, path)           "Informations"
//   copyPaths (paths)                  "Copier le chemin" / "Copier les {} chemins"
//   extractArchive (backend, path, localFolder | null)   archive entries
//   copyItems (srcBackend, items, dstBackend, dstFolder) copies (drops with Alt or
//                                      across places, send / download entries)
//   dragOut (backend, items)           a drag that leaves the window
// Install them with `setTreeServices({...})`; later calls replace single members.
export const treeServices = {
  fileBadge: defaultBadge,
  openInApp: null,
  openWithMenu: null,
  showInfo: null,
  copyPaths: defaultCopyPaths,
  extractArchive: null,
  copyItems: null,
  dragOut: null,
};

export function setTreeServices(services) {
  for (const [k, v] of Object.entries(services ?? {})) {
    if (!(k in treeServices)) throw new Error(`unknown tree service ${k}`);
    treeServices[k] = v;
  }
}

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
export const FOLDER_ICON = folderIcon;

function defaultBadge(name) {
  const at = name.lastIndexOf(".");
  const ext = at > 0 ? name.slice(at + 1, at + 5).toUpperCase() : "";
  const b = el("span", "badge", ext);
  if (ext) b.dataset.ext = ext.toLowerCase();
  return b;
}

async function defaultCopyPaths(paths) {
  const text = paths.join("\n");
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    const ta = el("textarea");
    ta.value = text;
    document.body.append(ta);
    ta.select();
    document.execCommand("copy");
    ta.remove();
  }
  showStatus(paths.length === 1 ? translate("Chemin copié") : translate("{} chemins copiés", paths.length));
}

let parentsMenu = null; // the one open parents menu of the page
const parentsEscape = (ev) => {
  if (ev.key === "Escape") closeParentsMenu();
};
function closeParentsMenu() {
  parentsMenu?.remove();
  parentsMenu = null;
  document.removeEventListener("keydown", parentsEscape, true);
}

export class FileTree {
  // Every tree of the page, by element, so that a drag reaches any of them.
  static all = new Map();
  // The home folder, written "~" in local root labels.
  static home = "";

  constructor(element, ctx, rootLabel, hooks, backend) {
    this.el = element;
    this.ctx = ctx;
    this.rootEl = rootLabel;
    this.events = hooks ?? {};
    this.backend = backend;
    this.root = "";
    this.children = new Map();
    this.failed = new Map();
    this.expanded = new Set();
    this.loading = new Set();
    this.selected = null;
    this.marked = new Set();
    this.anchor = null;
    this.pending = null;
    this.items = [];
    this.lookup = null; // lazily built indexes over `items`
    this.fieldAt = -1;
    this.dirty = new Set();
    this.marks = dirtyMarks([]);
    this.renameTimer = null;
    this.wasCurrent = false;
    this.dragged = false;
    this.busy = false;
    this.busyTimer = null;
    this.field = null; // {input, row, done} while a name is typed
    this.drawn = { first: 0, last: -1, n: -1 };
    this.scrollQueued = false;
    this.submenu = null;
    this.submenuOpening = false;
    this.redrawing = false;
    this.removing = false;

    this.el.classList.add("tree");
    this.el.setAttribute("role", "tree");
    if (!this.el.hasAttribute("tabindex")) this.el.tabIndex = 0;
    this.sizer = el("div", "tree-sizer");
    this.win = el("div", "tree-rows");
    this.sizer.append(this.win);
    this.unreadable = el("div", "tree-unreadable dim small hidden");
    this.el.replaceChildren(this.sizer, this.unreadable);

    FileTree.all.set(this.el, this);
    this.install();
  }

  // ---------- listeners

  install() {
    const e = this.el;
    e.addEventListener("keydown", (ev) => this.onKey(ev));
    e.addEventListener("dblclick", (ev) => this.onDoubleClick(ev));
    e.addEventListener("mousedown", (ev) => this.onMouseDown(ev));
    e.addEventListener("click", (ev) => this.onClick(ev));
    e.addEventListener("contextmenu", (ev) => this.onContextMenu(ev));
    e.addEventListener("scroll", () => this.queueDraw(), { passive: true });
    if (typeof ResizeObserver !== "undefined") {
      this.resizeObserver = new ResizeObserver(() => this.queueDraw());
      this.resizeObserver.observe(e);
    }
    this.rootEl?.addEventListener("mousedown", (ev) => {
      if (ev.button !== 0) return;
      ev.preventDefault();
      this.openParentsMenu();
    });
    this.outsidePress = (ev) => {
      const t = ev.target instanceof Node ? ev.target : null;
      if (this.ctx && !this.ctx.classList.contains("hidden") && !this.ctx.contains(t) && !this.submenu?.contains(t)) this.hideMenu();
      if (parentsMenu && !parentsMenu.contains(t) && !this.rootEl?.contains(t)) closeParentsMenu();
    };
    document.addEventListener("mousedown", this.outsidePress, true);
  }

  rowOf(target) {
    const row = target instanceof Element ? target.closest(".row") : null;
    return row && this.win.contains(row) ? row : null;
  }
  entryOf(row) {
    return row ? this.byPath.get(row.dataset.path) ?? null : null;
  }

  // Indexes over the display order, built on first use after a render: a
  // render of a long folder stays a single pass.
  indexes() {
    if (this.lookup) return this.lookup;
    const visible = [];
    const byPath = new Map();
    const indexOf = new Map();
    this.items.forEach((it, i) => {
      const e = it.entry;
      if (!e) return;
      byPath.set(e.path, e);
      indexOf.set(e.path, i);
      if (it.kind === "entry") visible.push(e);
    });
    this.lookup = { visible, byPath, indexOf };
    return this.lookup;
  }
  // the entries shown, in display order
  get visible() { return this.indexes().visible; }
  get byPath() { return this.indexes().byPath; }
  get indexOf() { return this.indexes().indexOf; }

  // ---------- root

  async setRoot(path, backend = this.backend) {
    this.backend = backend;
    this.root = path;
    this.children = new Map();
    this.failed = new Map();
    this.expanded = new Set([path]);
    this.pending = null;
    this.clearSelection();
    this.showRootLabel();
    this.el.scrollTop = 0;
    await this.load(path);
    this.render();
  }

  async enter(folder) {
    this.root = folder;
    this.expanded.add(folder);
    this.pending = null;
    this.clearSelection();
    this.showRootLabel();
    this.el.scrollTop = 0;
    if (!this.children.has(folder)) await this.load(folder);
    this.render();
    this.el.focus();
  }

  showRootLabel() {
    if (!this.rootEl) return;
    this.rootEl.textContent = this.rootText();
    this.rootEl.title = translate("Revenir à un dossier parent");
  }

  rootText(path = this.root) {
    return this.backend?.remote ? `${this.backend.label} · ${path}` : shortPath(path, FileTree.home);
  }

  openParentsMenu() {
    if (!this.shown()) return;
    closeParentsMenu();
    const menu = el("div", "menu parents-menu");
    menu.setAttribute("role", "menu");
    const self = el("button", "", displayName(this.rootText()));
    self.type = "button";
    self.disabled = true;
    menu.append(self);
    const ups = ancestorsOf(this.root);
    if (ups.length) menu.append(el("div", "menu-sep"));
    else menu.append(el("div", "menu-label", translate("Déjà à la racine")));
    for (const up of ups) {
      const b = el("button");
      b.type = "button";
      b.setAttribute("role", "menuitem");
      const name = up === "/" ? "/" : basename(up);
      b.append(folderIcon(), el("span", "", displayName(name)), el("span", "dim small", displayName(this.backend?.remote ? up : shortPath(up, FileTree.home))));
      b.addEventListener("click", () => {
        closeParentsMenu();
        this.enter(up);
      });
      menu.append(b);
    }
    const r = this.rootEl.getBoundingClientRect();
    menu.style.left = `${r.left}px`;
    menu.style.top = `${r.bottom + 4}px`;
    document.body.append(menu);
    parentsMenu = menu;
    document.addEventListener("keydown", parentsEscape, true);
  }

  shown() {
    return !!this.root && this.el.isConnected && !this.el.closest(".hidden") && this.el.getClientRects().length > 0;
  }

  // ---------- listings

  async load(folder) {
    this.loading.add(folder);
    clearTimeout(this.busyTimer);
    this.busyTimer = setTimeout(() => {
      if (!this.loading.size) return;
      this.busy = true;
      this.el.classList.add("busy");
      this.render();
    }, LOADING_DELAY_MS);
    try {
      const list = await this.backend.list(folder);
      this.children.set(folder, Array.isArray(list) ? list : []);
      this.failed.delete(folder);
    } catch (err) {
      showStatus(translate("Lecture impossible : {}", String(err)), true);
      this.children.set(folder, []);
      this.failed.set(folder, String(err));
    } finally {
      this.loading.delete(folder);
      if (!this.loading.size) {
        clearTimeout(this.busyTimer);
        this.busy = false;
        this.el.classList.remove("busy");
      }
    }
  }

  async refresh(folder) {
    await this.load(folder);
    this.render();
  }

  async refreshAll() {
    for (const folder of [...this.children.keys()]) await this.load(folder);
    this.render();
  }

  dirChanged(folder) {
    const f = trimSlash(folder);
    if (this.children.has(f)) return this.refresh(f);
    return Promise.resolve();
  }

  externalChange(path) {
    return this.dirChanged(dirname(trimSlash(path)));
  }

  // Paths named by the folder watcher: reload what they touch, parents first;
  // a loaded subfolder that its fresh parent no longer lists is forgotten.
  async changed(paths) {
    const folders = foldersToReload(paths, new Set(this.children.keys()));
    if (!folders.length) return;
    for (const f of folders) {
      if (!this.children.has(f)) continue;
      const parent = dirname(f);
      if (f !== this.root && this.children.has(parent) && folders.includes(parent) &&
          !this.children.get(parent).some((e) => e.path === f && e.is_dir)) {
        this.dropCached(f);
        continue;
      }
      await this.load(f);
    }
    this.render();
  }

  dropCached(folder) {
    for (const k of [...this.children.keys()]) if (isSameOrBelow(k, folder)) { this.children.delete(k); this.failed.delete(k); }
    for (const k of [...this.expanded]) if (k !== this.root && isSameOrBelow(k, folder)) this.expanded.delete(k);
  }

  loadedDirs() {
    return [...this.children.keys()];
  }

  // ---------- drawing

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
    row.style.paddingLeft = `${8 + 16 * item.depth}px`;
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
    const pad = `${8 + 16 * item.depth}px`;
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

  // ---------- name fields

  fieldRow(item) {
    if (this.field && this.field.pending === this.pending) {
      this.field.row.style.paddingLeft = `${8 + 16 * item.depth}px`;
      return this.field.row;
    }
    const isDir = item.entry ? item.entry.is_dir : item.pendingKind === "dir";
    const initial = item.entry ? item.entry.name : "";
    const row = el("div", "row field-row");
    row.style.paddingLeft = `${8 + 16 * item.depth}px`;
    const input = el("input", "name-field");
    input.type = "text";
    input.value = initial;
    input.spellcheck = false;
    input.setAttribute("autocomplete", "off");
    input.setAttribute("aria-label", translate(isDir ? "Nom du dossier" : "Nom du fichier"));
    row.append(el("span", "chev"), isDir ? folderIcon() : treeServices.fileBadge(initial), input);
    const field = { pending: this.pending, input, row, done: false, fresh: true };
    this.field = field;
    const finish = (accept) => {
      if (field.done) return;
      field.done = true;
      const pending = field.pending;
      const name = accept ? committedName(input.value, initial) : null;
      if (this.pending === pending) this.pending = null;
      this.field = null;
      this.el.focus();
      if (name === null) return this.render();
      if (pending.kind === "rename") return this.rename(pending.path, name);
      return this.create(pending.kind, pending.dir, name);
    };
    input.addEventListener("keydown", (ev) => {
      ev.stopPropagation();
      if (ev.key === "Enter") {
        ev.preventDefault();
        finish(true);
      } else if (ev.key === "Escape") {
        ev.preventDefault();
        finish(false);
      }
    });
    input.addEventListener("blur", () => {
      if (this.redrawing || !input.isConnected) return;
      finish(true);
    });
    for (const t of ["mousedown", "click", "dblclick", "contextmenu"]) input.addEventListener(t, (ev) => ev.stopPropagation());
    return row;
  }

  async startCreate(kind, entry = this.currentEntry()) {
    this.cancelSlowRename();
    if (!this.root) return;
    const dir = createTarget(this.root, entry);
    if (dir !== this.root && !this.expanded.has(dir)) {
      this.expanded.add(dir);
      if (!this.children.has(dir)) await this.load(dir);
    }
    this.pending = { kind, dir };
    this.field = null;
    this.render();
    this.scrollIntoView(this.fieldAt);
  }

  startRename(entry = this.currentEntry()) {
    if (!entry) return;
    this.pending = { kind: "rename", path: entry.path };
    this.field = null;
    this.render();
    this.scrollIntoView(this.fieldAt);
  }

  async create(kind, dir, name) {
    const path = joinPath(dir, name);
    try {
      if (kind === "dir") await this.backend.createDir(path);
      else await this.backend.createFile(path);
    } catch (err) {
      showStatus(translate("Création impossible : {}", String(err)), true);
      this.render();
      return;
    }
    this.select(path);
    await this.refresh(dir);
    this.reveal(path);
    if (kind !== "dir") this.events.open?.(this.backend, path);
  }

  async rename(oldPath, newName) {
    const folder = dirname(oldPath);
    const newPath = joinPath(folder, newName);
    try {
      await this.backend.rename(oldPath, newPath);
    } catch (err) {
      showStatus(translate("Renommage impossible : {}", String(err)), true);
      this.render();
      return;
    }
    this.forgetMoved(oldPath, newPath);
    this.select(newPath);
    this.events.renamed?.(this.backend, oldPath, newPath);
    await this.refresh(folder);
  }

  forgetMoved(oldPath, newPath) {
    this.expanded = remapMoved(this.expanded, oldPath, newPath);
    for (const k of [...this.children.keys()]) if (isSameOrBelow(k, oldPath)) { this.children.delete(k); this.failed.delete(k); }
  }

  // ---------- selection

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

  // ---------- activation

  async activate(entry) {
    this.select(entry.path);
    if (!entry.is_dir) {
      this.events.open?.(this.backend, entry.path);
      return;
    }
    if (this.expanded.has(entry.path)) {
      this.expanded.delete(entry.path);
      this.render();
      return;
    }
    await this.expand(entry.path);
  }

  async expand(path) {
    this.expanded.add(path);
    if (!this.children.has(path)) await this.load(path);
    this.render();
  }

  collapse(path) {
    this.expanded.delete(path);
    this.render();
  }

  // ---------- mouse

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
    const x0 = ev.clientX;
    const y0 = ev.clientY;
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

  onContextMenu(ev) {
    ev.preventDefault();
    const row = this.rowOf(ev.target);
    const entry = this.entryOf(row);
    if (entry) {
      if (!this.marked.has(entry.path)) this.select(entry.path);
    } else {
      if (ev.target.closest?.(".field-row")) return;
      this.select(null);
    }
    this.showMenu(ev.clientX, ev.clientY, entry);
  }

  // ---------- keyboard

  onKey(ev) {
    if (ev.target !== this.el) return;
    this.cancelSlowRename();
    const prim = primaryKey(ev);
    const cur = this.currentEntry();
    let handled = true;
    if (prim && ev.key === "ArrowDown") {
      if (cur?.is_dir) this.enter(cur.path);
      else if (cur) this.events.open?.(this.backend, cur.path);
    } else if (prim && ev.key === "ArrowUp") {
      const up = parentOfRoot(this.root);
      if (up) this.enter(up);
    } else if (ev.key === "ArrowDown" || ev.key === "ArrowUp") {
      const paths = this.visible.map((e) => e.path);
      const i = stepIndex(this.selected ? paths.indexOf(this.selected) : -1, ev.key === "ArrowDown" ? 1 : -1, paths.length);
      if (i >= 0) {
        if (ev.shiftKey) this.selectRange(paths[i], false);
        else this.select(paths[i]);
        this.scrollIntoView(this.indexOf.get(paths[i]));
      }
    } else if (prim && (ev.key === "a" || ev.key === "A")) {
      this.marked = new Set(this.visible.map((e) => e.path));
      this.anchor = this.visible[0]?.path ?? null;
      this.paint();
    } else if (ev.key === "ArrowRight" && cur?.is_dir) {
      if (!this.expanded.has(cur.path)) this.expand(cur.path);
    } else if (ev.key === "ArrowLeft" && cur?.is_dir) {
      if (this.expanded.has(cur.path)) this.collapse(cur.path);
    } else if ((ev.key === "Enter" || ev.key === "F2") && cur) {
      this.startRename(cur);
    } else if (ev.key === "Delete" || (IS_MAC && ev.metaKey && ev.key === "Backspace")) {
      this.remove();
    } else if (ev.key === " " && cur && !cur.is_dir) {
      this.events.open?.(this.backend, cur.path);
    } else {
      handled = false;
    }
    if (handled) ev.preventDefault();
  }

  // ---------- deleting

  // One deletion at a time: a repeated Delete key must not ask twice.
  async remove(entries = this.selectedEntries()) {
    this.cancelSlowRename();
    if (!entries.length || this.removing) return;
    this.removing = true;
    try {
      await this.removeNow(entries);
    } finally {
      this.removing = false;
    }
  }

  async removeNow(entries) {
    const backend = this.backend;
    const remote = backend.remote;
    if (remote) {
      const one = entries.length === 1 ? entries[0] : null;
      const msg = !one
        ? translate("Supprimer définitivement {} éléments et tout leur contenu sur {} ?", entries.length, backend.label)
        : one.is_dir
          ? translate("Supprimer définitivement le dossier « {} » et tout son contenu sur {} ?", one.name ?? basename(one.path), backend.label)
          : translate("Supprimer définitivement « {} » sur {} ?", one.name ?? basename(one.path), backend.label);
      if (!(await confirmDialog(msg, translate("Supprimer"), true))) return;
    }
    const folders = new Set();
    let failed = false;
    for (const e of entries) {
      try {
        await backend.remove(e.path);
      } catch (err) {
        showStatus(translate("Suppression impossible : {}", String(err)), true);
        failed = true;
        break;
      }
      this.events.deleted?.(backend, e.path);
      folders.add(dirname(e.path));
      this.dropCached(e.path);
    }
    if (!failed) {
      const name = entries[0].name ?? basename(entries[0].path);
      if (entries.length === 1) showStatus(remote ? translate("« {} » supprimé du serveur", name) : translate("« {} » mis à la corbeille", name));
      else showStatus(remote ? translate("{} éléments supprimés du serveur", entries.length) : translate("{} éléments mis à la corbeille", entries.length));
    }
    this.clearSelection();
    for (const f of folders) if (this.children.has(f)) await this.load(f);
    this.render();
  }

  // ---------- moving

  // Moves items of `source` (a tree on the same place) into `folder` here.
  async moveHere(source, items, folder) {
    const todo = itemsToMove(items, folder);
    if (!todo.length) return;
    let present;
    try {
      present = await this.backend.list(folder);
    } catch (err) {
      showStatus(translate("Déplacement impossible : {}", String(err)), true);
      return;
    }
    const names = new Set(present.map((e) => e.name));
    const clash = todo.find((it) => names.has(basename(it.path)));
    if (clash) {
      showStatus(translate("« {} » existe déjà dans ce dossier : déplacement annulé.", basename(clash.path)), true);
      return;
    }
    const touched = new Set();
    const moved = [];
    for (const it of todo) {
      const to = joinPath(folder, basename(it.path));
      try {
        await this.backend.rename(it.path, to);
      } catch (err) {
        showStatus(translate("Déplacement impossible : {}", String(err)), true);
        break;
      }
      touched.add(dirname(it.path));
      this.forgetMoved(it.path, to);
      if (source && source !== this) source.forgetMoved(it.path, to);
      this.events.renamed?.(this.backend, it.path, to);
      moved.push(to);
    }
    if (!moved.length) return;
    showStatus(moved.length === 1 ? translate("Déplacé dans {}", folder) : translate("{} éléments déplacés dans {}", moved.length, folder));
    touched.add(folder);
    for (const tree of new Set([this, source ?? this])) {
      for (const f of touched) if (tree.children.has(f)) await tree.load(f);
      tree.render();
    }
    this.marked = new Set(moved);
    this.selected = moved.at(-1);
    this.anchor = this.selected;
    this.paint();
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
      for (const tree of FileTree.all.values()) {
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

  // ---------- context menu

  menuEntries(entry) {
    const S = treeServices;
    const b = this.backend;
    const groups = [];
    const target = this.events.transferTarget?.(this) ?? null;
    const sel = this.selectedEntries();
    if (entry && this.marked.has(entry.path) && sel.length > 1) {
      const items = sel.map((e) => ({ path: e.path, is_dir: e.is_dir }));
      const g = [];
      if (target && S.copyItems) g.push({ label: target.label, action: () => S.copyItems(b, items, target.backend, target.dir) });
      if (S.copyPaths) g.push({ label: translate("Copier les {} chemins", sel.length), action: () => S.copyPaths(sel.map((e) => e.path)) });
      g.push({
        label: b.remote ? translate("Supprimer {} éléments…", sel.length) : translate("Mettre {} éléments à la corbeille", sel.length),
        danger: true, action: () => this.remove(sel),
      });
      groups.push(g);
      return groups;
    }
    if (entry && !entry.is_dir) {
      const g = [];
      if (S.openInApp) g.push({ label: translate("Ouvrir"), action: () => S.openInApp(b, entry.path) });
      if (S.openWithMenu) g.push({ label: translate("Ouvrir avec"), submenu: () => S.openWithMenu(b, entry.path) });
      if (S.extractArchive && isArchiveName(entry.name)) {
        if (!b.remote) g.push({ label: translate("Décompresser ici"), action: () => S.extractArchive(b, entry.path, null) });
        if (b.id.startsWith("sftp:")) g.push({ label: translate("Décompresser sur le serveur"), action: () => S.extractArchive(b, entry.path, null) });
        if (b.remote && target && !target.backend.remote) {
          g.push({ label: translate("Décompresser dans ← {}", shortPath(target.dir, FileTree.home)), action: () => S.extractArchive(b, entry.path, target.dir) });
        }
      }
      if (g.length) groups.push(g);
    }
    if (entry?.is_dir) {
      const g = [{ label: translate("Entrer dans le dossier"), action: () => this.enter(entry.path) }];
      for (const a of this.events.folderActions?.(this, entry.path) ?? []) g.push(a);
      groups.push(g);
    }
    if (entry && target && S.copyItems) {
      groups.push([{ label: target.label, action: () => S.copyItems(b, [{ path: entry.path, is_dir: entry.is_dir }], target.backend, target.dir) }]);
    }
    groups.push([
      { label: translate("Nouveau fichier"), action: () => this.startCreate("file", entry) },
      { label: translate("Nouveau dossier"), action: () => this.startCreate("dir", entry) },
    ]);
    if (entry) {
      const g = [];
      if (S.showInfo) g.push({ label: translate("Informations"), action: () => S.showInfo(b, entry.path) });
      if (S.copyPaths) g.push({ label: translate("Copier le chemin"), action: () => S.copyPaths([entry.path]) });
      g.push({ label: translate("Renommer"), action: () => this.startRename(entry) });
      g.push({ label: b.remote ? translate("Supprimer…") : translate("Mettre à la corbeille"), danger: true, action: () => this.remove([entry]) });
      groups.push(g);
    }
    return groups;
  }

  showMenu(x, y, entry) {
    this.cancelSlowRename();
    const ctx = this.ctx;
    if (!ctx) return;
    this.closeSubmenu();
    ctx.replaceChildren();
    this.menuGroups(ctx, this.menuEntries(entry), true);
    ctx.classList.remove("hidden");
    ctx.style.left = "0px";
    ctx.style.top = "0px";
    const r = ctx.getBoundingClientRect();
    const pos = menuPosition(x, y, r.width, r.height, window.innerWidth, window.innerHeight);
    ctx.style.left = `${pos.left}px`;
    ctx.style.top = `${pos.top}px`;
  }

  menuGroups(menu, groups, top) {
    groups.filter((g) => g.length).forEach((g, gi) => {
      if (gi > 0) menu.append(el("div", "menu-sep"));
      for (const entry of g) {
        const btn = el("button", entry.danger ? "danger" : "");
        btn.type = "button";
        btn.setAttribute("role", "menuitem");
        btn.append(el("span", "", entry.label));
        if (entry.submenu) btn.append(el("span", "kbd", "›"));
        if (entry.disabled) btn.disabled = true;
        if (top) {
          btn.addEventListener("mouseenter", () => (entry.submenu ? this.openSubmenu(btn, entry) : this.closeSubmenu()));
        }
        btn.addEventListener("click", () => {
          if (entry.submenu) {
            this.openSubmenu(btn, entry);
            return;
          }
          this.hideMenu();
          entry.action?.();
        });
        menu.append(btn);
      }
    });
  }

  async openSubmenu(btn, entry) {
    if (this.submenu?.dataset.for === entry.label || this.submenuOpening) return;
    this.closeSubmenu();
    this.submenuOpening = true;
    let list = [];
    try {
      list = (await entry.submenu()) ?? [];
    } catch (err) {
      showStatus(String(err), true);
    } finally {
      this.submenuOpening = false;
    }
    if (this.ctx.classList.contains("hidden") || !btn.isConnected) return;
    const sub = el("div", "menu submenu");
    sub.setAttribute("role", "menu");
    sub.dataset.for = entry.label;
    this.menuGroups(sub, [list], false);
    // inside the context menu's element, so a press in it counts as inside the menu
    this.ctx.append(sub);
    const r = btn.getBoundingClientRect();
    const s = sub.getBoundingClientRect();
    const pos = menuPosition(r.right + 2, r.top, s.width, s.height, window.innerWidth, window.innerHeight);
    sub.style.left = `${pos.left}px`;
    sub.style.top = `${pos.top}px`;
    this.submenu = sub;
  }

  closeSubmenu() {
    this.submenu?.remove();
    this.submenu = null;
  }

  hideMenu() {
    this.closeSubmenu();
    this.ctx?.classList.add("hidden");
  }

  // Leaves the page-wide table (trees of a closed tab).
  dispose() {
    FileTree.all.delete(this.el);
    document.removeEventListener("mousedown", this.outsidePress, true);
    this.resizeObserver?.disconnect();
    clearTimeout(this.renameTimer);
    clearTimeout(this.busyTimer);
  }
}
