// The file tree's file operations on its place's backend: creating, renaming,
// deleting and moving entries, then reloading the folders they touched.
// Methods of FileTree, installed on its prototype by tree.js.
import { translate } from "./i18n.js";
import { showStatus, confirmDialog } from "./frame.js";
import { basename, dirname, joinPath } from "./api.js";
import { isSameOrBelow, itemsToMove, remapMoved } from "./treelogic.js";

export class TreeFiles {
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

}
