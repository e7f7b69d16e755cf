// The file tree's menus: the context menu of an entry, of several or of the
// empty space (entries offered by the tree services present), its submenus,
// and the menu of parent folders under the root label.
// Methods of FileTree, installed on its prototype by tree.js.
import { translate } from "./i18n.js";
import { showStatus } from "./frame.js";
import { basename } from "./api.js";
import { menuPosition } from "./splitgeom.js";
import { ancestorsOf, displayName, menuPlan } from "./treelogic.js";
import { treeServices } from "./treeservices.js";
import { folderIcon } from "./treedraw.js";
import { el } from "./dom.js";

let parentsMenu = null; // the one open parents menu of the page
const parentsEscape = (ev) => {
  if (ev.key === "Escape") closeParentsMenu();
};
function closeParentsMenu() {
  parentsMenu?.remove();
  parentsMenu = null;
  document.removeEventListener("keydown", parentsEscape, true);
}

export class TreeMenu {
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

  // The menu's groups of entries for `entry` (null: the space below the rows).
  menuEntries(entry) {
    const S = treeServices;
    const b = this.backend;
    const target = this.events.transferTarget?.(this) ?? null;
    const sel = this.selectedEntries();
    const plan = menuPlan(entry, {
      several: !!entry && this.marked.has(entry.path) && sel.length > 1,
      remote: !!b.remote,
      sftp: b.id.startsWith("sftp:"),
      target: target && { local: !target.backend.remote },
      offers: (name) => !!S[name],
    });
    const send = (items) => ({ label: target.label, action: () => S.copyItems(b, items, target.backend, target.dir) });
    const commands = {
      sendSelected: () => send(sel.map((e) => ({ path: e.path, is_dir: e.is_dir }))),
      copySelectedPaths: () => ({ label: translate("Copier les {} chemins", sel.length), action: () => S.copyPaths(sel.map((e) => e.path)) }),
      removeSelected: () => ({
        label: b.remote ? translate("Supprimer {} éléments…", sel.length) : translate("Mettre {} éléments à la corbeille", sel.length),
        danger: true, action: () => this.remove(sel),
      }),
      openInApp: () => ({ label: translate("Ouvrir"), action: () => S.openInApp(b, entry.path) }),
      openWith: () => ({ label: translate("Ouvrir avec"), submenu: () => S.openWithMenu(b, entry.path) }),
      extractHere: () => ({ label: translate("Décompresser ici"), action: () => S.extractArchive(b, entry.path, null) }),
      extractOnServer: () => ({ label: translate("Décompresser sur le serveur"), action: () => S.extractArchive(b, entry.path, null) }),
      extractToTarget: () => ({
        label: translate("Décompresser dans ← {}", this.homeShort(target.dir)), action: () => S.extractArchive(b, entry.path, target.dir),
      }),
      enter: () => ({ label: translate("Entrer dans le dossier"), action: () => this.enter(entry.path) }),
      folderActions: () => this.events.folderActions?.(this, entry.path) ?? [],
      send: () => send([{ path: entry.path, is_dir: entry.is_dir }]),
      newFile: () => ({ label: translate("Nouveau fichier"), action: () => this.startCreate("file", entry) }),
      newDir: () => ({ label: translate("Nouveau dossier"), action: () => this.startCreate("dir", entry) }),
      info: () => ({ label: translate("Informations"), action: () => S.showInfo(b, entry.path) }),
      copyPath: () => ({ label: translate("Copier le chemin"), action: () => S.copyPaths([entry.path]) }),
      rename: () => ({ label: translate("Renommer"), action: () => this.startRename(entry) }),
      remove: () => ({ label: b.remote ? translate("Supprimer…") : translate("Mettre à la corbeille"), danger: true, action: () => this.remove([entry]) }),
    };
    return plan.map((g) => g.flatMap((name) => commands[name]()));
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


  // A press outside an open menu closes it.
  onOutsidePress(ev) {
    const t = ev.target instanceof Node ? ev.target : null;
    if (this.ctx && !this.ctx.classList.contains("hidden") && !this.ctx.contains(t) && !this.submenu?.contains(t)) this.hideMenu();
    if (parentsMenu && !parentsMenu.contains(t) && !this.rootEl?.contains(t)) closeParentsMenu();
  }

  // The parent folders of the root, from the root label: one of them becomes the root.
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
      b.append(folderIcon(), el("span", "", displayName(name)), el("span", "dim small", displayName(this.backend?.remote ? up : this.homeShort(up))));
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
}
