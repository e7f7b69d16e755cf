// The file tree's name fields: a row whose name is typed in place, for a new
// file or folder or a renaming. Enter or leaving the field commits, Escape
// cancels; the field survives redraws while it is typed in.
// Methods of FileTree, installed on its prototype by tree.js.
import { translate } from "./i18n.js";
import { committedName, createTarget } from "./treelogic.js";
import { treeServices } from "./treeservices.js";
import { folderIcon, rowPadding } from "./treedraw.js";
import { el } from "./dom.js";

export class TreeEditing {
  // The row of the name being typed: the same row for as long as the same edit lasts.
  fieldRow(item) {
    if (this.field && this.field.pending === this.pending) {
      this.field.row.style.paddingLeft = rowPadding(item.depth);
      return this.field.row;
    }
    const isDir = item.entry ? item.entry.is_dir : item.pendingKind === "dir";
    const initial = item.entry ? item.entry.name : "";
    const row = el("div", "row field-row");
    row.style.paddingLeft = rowPadding(item.depth);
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
}
