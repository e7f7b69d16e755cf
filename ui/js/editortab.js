// The editor tab: CodeMirror on a file of any place, with saving against the
// conflict token, banners for changes made elsewhere, read-only excerpts of
// files over the size limit, the outline bar and the preview pane. Loaded on
// the first file opened, so start-up never parses the editor.
import { basicSetup } from "codemirror";
import { EditorView, keymap } from "@codemirror/view";
import { EditorSelection, EditorState } from "@codemirror/state";
import { indentWithTab } from "@codemirror/commands";
import { HighlightStyle, syntaxHighlighting } from "@codemirror/language";
import { tags as t } from "@lezer/highlight";
import { api } from "./api.js";
import { translate } from "./i18n.js";
import { showStatus } from "./frame.js";
import { Tab } from "./tabs.js";
import {
  docText, editorStatus, editorTitle, editorTooltip, excerptFromEnd, extensionOf, fileName, findInLine, isDirty,
  languageFor, lineSeparatorOf, partBanner, previewKind, sameText, toDoc,
} from "./editorlogic.js";
import { OutlineBar } from "./outlinebar.js";
import { supportsOutline } from "./outline.js";
import { printHighlighted } from "./printcode.js";
import { previewProviders, viewers } from "./editorhooks.js";
import { el } from "./dom.js";

export const editorTheme = EditorView.theme({
  "&": { backgroundColor: "#1b1c1f", color: "#dcdde2", fontSize: "14px", height: "100%" },
  ".cm-scroller": { fontFamily: "var(--mono)", lineHeight: "1.55" },
  ".cm-content": { padding: "10px 0", caretColor: "#e9a23b" },
  ".cm-cursor, .cm-dropCursor": { borderLeftColor: "#e9a23b", borderLeftWidth: "2px" },
  ".cm-gutters": { backgroundColor: "#1b1c1f", color: "#6f7480", border: "none" },
  ".cm-gutterElement": { paddingLeft: "8px" },
  ".cm-activeLineGutter": { color: "#e9a23b", backgroundColor: "transparent" },
  ".cm-activeLine": { backgroundColor: "rgba(233, 162, 59, 0.05)" },
  "&.cm-focused > .cm-scroller > .cm-selectionLayer .cm-selectionBackground, .cm-selectionBackground, .cm-content ::selection":
    { backgroundColor: "#5e4b26" },
  ".cm-selectionMatch": { backgroundColor: "#3a3a33" },
  ".cm-searchMatch": { backgroundColor: "#5a4520", outline: "1px solid #e9a23b" },
  "&.cm-focused .cm-matchingBracket, .cm-matchingBracket": { backgroundColor: "#3a3c42", outline: "1px solid #6f7480" },
  ".cm-foldPlaceholder": { backgroundColor: "#34363c", color: "#a0a2ab", border: "none" },
  ".cm-panels": { backgroundColor: "#232428", color: "#dcdde2" },
  ".cm-panels-top": { borderBottom: "1px solid #111214" },
  ".cm-panels-bottom": { borderTop: "1px solid #111214" },
  ".cm-tooltip": { backgroundColor: "#2a2b30", border: "1px solid #45474e" },
  // The find and go-to-line panels: the window's fields and buttons.
  ".cm-panel.cm-search, .cm-panel.cm-dialog": { padding: "5px 32px 5px 10px", font: "12px var(--ui)" },
  ".cm-textfield": {
    font: "12px var(--ui)", color: "#dcdde2", backgroundColor: "#15161a", border: "1px solid #45474e",
    borderRadius: "5px", padding: "4px 7px", outline: "none",
  },
  ".cm-textfield:focus": { borderColor: "#e9a23b" },
  ".cm-button": {
    font: "12px var(--ui)", color: "#dcdde2", backgroundColor: "#2a2b30", backgroundImage: "none",
    border: "1px solid #45474e", borderRadius: "5px", height: "24px", padding: "0 10px", cursor: "pointer",
  },
  ".cm-button:hover": { backgroundColor: "#34363c" },
  ".cm-button:active": { backgroundColor: "#3a3220", backgroundImage: "none", borderColor: "#e9a23b" },
  ".cm-panel.cm-search label, .cm-panel.cm-dialog label": { fontSize: "12px", color: "#a0a2ab" },
  ".cm-panel input[type=checkbox]": { accentColor: "#e9a23b", verticalAlign: "middle" },
  ".cm-panel.cm-search [name=close], .cm-dialog-close": {
    top: "5px", right: "8px", width: "22px", height: "22px", borderRadius: "5px", color: "#a0a2ab",
    fontSize: "16px", lineHeight: "20px", cursor: "pointer",
  },
  ".cm-panel.cm-search [name=close]:hover, .cm-dialog-close:hover": { backgroundColor: "#34363c", color: "#dcdde2" },
}, { dark: true });

// The find panel's words in the interface's language.
const panelPhrases = () => ({
  "Find": translate("Rechercher"), "Replace": translate("Remplacer"), "next": translate("Suivant"),
  "previous": translate("Précédent"), "all": translate("Tout"), "match case": translate("Respecter la casse"),
  "regexp": translate("Expression régulière"), "by word": translate("Mot entier"), "replace": translate("Remplacer"),
  "replace all": translate("Tout remplacer"), "close": translate("Fermer"), "Go to line": translate("Aller à la ligne"),
  "go": translate("Aller"),
});

export const editorHighlight = HighlightStyle.define([
  { tag: [t.keyword, t.modifier, t.controlKeyword, t.operatorKeyword, t.definitionKeyword, t.moduleKeyword], color: "#d59bf6" },
  { tag: [t.string, t.special(t.string), t.regexp], color: "#b5d99c" },
  { tag: t.variableName, color: "#8fb8ff" },
  { tag: [t.function(t.variableName), t.function(t.propertyName), t.function(t.definition(t.variableName))], color: "#f2c46d" },
  { tag: [t.typeName, t.className, t.namespace, t.definition(t.typeName)], color: "#7fd6c2" },
  { tag: [t.comment, t.lineComment, t.blockComment, t.docComment], color: "#8a8f99", fontStyle: "italic" },
  { tag: [t.number, t.bool, t.null, t.atom], color: "#f7a072" },
  { tag: t.tagName, color: "#d59bf6" },
  { tag: t.attributeName, color: "#f2c46d" },
  { tag: t.propertyName, color: "#dcdde2" },
  { tag: [t.meta, t.processingInstruction], color: "#d59bf6" },
  { tag: t.heading, color: "#f2c46d", fontWeight: "bold" },
  { tag: t.link, color: "#8fb8ff", textDecoration: "underline" },
  { tag: t.invalid, color: "#ff7b72" },
]);

const PREVIEW_TIPS = { markdown: "Aperçu du Markdown", svg: "Aperçu du SVG", html: "Aperçu de la page" };
const PREVIEW_LABELS = { markdown: "Markdown", svg: "SVG", html: "Page" };
const FROM_PREVIEW = "preview.edit";

export class EditorTab extends Tab {
  // The root folder given to the page preview; set by the workspaces.
  static racineDe = () => "";

  // file: {content, encoding, mtime}; partial: the Extrait shown, or null;
  // support: the language support, already loaded.
  constructor(backend, path, file, partial, support, localRoot = null) {
    super(backend.remote);
    this.backend = backend;
    this.path = path;
    this.localRoot = localRoot;
    this.encoding = file.encoding;
    // the file's own line separator, written back on save
    this.eol = lineSeparatorOf(file.content);
    this.mtime = partial ? 0 : file.mtime;
    // the save under way: the next one waits for it and its new time
    this.saving = Promise.resolve(true);
    this.partial = partial;
    this.lang = languageFor(path);
    this.support = support;
    this.scrollToEnd = !!partial?.fin;
    this.previewOn = false;
    this.previewTimer = null;
    this.quietUntil = 0;
    this.toolsEl = null;
    this.content.classList.add("editor-tab");

    this.banner = el("div", "banner hidden");
    this.body = el("div", "editor-body");
    this.editorEl = el("div", "editor-host");
    this.outline = supportsOutline(this.lang) ? new OutlineBar(() => this.view, this.lang, backend.remote) : null;
    this.content.append(this.banner);
    if (this.outline) this.content.append(this.outline.bar);
    this.body.append(this.editorEl);
    if (this.outline) this.body.append(this.outline.side);
    this.content.append(this.body);

    // The pane exists once the viewers have registered a preview of its kind.
    this.previewKind = previewKind(path, partial);
    this.previewer = null;
    this.previewFactory = this.previewKind ? previewProviders.get(this.previewKind) ?? null : null;
    if (this.previewFactory) this.makePreviewPane();

    this.view = new EditorView({ parent: this.editorEl, state: this.makeState(file.content) });
    this.saved = this.view.state.doc;
    this.setTitle(editorTitle(path, partial, translate), editorTooltip(backend, path));
    this.outline?.changed(true);
    if (partial) this.showPartBanner();
    this.startPreview();
  }

  makeState(text) {
    const readOnly = !!this.partial;
    return EditorState.create({
      doc: toDoc(text),
      extensions: [
        basicSetup,
        keymap.of([indentWithTab]),
        EditorState.readOnly.of(readOnly),
        EditorView.editable.of(!readOnly),
        EditorState.phrases.of(panelPhrases()),
        editorTheme,
        syntaxHighlighting(editorHighlight),
        EditorView.updateListener.of((u) => this.onUpdate(u)),
        EditorView.clickAddsSelectionRange.of((e) => e.altKey),
        EditorView.domEventHandlers({
          mousedown: (e, view) => this.metaClick(e, view),
          scroll: () => this.editorScrolled(),
        }),
        this.support ?? [],
        extensionOf(this.path) === "svg" ? EditorView.lineWrapping : [],
      ],
    });
  }

  onUpdate(u) {
    if (u.docChanged) {
      this.setDirtyMark(this.dirty());
      if (!u.transactions.some((tr) => tr.isUserEvent(FROM_PREVIEW))) this.schedulePreview();
    } else if (u.selectionSet && this.previewOn) {
      this.previewer?.cursor?.(u.state.selection.main.head);
    }
    if (u.docChanged || u.selectionSet) {
      this.host?.statusChanged(this);
      this.outline?.changed(u.docChanged);
    }
  }

  metaClick(e, view) {
    if (e.button !== 0 || !(e.metaKey || e.ctrlKey) || !this.outline) return false;
    const pos = view.posAtCoords({ x: e.clientX, y: e.clientY });
    if (pos == null || !this.outline.definitionAt(pos)) return false;
    e.preventDefault();
    return true;
  }

  // ------------------------------------------------------------ Tab members

  dirty() { return isDirty(this.view.state.doc, this.saved); }

  shown() {
    if (this.scrollToEnd) {
      this.scrollToEnd = false;
      const end = this.view.state.doc.length;
      this.view.dispatch({ selection: { anchor: end }, effects: EditorView.scrollIntoView(end, { y: "end" }) });
    }
    this.view.requestMeasure();
  }

  takeFocus() { this.view.focus(); }
  resized() { this.view.requestMeasure(); }

  status() {
    const st = this.view.state;
    const head = st.selection.main.head;
    const line = st.doc.lineAt(head);
    return editorStatus(this.backend, this.lang, this.encoding, this.partial, line.number, head - line.from + 1, translate);
  }

  selection() {
    const r = this.view.state.selection.main;
    return this.view.state.sliceDoc(r.from, r.to);
  }
  selectionText() { return this.selection(); }

  tools() {
    const withSheet = this.outline && this.previewKind !== "markdown" && this.previewKind !== "svg";
    if (!withSheet && !this.previewer) return null;
    if (this.toolsEl) return this.toolsEl;
    const box = el("div", "editor-tools");
    const button = (label, tip, action) => {
      const b = el("button", "ib tool", label);
      b.type = "button";
      b.title = tip;
      b.setAttribute("aria-label", tip);
      b.addEventListener("click", () => {
        action();
        this.refreshTools();
      });
      box.append(b);
      return b;
    };
    this.sheetBtn = withSheet
      ? button("ƒ", translate("Fiche de la fonction : variables et appels (Ctrl+Alt+O)"), () => this.toggleOutline()) : null;
    this.eyeBtn = this.previewer
      ? button("◉", translate("Aperçu (Ctrl+Maj+V)"), () => this.togglePreview()) : null;
    if (this.eyeBtn) this.eyeBtn.dataset.kind = PREVIEW_LABELS[this.previewKind];
    this.pencilBtn = this.previewer && this.previewKind === "html"
      ? button("✎", translate("Modifier les textes dans l'aperçu"), () => this.toggleTextes()) : null;
    if (this.previewer && this.previewKind === "markdown") {
      button("⤓", translate("Exporter en PDF"), () =>
        this.print().catch((e) => showStatus(translate("Export impossible : {}", String(e)), true)));
    }
    this.toolsEl = box;
    this.refreshTools();
    return box;
  }

  refreshTools() {
    this.eyeBtn?.classList.toggle("active", this.previewOn);
    this.pencilBtn?.classList.toggle("active", !!this.textesOn);
    this.sheetBtn?.classList.toggle("active", !!this.outline?.sideOn);
  }

  canPrint() { return true; }

  async print() {
    const name = fileName(this.path);
    const md = /\.(md|markdown)$/i.exec(name);
    if (md && this.previewer?.printHtml) {
      const html = await this.previewer.printHtml(this.view.state.doc.toString());
      return api.printOpen(name.slice(0, md.index), html);
    }
    return api.printOpen(name, printHighlighted(this.view.state, this.header.title));
  }

  confirmClose() {
    if (!this.dirty()) return Promise.resolve(true);
    this.host?.activate(this);
    return new Promise((resolve) => {
      this.showBanner(translate("« {} » n'est pas enregistré.", fileName(this.path)), [
        [translate("Enregistrer et fermer"), () => this.save().then(resolve)],
        [translate("Fermer sans enregistrer"), () => resolve(true)],
        [translate("Annuler"), () => { this.hideBanner(); resolve(false); }],
      ]);
    });
  }

  dispose() {
    clearTimeout(this.previewTimer);
    if (this.previewer?.dispose) this.previewer.dispose();
    else this.previewer?.close?.();
    this.outline?.dispose();
    this.view.destroy();
  }

  // ------------------------------------------------------------ operations

  reveal(line, text = null, isRegex = false) {
    if (line == null || this.partial?.fin) return;
    const doc = this.view.state.doc;
    const l = doc.line(Math.min(Math.max(1, Math.floor(line)), doc.lines));
    const hit = findInLine(l.text, text, isRegex);
    const selection = hit ? EditorSelection.range(l.from + hit.from, l.from + hit.to) : EditorSelection.cursor(l.from);
    this.view.dispatch({ selection, effects: EditorView.scrollIntoView(selection.head, { y: "center" }) });
    this.view.focus();
  }
  goTo(line, text, isRegex) { this.reveal(line, text, isRegex); }

  // Saves of a tab run one after another: a second Ctrl+S while the first is
  // on its way would send the old time and meet a conflict of its own making.
  save(force = false) {
    const run = this.saving.then(() => this.saveNow(force), () => this.saveNow(force));
    this.saving = run;
    return run;
  }

  async saveNow(force) {
    if (this.partial) {
      showStatus(translate("Extrait en lecture seule : il ne peut pas être enregistré."), true);
      return false;
    }
    const doc = this.view.state.doc;
    try {
      this.mtime = await this.backend.write(this.path, docText(doc, this.eol), this.encoding, force ? null : this.mtime);
    } catch (err) {
      if (String(err) === "CONFLIT") {
        this.showBanner(translate("« {} » a été modifié ailleurs depuis son ouverture.", fileName(this.path)), [
          [translate("Écraser avec ma version"), () => this.save(true)],
          [translate("Recharger"), () => this.reloadReporting()],
        ]);
      } else {
        showStatus(translate("Enregistrement impossible : {}", String(err)), true);
      }
      return false;
    }
    this.saved = doc;
    this.setDirtyMark(this.dirty());
    this.hideBanner();
    const name = fileName(this.path);
    showStatus(this.backend.remote ? translate("Enregistré sur {} · {}", this.backend.label, name) : translate("Enregistré · {}", name));
    return true;
  }

  reloadReporting() {
    return this.reload().catch((e) => showStatus(translate("Rechargement impossible : {}", String(e)), true));
  }

  async reload() {
    if (this.partial) return this.loadPart(this.partial.fin);
    const file = await this.backend.read(this.path);
    this.encoding = file.encoding;
    this.eol = lineSeparatorOf(file.content);
    this.mtime = file.mtime;
    this.view.setState(this.makeState(file.content));
    this.saved = this.view.state.doc;
    this.afterReplace();
  }

  afterReplace() {
    this.setDirtyMark(this.dirty());
    this.hideBanner();
    if (this.previewOn) this.renderPreview();
    this.outline?.changed(true);
    this.host?.statusChanged(this);
  }

  async loadPart(fin) {
    let part;
    try {
      part = await this.backend.readPart(this.path, fin);
    } catch (err) {
      showStatus(translate("Lecture impossible : {}", String(err)), true);
      return;
    }
    this.partial = part;
    this.encoding = part.encoding;
    this.view.setState(this.makeState(part.content));
    this.saved = this.view.state.doc;
    if (fin) {
      const end = this.view.state.doc.length;
      this.view.dispatch({ selection: { anchor: end }, effects: EditorView.scrollIntoView(end, { y: "end" }) });
    }
    this.showPartBanner();
    this.outline?.changed(true);
    this.host?.statusChanged(this);
  }

  externalChange() {
    if (!this.dirty()) {
      this.reload().catch(() => {});
      return;
    }
    this.showBanner(translate("« {} » vient d'être modifié par Claude.", fileName(this.path)), [
      [translate("Recharger (perdre mes modifications)"), () => this.reloadReporting()],
      [translate("Garder ma version"), () => this.hideBanner()],
    ]);
  }

  async diskChanged() {
    if (this.partial) return;
    // our own save's change is judged against the time it answers
    await this.saving;
    let file;
    try {
      file = await this.backend.read(this.path);
    } catch {
      return;
    }
    if (file.mtime === this.mtime) return;
    if (sameText(file.content, this.eol, this.saved)) {
      this.mtime = file.mtime;
      return;
    }
    if (this.dirty()) {
      this.showBanner(translate("« {} » a été modifié sur le disque.", fileName(this.path)), [
        [translate("Recharger (perdre mes modifications)"), () => this.reloadReporting()],
        [translate("Garder ma version"), () => this.hideBanner()],
      ]);
      return;
    }
    // One change within the state, so the undo history survives.
    const head = this.view.state.selection.main.head;
    // the length in the editor's terms: a CRLF text is longer than its document
    const text = toDoc(file.content);
    this.view.dispatch({
      changes: { from: 0, to: this.view.state.doc.length, insert: text },
      selection: { anchor: Math.min(head, text.length) },
    });
    this.saved = this.view.state.doc;
    this.mtime = file.mtime;
    this.encoding = file.encoding;
    this.eol = lineSeparatorOf(file.content);
    this.afterReplace();
  }

  renamed(oldPath, newPath) {
    if (this.path !== oldPath && !this.path.startsWith(`${oldPath}/`)) return;
    this.path = newPath + this.path.slice(oldPath.length);
    this.setTitle(editorTitle(this.path, this.partial, translate), editorTooltip(this.backend, this.path));
  }

  toggleOutline() {
    if (!this.outline || this.previewKind === "markdown" || this.previewKind === "svg") return;
    this.outline.toggleSide();
    this.refreshTools();
  }
  // menu commands
  outlineMenu() { this.outline?.openMenu(); }
  functionSheet() { this.toggleOutline(); }
  preview() { this.togglePreview(); }

  togglePreview() {
    if (!this.previewer) return;
    this.setPreview(!this.previewOn);
  }

  toggleTextes() {
    if (this.previewKind !== "html" || !this.previewer?.toggleTextes) return;
    this.textesOn = !!this.previewer.toggleTextes();
    showStatus(translate(this.textesOn ? "Mode Textes : cliquez un texte de l'aperçu pour le modifier" : "Mode Textes terminé"));
    if (this.previewOn) this.renderPreview();
    else this.setPreview(true);
    this.refreshTools();
  }

  // ------------------------------------------------------------ banner

  showBanner(message, buttons) {
    this.banner.replaceChildren(el("span", "banner-text", message));
    for (const [label, action] of buttons) {
      const b = el("button", "btn", label);
      b.type = "button";
      b.addEventListener("click", action);
      this.banner.append(b);
    }
    this.banner.classList.remove("hidden");
  }

  hideBanner() {
    this.banner.replaceChildren();
    this.banner.classList.add("hidden");
  }

  showPartBanner() {
    const b = partBanner(this.partial, translate);
    this.showBanner(b.message, b.buttons.map((x) => [x.label, () => this.loadPart(x.fin)]));
  }

  // ------------------------------------------------------------ preview pane

  makePreviewPane() {
    this.split = el("div", "md-split hidden");
    this.frame = el("iframe", "preview hidden");
    this.frame.setAttribute("sandbox", "allow-same-origin");
    this.frame.title = translate(PREVIEW_TIPS[this.previewKind]);
    this.body.append(this.split, this.frame);
    this.split.addEventListener("mousedown", (e) => this.dragSplit(e));
  }

  previewHost() {
    const tab = this;
    return {
      backend: this.backend,
      get path() { return tab.path; },
      racine: () => EditorTab.racineDe(tab.backend, tab.path),
      text: () => tab.view.state.doc.toString(),
      cursor: () => tab.view.state.selection.main.head,
      topLine: () => tab.topLine(),
      scrollToLine: (line, atEnd) => tab.scrollToLine(line, atEnd),
      selectRange: (from, to) => {
        tab.view.dispatch({ selection: { anchor: from, head: to }, effects: EditorView.scrollIntoView(from, { y: "center" }) });
        tab.view.focus();
      },
      // Select and show without taking the focus (the user types in the preview).
      showRange: (from, to) => tab.view.dispatch({
        selection: { anchor: from, head: to }, effects: EditorView.scrollIntoView(from, { y: "center" }),
      }),
      replaceRange: (from, to, text) => tab.view.dispatch({
        changes: { from, to, insert: text }, selection: { anchor: from, head: from + text.length },
        effects: EditorView.scrollIntoView(from, { y: "center" }), userEvent: FROM_PREVIEW,
      }),
    };
  }

  startPreview() {
    if (!this.previewFactory) return;
    this.previewer = this.previewFactory(this.frame, this.previewHost());
    this.split.classList.remove("hidden");
    this.setPreview(this.previewKind !== "html");
  }

  setPreview(on) {
    if (!this.previewer) return;
    this.previewOn = on;
    this.frame.classList.toggle("hidden", !on);
    this.split.classList.toggle("hidden", !on);
    if (on) this.renderPreview();
    else {
      this.previewer.close?.();
      if (this.textesOn) this.textesOn = !!this.previewer.toggleTextes?.();
    }
    this.refreshTools();
  }

  schedulePreview() {
    if (!this.previewOn) return;
    clearTimeout(this.previewTimer);
    this.previewTimer = setTimeout(() => this.renderPreview(), this.previewKind === "html" ? 600 : 150);
  }

  async renderPreview() {
    if (!this.previewer || !this.previewOn) return;
    try {
      await this.previewer.render({ text: this.view.state.doc.toString(), cursor: this.view.state.selection.main.head,
        top: this.topLine() });
    } catch (err) {
      showStatus(translate("Aperçu impossible : {}", String(err)), true);
    }
  }

  topLine() {
    const v = this.view;
    const sc = v.scrollDOM;
    const block = v.lineBlockAtHeight(sc.scrollTop);
    const line = v.state.doc.lineAt(block.from).number;
    const fraction = block.height > 0 ? Math.min(1, Math.max(0, (sc.scrollTop - block.top) / block.height)) : 0;
    return { line, fraction, atEnd: sc.scrollTop + sc.clientHeight >= sc.scrollHeight - 2 };
  }

  scrollToLine(line, atEnd) {
    const v = this.view;
    this.quietUntil = Date.now() + 120;
    if (atEnd) {
      v.scrollDOM.scrollTop = v.scrollDOM.scrollHeight;
      return;
    }
    const doc = v.state.doc;
    const whole = Math.min(Math.max(1, Math.floor(line)), doc.lines);
    const block = v.lineBlockAt(doc.line(whole).from);
    v.scrollDOM.scrollTop = block.top + (line - Math.floor(line)) * block.height;
  }

  editorScrolled() {
    if (Date.now() < this.quietUntil || !this.previewOn) return;
    this.previewer?.scrolled?.(this.topLine());
  }

  dragSplit(e) {
    e.preventDefault();
    const move = (ev) => {
      const box = this.body.getBoundingClientRect();
      const max = Math.max(200, box.width - 200);
      const w = Math.min(max, Math.max(200, box.right - ev.clientX));
      this.frame.style.width = `${w}px`;
      this.view.requestMeasure();
    };
    const up = () => {
      removeEventListener("mousemove", move);
      removeEventListener("mouseup", up);
    };
    addEventListener("mousemove", move);
    addEventListener("mouseup", up);
  }
}

// Opens a path into a tab: an editor for text, an excerpt over the limit, a
// viewer (when the viewers are there) for the other kinds.
export async function openFile(backend, path, localRoot = null) {
  const kind = extensionOf(path) === "svg" ? "text" : (viewers.kindOf?.(path) ?? "text");
  if (kind !== "text") {
    const bytes = kind === "pdf" || kind === "image" ? await backend.readBytes(path) : null;
    return viewers.open(kind, backend, path, bytes, localRoot);
  }
  const lang = languageFor(path);
  const support = lang ? lang.load() : Promise.resolve(null);
  let file;
  let partial = null;
  try {
    file = await backend.read(path);
  } catch (err) {
    const text = String(err);
    if (text.includes("Fichier binaire") && viewers.open) return viewers.open("apercu", backend, path, null, localRoot);
    if (!text.startsWith("TROP_GROS:")) throw err;
    partial = await backend.readPart(path, excerptFromEnd(path));
    file = { content: partial.content, encoding: partial.encoding, mtime: 0 };
  }
  return new EditorTab(backend, path, file, partial, await support, localRoot);
}
