// Viewer tabs for files that are not edited as text (PDF, images, archives,
// documents), and the Markdown and SVG previews an editor shows beside its
// text. The libraries they use come in their own bundle on first use.
import { api, basename, dirname, localBackend } from "./api.js";
import { formatSize, plural, translate } from "./i18n.js";
import { showStatus } from "./frame.js";
import { Tab } from "./tabs.js";
import { openInApp } from "./fileinfo.js";
import { extractArchive } from "./fileservices.js";
import { MARKDOWN_STYLE } from "./docstyles.js";
import { IMAGE_PAGE_STYLE, dataUrl, printImage } from "./printpage.js";
import {
  fileKind, imageType, isSftpBackend, lineAt, localImageSource, offsetOf, imageWithin, openingKind, tagSvg,
} from "./viewkinds.js";
import { el } from "./dom.js";

export { fileKind, isSftpBackend, extractArchive };
export { previewKind } from "./viewkinds.js";

let library = null;
// The viewers' bundle (pdf.js, marked, DOMPurify), fetched once.
export function loadViewers() {
  library ??= import(new URL("viewers.js", document.baseURI).href).catch((e) => {
    library = null;
    throw e;
  });
  return library;
}
let loaded = null;
loadViewers.ready = () => loaded;

const errText = (e) => String(e?.message ?? e);

// ---------------------------------------------------------------- viewers

// Past this size a PDF is read by ranges, as its pages need them.
export const PDF_WHOLE_LIMIT = 8 << 20;

export async function renderPdf(element, bytes) {
  const lib = await loadViewers();
  const doc = await lib.openPdf(bytes);
  element.classList.add("pdf");
  const width = Math.min(element.clientWidth - 48, 1100) || 800;
  const ratio = window.devicePixelRatio || 1;
  const first = (await doc.getPage(1)).getViewport({ scale: 1 });
  const holders = [];
  for (let n = 1; n <= doc.numPages; n++) {
    const d = el("div", "pdf-page");
    d.dataset.page = String(n);
    d.style.width = `${width}px`;
    d.style.aspectRatio = `${first.width} / ${first.height}`;
    element.append(d);
    holders.push(d);
  }
  const observer = new IntersectionObserver((seen) => {
    for (const s of seen) {
      if (!s.isIntersecting) continue;
      observer.unobserve(s.target);
      const n = Number(s.target.dataset.page);
      doc.getPage(n).then((page) => {
        const scale = (width / page.getViewport({ scale: 1 }).width) * ratio;
        const vp = page.getViewport({ scale });
        const canvas = el("canvas");
        canvas.width = Math.floor(vp.width);
        canvas.height = Math.floor(vp.height);
        canvas.style.width = "100%";
        s.target.append(canvas);
        return page.render({ canvasContext: canvas.getContext("2d"), viewport: vp, canvas }).promise;
      }).then(() => s.target.setAttribute("data-rendered", "1"), () => {});
    }
  }, { root: element, rootMargin: "800px 0px 800px 0px" });
  for (const h of holders) observer.observe(h);
  element.pdfDocument = doc; // for tests and printing
  return () => {
    observer.disconnect();
    doc.destroy();
  };
}

export function renderImage(element, bytes, path) {
  const url = URL.createObjectURL(new Blob([bytes], { type: imageType(path) }));
  element.classList.add("image");
  const img = el("img");
  img.src = url;
  img.alt = basename(path);
  element.append(img);
  return () => URL.revokeObjectURL(url);
}

export function renderArchive(element, entries, actions) {
  element.classList.add("archive");
  const files = entries.filter((e) => !e.is_dir);
  const total = files.reduce((s, e) => s + (e.size ?? 0), 0);
  const packed = files.reduce((s, e) => s + (e.packed ?? 0), 0);
  const sum = el("p", "archive-sum");
  const anyMissing = files.some((e) => e.packed == null);
  sum.append(el("span", "", anyMissing
    ? plural(translate, files.length, "{} fichier · {} une fois décompressé", "{} fichiers · {} une fois décompressé",
      files.length, formatSize(total))
    : plural(translate, files.length, "{} fichier · {} une fois décompressé · {} dans l'archive",
      "{} fichiers · {} une fois décompressé · {} dans l'archive", files.length, formatSize(total), formatSize(packed))));
  for (const a of actions) {
    const b = el("button", "", a.label);
    b.type = "button";
    b.addEventListener("click", async () => {
      b.disabled = true;
      try {
        await a.run();
      } finally {
        b.disabled = false;
      }
    });
    sum.append(b);
  }
  const table = el("table");
  const head = el("tr");
  for (const h of ["Nom", "Taille", "Compressé", "Modifié"]) head.append(el("th", "", translate(h)));
  table.append(el("thead"));
  table.tHead.append(head);
  const body = el("tbody");
  for (const e of entries) {
    const row = el("tr", e.is_dir ? "dir" : "");
    row.append(el("td", "name", e.name), el("td", "num", e.is_dir ? "" : formatSize(e.size)),
      el("td", "num", e.is_dir || e.packed == null ? "" : formatSize(e.packed)), el("td", "", e.modified ?? ""));
    body.append(row);
  }
  table.append(body);
  element.append(sum, table);
  return null;
}

export function renderDocument(element, address) {
  element.classList.add("apercu");
  if (address.endsWith(".png")) {
    element.classList.add("image");
    const img = el("img");
    img.src = address;
    element.append(img);
  } else {
    const f = el("iframe");
    f.setAttribute("sandbox", "allow-scripts");
    f.src = address;
    element.append(f);
  }
  return null;
}

// ---------------------------------------------------------------- viewer tab

export class ViewerTab extends Tab {
  constructor(backend, path, kind, bytes = null, localDir = null) {
    super(backend.remote);
    this.backend = backend;
    this.path = path;
    this.kind = kind;
    this.bytes = bytes;
    this.localDir = localDir;
    this.release = null;
    this.rendered = false;
    this.content.classList.add("viewer");
    this.content.tabIndex = -1;
    this.titles();
  }

  titles() {
    this.setTitle(basename(this.path), this.backend.remote ? `${this.backend.label} · ${this.path}` : this.path);
  }

  shown() {
    if (this.rendered) return this.done;
    this.rendered = true;
    this.done = this.build().then((release) => {
      this.release = release ?? null;
    }, (e) => {
      this.content.replaceChildren(el("p", "viewer-empty", translate("Pas d'aperçu : {}", translate(errText(e)))));
      showStatus(translate("Affichage impossible : {}", errText(e)), true);
    });
    return this.done;
  }

  async build() {
    const c = this.content;
    switch (this.kind) {
      case "pdf":
        return renderPdf(c, await this.pdfSource());
      case "image":
        return renderImage(c, await this.bytesOf(), this.path);
      case "archive":
        return renderArchive(c, await this.backend.archiveList(this.path), this.actions());
      default:
        return renderDocument(c, await this.backend.quicklook(this.path));
    }
  }

  // The bytes of a small file; a reader of ranges for a large one.
  async pdfSource() {
    if (this.bytes) return this.bytes;
    const { size } = await this.backend.info(this.path);
    if (size == null || size <= PDF_WHOLE_LIMIT) return this.bytesOf();
    return { length: size, read: (begin, end) => this.backend.readRange(this.path, begin, end - begin) };
  }

  async bytesOf() {
    if (!this.bytes) this.bytes = await this.backend.readBytes(this.path);
    return this.bytes;
  }

  actions() {
    const b = this.backend;
    if (!b.remote) return [{ label: translate("Décompresser ici"), run: () => extractArchive(b, this.path) }];
    const out = [];
    if (isSftpBackend(b)) out.push({ label: translate("Décompresser sur le serveur"), run: () => extractArchive(b, this.path) });
    const dir = this.localDir?.();
    if (dir) out.push({ label: translate("Décompresser sur cet ordinateur"), run: () => extractArchive(b, this.path, this.localDir()) });
    return out;
  }

  takeFocus() { this.content.focus({ preventScroll: true }); }

  renamed(from, to) {
    if (this.path !== from && !this.path.startsWith(`${from}/`)) return;
    this.path = to + this.path.slice(from.length);
    this.titles();
  }

  canPrint() { return this.kind !== "archive"; }

  async print() {
    const name = basename(this.path);
    if (this.kind === "image") {
      await api.printOpen(name, IMAGE_PAGE_STYLE + printImage(await this.bytesOf(), this.path));
      return;
    }
    await openInApp(this.backend, { path: this.path, name });
    showStatus(translate("« {} » ouvert dans son application : l'imprimer depuis elle (Ctrl+P)", name));
  }

  status() {
    const b = this.backend;
    const lang = { pdf: "PDF", image: translate("Image"), apercu: translate("Aperçu"), archive: translate("Archive") };
    return {
      where: { remote: b.remote, text: b.remote ? `${b.kind} ${b.label}` : translate("Local") },
      lang: lang[this.kind] ?? "", enc: "", pos: "",
    };
  }

  dispose() {
    this.release?.();
    this.release = null;
  }
}

// The viewer for a path, or null when it is edited as text. Pass the bytes
// when the caller already read them.
export function openViewer(backend, path, { kind = openingKind(path), bytes = null, localDir = null } = {}) {
  if (kind === "text") return null;
  return new ViewerTab(backend, path, kind, bytes, localDir);
}

// ---------------------------------------------------------------- Markdown

// Sanitised HTML of GitHub-flavoured Markdown; the library must be loaded
// (`await loadMarkdown()` once).
export function renderMarkdown(text) {
  if (!loaded) throw new Error("Markdown not loaded");
  return loaded.markdownHtml(text);
}
export function renderMarkdownBlocks(text) {
  if (!loaded) throw new Error("Markdown not loaded");
  return loaded.markdownBlocksHtml(text);
}
export async function loadMarkdown() {
  loaded = await loadViewers();
  return loaded;
}

const imageCache = new Map();
export async function imageDataUrl(backend, path) {
  const key = `${backend.id}:${path}`;
  if (imageCache.has(key)) return imageCache.get(key);
  try {
    const data = dataUrl(await backend.readBytes(path), imageType(path));
    imageCache.set(key, data);
    return data;
  } catch {
    return null;
  }
}

export function inlineImages(element, backend, filePath) {
  return Promise.all([...element.querySelectorAll("img")].map(async (img) => {
    const src = localImageSource(img.getAttribute("src"));
    if (src === null) return;
    const path = imageWithin(dirname(filePath), src);
    if (path === null) return;
    const data = await imageDataUrl(backend, path);
    if (data) img.setAttribute("src", data);
  }));
}

export async function markdownPrintHtml(text, backend, path) {
  await loadMarkdown();
  const holder = document.createElement("div");
  holder.innerHTML = renderMarkdown(text);
  await inlineImages(holder, backend, path);
  return holder.innerHTML;
}

export const MARKDOWN_PREVIEW_STYLE = MARKDOWN_STYLE + `
html, body { height: 100%; overflow: hidden; }
#defile { height: 100%; overflow-y: auto; overscroll-behavior: contain; }
body { background: #1b1c1f; color: #dcdde2; }
a { color: #8fb8ff; }
h2 { border-bottom: 1px solid #34363c; }
code { background: #2a2b30; }
pre { background: #141518; }
blockquote { border-left: 3px solid #e9a23b; color: #a0a2ab; }
th, td { border: 1px solid #34363c; }
th { background: #232428; }
hr { background: #34363c; }
`;

// The frames of the Markdown and SVG previews are driven by this page (its
// listeners must run there, which a sandbox without scripts forbids), so what
// they show is sanitised first (DOMPurify); and a srcdoc document keeps this
// page's Content-Security-Policy, which refuses inline scripts and handlers.
// Their own policy adds that they load nothing but data: and blob: (images
// are inlined), so a document cannot reach a server or the app's files.
export const PREVIEW_POLICY =
  "default-src 'none'; img-src data: blob:; media-src data: blob:; font-src data:; style-src 'unsafe-inline'; form-action 'none'; base-uri 'none'";

function previewFrame(frame, style, body) {
  frame.srcdoc = `<!DOCTYPE html><html><head><meta charset="utf-8"><meta http-equiv="Content-Security-Policy" content="${PREVIEW_POLICY}"><style>${style}</style></head><body>${body}</body></html>`;
}

export class MarkdownPreview {
  constructor(frame, openLink) {
    this.frame = frame;
    this.openLink = openLink;
    this.ready = false;
    this.last = null;
    this.quietUntil = 0;
    this.onScroll = null;
    frame.addEventListener("load", () => this.loaded());
    previewFrame(frame, MARKDOWN_PREVIEW_STYLE, '<div id="defile"><main></main></div>');
  }

  get doc() { return this.frame.contentDocument; }

  loaded() {
    const defile = this.doc?.getElementById("defile");
    this.ready = !!defile;
    if (!this.ready) return;
    this.doc.addEventListener("click", (e) => {
      const a = e.target instanceof this.frame.contentWindow.Element ? e.target.closest("a") : null;
      if (!a) return;
      const href = a.getAttribute("href") ?? "";
      if (href.startsWith("#")) return;
      e.preventDefault();
      if (/^(https?:|mailto:)/i.test(href)) this.openLink?.(href);
    });
    defile.addEventListener("scroll", () => {
      if (performance.now() < this.quietUntil) return;
      const atEnd = defile.scrollTop + defile.clientHeight >= defile.scrollHeight - 2;
      this.onScroll?.(this.lineAt(defile.scrollTop), atEnd);
    });
    if (this.last) this.show(...this.last);
  }

  blocks() {
    return [...this.doc.querySelectorAll(".blk")].map((b) => ({
      line: Number(b.dataset.line), top: b.offsetTop, height: b.offsetHeight,
    }));
  }

  lineAt(offset) { return lineAt(this.ready ? this.blocks() : [], offset); }

  scrollToLine(line, atEnd = false) {
    if (!this.ready) return;
    const defile = this.doc.getElementById("defile");
    let target;
    if (atEnd) target = defile.scrollHeight;
    else {
      target = offsetOf(this.blocks(), line);
      if (target === null) return;
    }
    this.quietUntil = performance.now() + 120;
    defile.scrollTop = target;
  }

  async show(text, backend, path, line = null, atEnd = false) {
    this.last = [text, backend, path, line, atEnd];
    if (!this.ready) return;
    await loadMarkdown();
    const defile = this.doc.getElementById("defile");
    const main = this.doc.querySelector("main");
    const before = defile.scrollTop;
    main.innerHTML = renderMarkdownBlocks(text);
    if (line != null) this.scrollToLine(line, atEnd);
    else {
      this.quietUntil = performance.now() + 120;
      defile.scrollTop = before;
    }
    await inlineImages(main, backend, path);
    if (line != null) this.scrollToLine(line, atEnd);
  }
}

// ---------------------------------------------------------------- SVG

export const SVG_PREVIEW_STYLE = `
html, body { height: 100%; margin: 0; background: #1b1c1f; color: #d6d7dc; font: 13px system-ui, sans-serif; }
#scene { min-height: 100%; box-sizing: border-box; padding: 24px; display: flex; align-items: center;
  justify-content: center; background-color: #fff;
  background-image: linear-gradient(45deg, #e6e6e6 25%, transparent 25%, transparent 75%, #e6e6e6 75%),
    linear-gradient(45deg, #e6e6e6 25%, transparent 25%, transparent 75%, #e6e6e6 75%);
  background-size: 16px 16px; background-position: 0 0, 8px 8px; }
#scene > svg { max-width: 100%; max-height: calc(100vh - 48px); height: auto; overflow: visible; }
[data-src] { cursor: pointer; }
#box { position: absolute; pointer-events: none; border: 2px solid #e9a23b; border-radius: 2px;
  box-shadow: 0 0 0 9999px rgba(0,0,0,0.12); display: none; }
#err { position: fixed; left: 8px; right: 8px; bottom: 8px; padding: 6px 10px; border-radius: 6px;
  background: #3a2a1c; color: #ffd2a8; display: none; }
`;

export class SvgPreview {
  constructor(frame) {
    this.frame = frame;
    this.ready = false;
    this.last = null;
    this.tags = [];
    this.onPick = null;
    frame.addEventListener("load", () => this.loaded());
    previewFrame(frame, SVG_PREVIEW_STYLE, '<div id="scene"></div><div id="box"></div><div id="err"></div>');
  }

  get doc() { return this.frame.contentDocument; }

  async loaded() {
    if (!this.doc?.getElementById("scene")) return;
    await loadMarkdown();
    this.ready = true;
    this.doc.addEventListener("click", (e) => {
      const t = e.target?.closest?.("[data-src]");
      const r = t ? this.tags[Number(t.getAttribute("data-src"))] : null;
      if (r) this.onPick?.(r.from, r.to);
    });
    if (this.last) this.show(...this.last);
  }

  show(text, cursor) {
    this.last = [text, cursor];
    if (!this.ready) return;
    const err = this.doc.getElementById("err");
    const { tagged, tags } = tagSvg(text);
    const parsed = new DOMParser().parseFromString(tagged, "image/svg+xml");
    const perr = parsed.querySelector("parsererror");
    const fail = (msg) => {
      err.textContent = msg;
      err.style.display = "block";
    };
    if (perr) {
      const first = (perr.textContent ?? "").split("\n").map((l) => l.trim()).find((l) => l !== "") ?? "";
      return fail(translate("SVG invalide : {}", first));
    }
    if (parsed.documentElement?.localName !== "svg") return fail(translate("Ce fichier n'a pas de balise <svg> racine."));
    err.style.display = "none";
    this.tags = tags;
    const scene = this.doc.getElementById("scene");
    const drawing = this.doc.importNode(parsed.documentElement, true);
    loaded.sanitizeSvg(drawing);
    scene.replaceChildren(drawing);
    this.highlight(cursor);
  }

  highlight(offset) {
    if (!this.ready) return;
    const box = this.doc.getElementById("box");
    let r = -1;
    this.tags.forEach((t, i) => {
      if (t.from <= offset) r = i;
    });
    const target = r > 0 ? this.doc.querySelector(`#scene [data-src="${r}"]`) : null;
    const rect = target?.getBoundingClientRect();
    if (!rect || rect.width === 0 || rect.height === 0) {
      box.style.display = "none";
      return;
    }
    const w = this.frame.contentWindow;
    box.style.left = `${rect.left + w.scrollX - 3}px`;
    box.style.top = `${rect.top + w.scrollY - 3}px`;
    box.style.width = `${rect.width + 2}px`;
    box.style.height = `${rect.height + 2}px`;
    box.style.display = "block";
  }
}

// End-to-end tests reach the viewers and previews; only under automation.
if (globalThis.velmorTest) {
  import("./pagepreview.js").then((page) => {
    globalThis.velmorViewers = Object.freeze({
      ViewerTab, openViewer, MarkdownPreview, SvgPreview, loadViewers, loadMarkdown, renderMarkdown,
      markdownPrintHtml, localBackend, PagePreview: page.PagePreview, textSegments: page.textSegments,
    });
  });
}
