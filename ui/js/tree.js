// The file tree: one folder of one place (local disk or a server) through its
// File backend, expandable, with selection, renaming, creation, deletion,
// moves by drag and the context menu.
//
// FileTree holds the state and the listings; each other concern is a file of
// its methods, joined to its prototype below:
//   treedraw.js    drawing the rows in view, marks
//   treeedit.js    name fields (new entries, renaming)
//   treeselect.js  selection, mouse and keys
//   treefiles.js   creating, renaming, deleting, moving on the backend
//   treedrag.js    drags between trees
//   treemenu.js    the context menu and the parents menu
//
// Long folders: the tree keeps the whole display order (`items`) but draws only
// the rows in view plus a margin, inside a sizer as tall as every row, so a
// folder of ten thousand entries costs the page a few dozen elements.
//
// Names from disks and servers always go in as text, never as markup.
import { translate } from "./i18n.js";
import { showStatus } from "./frame.js";
import { dirname } from "./api.js";
import { dirtyMarks, foldersToReload, isSameOrBelow, shortPath, trimSlash } from "./treelogic.js";
import { trees } from "./treeservices.js";
import { TreeDrawing } from "./treedraw.js";
import { TreeEditing } from "./treeedit.js";
import { TreeSelection } from "./treeselect.js";
import { TreeFiles } from "./treefiles.js";
import { TreeDragging } from "./treedrag.js";
import { TreeMenu } from "./treemenu.js";
import { el } from "./dom.js";

export { treeServices, setTreeServices } from "./treeservices.js";

const LOADING_DELAY_MS = 150;

export class FileTree {
  // Every tree of the page, by element, so that a drag reaches any of them.
  static all = trees;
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
    this.outsidePress = (ev) => this.onOutsidePress(ev);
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
    return this.backend?.remote ? `${this.backend.label} · ${path}` : this.homeShort(path);
  }

  // A local path as shown: the home folder written "~".
  homeShort(path) {
    return shortPath(path, FileTree.home);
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

  // Leaves the page-wide table (trees of a closed tab).
  dispose() {
    FileTree.all.delete(this.el);
    document.removeEventListener("mousedown", this.outsidePress, true);
    this.resizeObserver?.disconnect();
    clearTimeout(this.renameTimer);
    clearTimeout(this.busyTimer);
  }
}

// Each concern's methods join the class; a name defined twice is a mistake.
for (const part of [TreeDrawing, TreeEditing, TreeSelection, TreeFiles, TreeDragging, TreeMenu]) {
  for (const [name, desc] of Object.entries(Object.getOwnPropertyDescriptors(part.prototype))) {
    if (name === "constructor") continue;
    if (Object.hasOwn(FileTree.prototype, name)) throw new Error(`FileTree.${name} defined twice`);
    Object.defineProperty(FileTree.prototype, name, desc);
  }
}
