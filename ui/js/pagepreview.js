// The live preview of an HTML file beside its editor: the text is registered
// with the native side and shown in a sandboxed frame from the "pageweb"
// scheme, with its relative resources read from the file's place. The frame
// runs the page's scripts but has an opaque origin: it can neither reach this
// page nor the command bridge; it only posts the "Textes" mode's messages.
import { invoke } from "./api.js";

export { textSegments, markTextSegments, escapeSegmentText } from "./viewkinds.js";

let counter = 0;

export class PagePreview {
  constructor(frame, backend, path, racine) {
    this.id = `p${++counter}`;
    this.frame = frame;
    this.backend = backend;
    this.path = path;
    this.racine = racine ?? (() => "");
    this.address = null;
    this.onTexte = null;
    this.onFocus = null;
    frame.setAttribute("sandbox", "allow-scripts allow-forms");
    frame.classList.add("page-web");
    this.onMessage = (e) => {
      if (e.source !== this.frame.contentWindow) return;
      const d = e.data;
      if (!d || typeof d !== "object" || !Number.isInteger(d.i)) return;
      if (d.velmor === "texte" && typeof d.t === "string") this.onTexte?.(d.i, d.t);
      else if (d.velmor === "focus") this.onFocus?.(d.i);
    };
    window.addEventListener("message", this.onMessage);
  }

  async show(html) {
    const address = await invoke("page_apercu", {
      id: this.id, backend: this.backend.id, path: this.path, racine: this.racine() ?? "", html,
    });
    if (address !== this.address) {
      this.address = address;
      this.frame.src = address;
    } else {
      this.frame.src = `${address}?v=${Date.now()}`;
    }
  }

  close() {
    this.address = null;
    this.frame.removeAttribute("src");
    invoke("page_apercu_fermer", { id: this.id }).catch(() => {});
  }

  dispose() {
    this.close();
    window.removeEventListener("message", this.onMessage);
  }
}
