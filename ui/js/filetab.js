// A read-only text tab for a file, shown until the editor takes over opening
// files; it keeps the members other areas look for (`backend`, `path`).
import { translate } from "./i18n.js";
import { Tab } from "./tabs.js";
import { basename } from "./api.js";

export class FileTab extends Tab {
  constructor(backend, path) {
    super(backend.remote);
    this.backend = backend;
    this.path = path;
    this.content.classList.add("file-view");
    this.pre = document.createElement("pre");
    this.content.append(this.pre);
    this.setTitle(basename(path), path);
    this.loaded = this.load();
  }

  async load() {
    try {
      const file = await this.backend.read(this.path);
      this.pre.textContent = file.content;
      this.encoding = file.encoding;
    } catch (err) {
      this.pre.textContent = translate("Ouverture impossible : {}", String(err));
      this.pre.classList.add("error");
    }
  }

  renamed(from, to) {
    if (this.path !== from) return;
    this.path = to;
    this.setTitle(basename(to), to);
  }

  diskChanged() { return this.load(); }
  externalChange() { return this.load(); }

  status() {
    return { where: { remote: this.backend.remote, text: this.path }, lang: "", enc: this.encoding ?? "", pos: "" };
  }
}
