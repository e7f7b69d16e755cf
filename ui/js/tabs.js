// Tabs, tab groups and the split layout of a workspace.
import { translate } from "./i18n.js";
import { showStatus } from "./frame.js";
import { copyPaths } from "./fileinfo.js";
import {
  arrowState, arrowStep, clampRatio, dropZone, groupNode, groupsOf, menuPosition, moveWithin,
  ratioAt, removeGroup, replaceGroup, splitNode,
} from "./splitgeom.js";
import { el } from "./dom.js";

export const TAB_MIME = "application/x-kel-onglet";
let nextTabId = 1;
let dragState = null; // {tab, from} while a tab is dragged

const dirtyChanged = () => window.dispatchEvent(new Event("kel-dirty"));

export class Tab {
  constructor(remote = false) {
    this.id = nextTabId++;
    this.host = null;
    this.content = el("div", "tab-content hidden");
    this.header = el("div", "tab");
    this.header.draggable = true;
    this.header.dataset.tab = String(this.id);
    this.dot = el("span", `dot ${remote ? "remote" : "local"}`);
    this.labelEl = el("span", "label");
    this.closeBtn = el("button", "close", "×");
    this.closeBtn.type = "button";
    this.closeBtn.title = translate("Fermer");
    this.closeBtn.setAttribute("aria-label", translate("Fermer"));
    this.header.append(this.dot, this.labelEl, this.closeBtn);

    this.header.addEventListener("mousedown", (e) => {
      if (e.button === 0 && !this.closeBtn.contains(e.target)) this.host?.activate(this);
    });
    this.header.addEventListener("click", (e) => {
      if (!this.closeBtn.contains(e.target)) this.takeFocus();
    });
    this.header.addEventListener("auxclick", (e) => {
      if (e.button === 1) {
        e.preventDefault();
        this.host?.requestClose(this);
      }
    });
    this.closeBtn.addEventListener("click", (e) => {
      e.stopPropagation();
      this.host?.requestClose(this);
    });
    this.header.addEventListener("contextmenu", (e) => {
      e.preventDefault();
      this.host?.contextMenu(this, e);
    });
    this.header.addEventListener("dragstart", (e) => {
      e.dataTransfer.setData(TAB_MIME, String(this.id));
      e.dataTransfer.effectAllowed = "move";
      this.host?.dragStart(this);
    });
  }

  setTitle(label, tooltip = label) {
    this.labelEl.textContent = label;
    this.header.title = tooltip;
  }
  setDirtyMark(dirty) {
    if (this.header.classList.contains("dirty") === !!dirty) return;
    this.header.classList.toggle("dirty", !!dirty);
    dirtyChanged();
  }
  dirty() { return false; }
  shown() {}
  takeFocus() {}
  resized() {}
  tools() { return null; }
  status() { return { where: null, lang: "", enc: "", pos: "" }; }
  canPrint() { return false; }
  print() { return Promise.resolve(); }
  confirmClose() { return Promise.resolve(true); }
  dispose() {}
}

export class TabGroup {
  constructor(layout) {
    this.layout = layout;
    this.tabs = [];
    this.active = null;
    this.el = el("div", "group");
    this.bar = el("div", "tabs group-bar");
    this.prev = el("button", "ib arrow prev hidden", "‹");
    this.list = el("div", "tablist");
    this.next = el("button", "ib arrow next hidden", "›");
    this.plus = el("button", "ib plus", "+");
    this.plus.title = translate("Nouveau terminal");
    this.plus.setAttribute("aria-label", translate("Nouveau terminal"));
    this.toolsSlot = el("div", "tools-slot");
    for (const b of [this.prev, this.next, this.plus]) b.type = "button";
    this.bar.append(this.prev, this.list, this.next, this.plus, el("span", "spacer"), this.toolsSlot);
    this.body = el("div", "group-body");
    this.empty = el("div", "empty");
    this.empty.append(el("div", "", translate("Aucun onglet.")),
      el("div", "dim", translate("Un fichier à gauche, ou « + » pour un terminal.")));
    this.zone = el("div", "drop-zone hidden");
    this.body.append(this.empty, this.zone);
    this.el.append(this.bar, this.body);
    this.wire();
  }

  wire() {
    // Focus follows any press or focus inside the group.
    this.el.addEventListener("mousedown", () => this.layout.focus(this), true);
    this.el.addEventListener("focusin", () => this.layout.focus(this));
    this.plus.addEventListener("click", () => {
      this.layout.focus(this);
      this.layout.hooks.plusMenu?.(this, this.plus);
    });
    for (const [btn, sign] of [[this.prev, -1], [this.next, 1]]) {
      btn.addEventListener("mousedown", (e) => e.preventDefault());
      btn.addEventListener("click", () =>
        this.list.scrollBy({ left: sign * arrowStep(this.list.clientWidth), behavior: "smooth" }));
      btn.addEventListener("dragover", (e) => {
        if (!dragState) return;
        e.preventDefault();
        this.list.scrollLeft += sign * 12;
      });
    }
    this.list.addEventListener("wheel", (e) => {
      const s = arrowState(this.list.scrollLeft, this.list.scrollWidth, this.list.clientWidth);
      if (!s.overflow || Math.abs(e.deltaY) <= Math.abs(e.deltaX)) return;
      e.preventDefault();
      this.list.scrollLeft += e.deltaY;
    }, { passive: false });
    this.list.addEventListener("scroll", () => this.updateArrows());
    if (typeof ResizeObserver !== "undefined") {
      const ro = new ResizeObserver(() => this.updateArrows());
      ro.observe(this.list);
      ro.observe(this.bar);
    }
    if (typeof MutationObserver !== "undefined")
      new MutationObserver(() => this.updateArrows()).observe(this.list, { childList: true });

    // Dropping on the bar: before the header under the pointer, else last.
    this.bar.addEventListener("dragover", (e) => {
      if (!dragState) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = "move";
    });
    this.bar.addEventListener("drop", (e) => {
      if (!dragState) return;
      e.preventDefault();
      const header = e.target.closest?.(".tab");
      let index;
      if (header) index = this.tabs.findIndex((t) => t.header === header);
      const { tab, from } = dragState;
      this.layout.move(tab, from, this, index === -1 ? undefined : index);
      endDrag();
    });
    // Dropping on the body: centre, right or bottom zone.
    this.body.addEventListener("dragover", (e) => {
      if (!dragState) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = "move";
      this.showZone(this.zoneAt(e));
    });
    this.body.addEventListener("dragleave", (e) => {
      if (!this.body.contains(e.relatedTarget)) this.hideZone();
    });
    this.body.addEventListener("drop", (e) => {
      if (!dragState) return;
      e.preventDefault();
      const zone = this.zoneAt(e);
      const { tab, from } = dragState;
      endDrag();
      if (zone === "center") this.layout.move(tab, from, this);
      else this.layout.split(this, zone === "right" ? "row" : "col", tab, from);
    });
  }

  zoneAt(e) {
    const r = this.body.getBoundingClientRect();
    return dropZone((e.clientX - r.left) / (r.width || 1), (e.clientY - r.top) / (r.height || 1));
  }
  showZone(zone) {
    this.zone.className = `drop-zone zone-${zone}`;
  }
  hideZone() {
    this.zone.className = "drop-zone hidden";
  }

  updateArrows() {
    const s = arrowState(this.list.scrollLeft, this.list.scrollWidth, this.list.clientWidth);
    this.prev.classList.toggle("hidden", !s.overflow);
    this.next.classList.toggle("hidden", !s.overflow);
    this.prev.disabled = s.prevDisabled;
    this.next.disabled = s.nextDisabled;
  }

  activate(tab) {
    this.show(tab);
    this.layout.focus(this);
  }
  requestClose(tab) { return this.close(tab); }
  contextMenu(tab, event) { this.layout.tabMenu(tab, this, event); }
  dragStart(tab) { dragState = { tab, from: this }; }
  statusChanged(tab) {
    if (tab === this.active && this.layout.active === this) this.layout.hooks.status?.(tab);
  }

  add(tab, index = this.tabs.length, activate = true) {
    tab.host = this;
    const at = Math.min(Math.max(0, index), this.tabs.length);
    const before = this.tabs[at]?.header ?? null;
    this.tabs.splice(at, 0, tab);
    this.list.insertBefore(tab.header, before);
    tab.content.classList.add("hidden");
    this.body.appendChild(tab.content);
    if (activate || !this.active) this.show(tab);
    else this.refreshChrome();
  }

  show(tab) {
    this.active = tab;
    for (const t of this.tabs) {
      const on = t === tab;
      t.header.classList.toggle("active", on);
      t.content.classList.toggle("hidden", !on);
    }
    tab.header.scrollIntoView?.({ block: "nearest", inline: "nearest" });
    this.refreshChrome();
    tab.shown();
    if (this.layout.active === this) this.layout.hooks.status?.(tab);
  }

  refreshChrome() {
    this.toolsSlot.replaceChildren();
    const tools = this.active?.tools();
    if (tools) this.toolsSlot.appendChild(tools);
    this.empty.classList.toggle("hidden", this.tabs.length > 0);
  }

  detach(tab) {
    const index = this.tabs.indexOf(tab);
    if (index < 0) return;
    this.tabs.splice(index, 1);
    tab.header.remove();
    tab.content.remove();
    tab.host = null;
    if (this.active === tab) {
      this.active = null;
      const next = this.tabs[index] ?? this.tabs[index - 1];
      if (next) this.show(next);
      else this.refreshChrome();
    }
  }

  async close(tab) {
    if (!(await tab.confirmClose())) return false;
    this.detach(tab);
    tab.dispose();
    this.layout.emptied(this);
    if (tab.dirty()) dirtyChanged();
    return true;
  }
}

function endDrag() {
  dragState = null;
  for (const z of document.querySelectorAll(".drop-zone")) z.className = "drop-zone hidden";
}
document.addEventListener("dragend", endDrag);

export class SplitLayout {
  constructor(elem, hooks = {}, ctx = document.getElementById("ctx")) {
    this.el = elem;
    this.el.classList.add("layout");
    this.hooks = hooks;
    this.ctx = ctx;
    const first = new TabGroup(this);
    this.root = groupNode(first);
    this.active = first;
    this.render();
  }

  groups() { return groupsOf(this.root); }
  tabs() { return this.groups().flatMap((g) => g.tabs); }

  focus(group) {
    if (this.active === group) return;
    this.active = group;
    this.markFocus();
    this.hooks.status?.(group.active);
  }

  markFocus() {
    const many = this.groups().length > 1;
    for (const g of this.groups()) g.el.classList.toggle("focused", many && g === this.active);
  }

  add(tab, group = this.active) {
    group.add(tab);
    this.focus(group);
  }

  reveal(tab) {
    if (!tab.host) return;
    tab.host.show(tab);
    this.focus(tab.host);
  }

  move(tab, from, to, index) {
    if (from === to) {
      const current = from.tabs.indexOf(tab);
      const at = moveWithin(current, index, from.tabs.length);
      if (at !== null) {
        from.detach(tab);
        from.add(tab, at);
      }
    } else {
      from.detach(tab);
      to.add(tab, index);
      this.emptied(from);
    }
    this.focus(to);
    this.resizeAll();
  }

  split(group, dir, tab, from) {
    if (tab && from === group && group.tabs.length === 1) return;
    const fresh = new TabGroup(this);
    this.root = replaceGroup(this.root, group, splitNode(dir, groupNode(group), groupNode(fresh)));
    if (tab) {
      from.detach(tab);
      fresh.add(tab);
      if (from !== group) this.emptied(from, false);
    }
    this.render();
    this.focus(fresh);
    return fresh;
  }

  emptied(group, rerender = true) {
    if (group.tabs.length > 0) return;
    if (this.root.kind === "group" && this.root.group === group) return;
    this.root = removeGroup(this.root, group);
    if (this.active === group) {
      this.active = null;
      this.focus(this.groups()[0]);
    }
    if (rerender) this.render();
  }

  render() {
    const build = (node) => {
      if (node.kind === "group") return node.group.el;
      const box = el("div", `split split-${node.dir}`);
      const a = build(node.a);
      const b = build(node.b);
      const splitter = el("div", `splitter splitter-${node.dir}`);
      const apply = () => {
        a.style.flex = `${node.ratio} 1 0`;
        b.style.flex = `${1 - node.ratio} 1 0`;
      };
      apply();
      splitter.addEventListener("mousedown", (e) => {
        e.preventDefault();
        document.body.classList.add("dragging");
        const move = (ev) => {
          const r = box.getBoundingClientRect();
          node.ratio = node.dir === "row" ? ratioAt(ev.clientX, r.left, r.width) : ratioAt(ev.clientY, r.top, r.height);
          apply();
        };
        const up = () => {
          document.body.classList.remove("dragging");
          window.removeEventListener("mousemove", move);
          window.removeEventListener("mouseup", up);
          this.resizeAll();
        };
        window.addEventListener("mousemove", move);
        window.addEventListener("mouseup", up);
      });
      node.ratio = clampRatio(node.ratio);
      box.append(a, splitter, b);
      return box;
    };
    const top = build(this.root);
    top.style.flex = "1 1 0";
    this.el.replaceChildren(top);
    this.markFocus();
    this.resizeAll();
  }

  resizeAll() {
    requestAnimationFrame(() => {
      for (const g of this.groups()) g.active?.resized();
    });
  }

  tabMenu(tab, group, event) {
    const ctx = this.ctx;
    if (!ctx) return;
    const alone = group.tabs.length <= 1;
    const items = [];
    const item = (label, run, disabled = false) => items.push({ label, run, disabled });
    const sep = () => items.push(null);
    item("Diviser à droite", () => this.split(group, "row", tab, group), alone);
    item("Diviser en bas", () => this.split(group, "col", tab, group), alone);
    sep();
    if (typeof tab.path === "string") {
      item("Copier le chemin", () => copyPaths([tab.path]));
      sep();
    }
    if (tab.canPrint()) {
      item("Imprimer…", () => tab.print().catch((e) => showStatus(translate("Impression impossible : {}", e), true)));
      sep();
    }
    item("Fermer", () => group.close(tab));
    item("Fermer les autres", async () => {
      for (const other of [...group.tabs]) {
        if (other === tab) continue;
        if (!(await group.close(other))) break;
      }
    }, alone);

    ctx.replaceChildren();
    for (const it of items) {
      if (!it) {
        ctx.appendChild(el("div", "menu-sep"));
        continue;
      }
      const b = el("button", "", translate(it.label));
      b.type = "button";
      b.disabled = it.disabled;
      b.addEventListener("click", () => {
        ctx.classList.add("hidden");
        it.run();
      });
      ctx.appendChild(b);
    }
    ctx.classList.remove("hidden");
    ctx.style.left = "0px";
    ctx.style.top = "0px";
    const r = ctx.getBoundingClientRect();
    const pos = menuPosition(event.clientX, event.clientY, r.width, r.height, window.innerWidth, window.innerHeight);
    ctx.style.left = `${pos.left}px`;
    ctx.style.top = `${pos.top}px`;
  }

  async closeAll() {
    for (const g of this.groups()) {
      for (const t of [...g.tabs]) {
        if (!(await g.close(t))) return false;
      }
    }
    return true;
  }
}
