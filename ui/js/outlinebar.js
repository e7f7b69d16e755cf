// The outline bar above an editor's text, its symbols menu and the function
// sheet at the right of the text.
import { EditorSelection } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { translate } from "./i18n.js";
import { outlineHooks } from "./editorhooks.js";
import {
  baseOf, callsPattern, definitionPattern, extractSymbols, functionFacts, identifierAt, supportsOutline, symbolAt,
  symbolLabel,
} from "./outline.js";
import { el } from "./dom.js";


const RENDER_DELAY_MS = 200;
const BADGES = { class: "C", function: "ƒ", method: "m", part: "‹›" };
const LANG_WORDS = { php: "PHP", js: "JS", css: "CSS", html: "HTML", py: "Python", md: "Titre", other: "" };
const KIND_WORDS = { class: "classe", function: "fonction", method: "méthode", part: "partie" };

let openMenuEl = null;
function closeMenu() {
  openMenuEl?.remove();
  openMenuEl = null;
}

export function badge(sym) {
  const b = el("span", `sym-badge l-${sym.lang}`, sym.lang === "md" ? "#" : BADGES[sym.kind]);
  const words = [LANG_WORDS[sym.lang], sym.lang === "md" ? "" : KIND_WORDS[sym.kind]].filter(Boolean).map((w) => translate(w));
  b.title = words.join(" · ");
  return b;
}

export class OutlineBar {
  static supports(lang) { return supportsOutline(lang); }

  constructor(view, lang, remote) {
    this.view = view;
    this.remote = remote;
    this.legacy = !!lang.legacy;
    this.base = baseOf(lang.name);
    this.syms = [];
    this.stale = true;
    this.timer = null;
    this.sideOn = false;
    this.bar = el("div", "sym-bar");
    this.bar.title = translate("Fonctions et parties du fichier (Ctrl+Maj+O)");
    this.bar.addEventListener("mousedown", (e) => {
      e.preventDefault();
      this.openMenu();
    });
    this.side = el("div", "sym-side hidden");
  }

  changed(documentChanged) {
    if (documentChanged) this.stale = true;
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.render(), RENDER_DELAY_MS);
  }

  dispose() {
    clearTimeout(this.timer);
  }

  list() {
    if (this.stale) {
      this.syms = extractSymbols(this.view().state, this.legacy, this.base);
      this.stale = false;
    }
    return this.syms;
  }

  current() {
    return symbolAt(this.list(), this.view().state.selection.main.head);
  }

  render() {
    const syms = this.list();
    const pos = this.view().state.selection.main.head;
    let sym = this.current();
    if (!sym) {
      for (const s of syms) if (s.kind === "part" && s.lang !== "md" && s.from <= pos && pos <= s.to) sym = s;
    }
    const kids = [];
    if (sym) kids.push(badge(sym), el("span", "sym-label", symbolLabel(sym, true)));
    else kids.push(el("span", "sym-label dim", translate(syms.length ? "Début du fichier" : "Aucune fonction dans ce fichier")));
    kids.push(el("span", "sym-caret", "⌄"));
    this.bar.replaceChildren(...kids);
    if (this.sideOn) this.renderSide();
  }

  jump(sym, selectName = true) {
    const v = this.view();
    const name = sym.name.replace(/^\s+/, "");
    const selection = selectName
      ? EditorSelection.range(sym.nameFrom, Math.min(v.state.doc.length, sym.nameFrom + name.length))
      : EditorSelection.cursor(sym.nameFrom);
    v.dispatch({ selection, effects: EditorView.scrollIntoView(sym.nameFrom, { y: "center" }) });
    v.focus();
  }

  openMenu() {
    closeMenu();
    const syms = this.list();
    const r = this.bar.getBoundingClientRect();
    const menu = el("div", "sym-menu");
    menu.style.left = `${r.left + 8}px`;
    menu.style.top = `${r.bottom + 2}px`;
    menu.style.maxHeight = `${Math.max(200, innerHeight - r.bottom - 40)}px`;
    const filter = el("input", "sym-filter");
    filter.placeholder = translate("Filtrer…");
    filter.spellcheck = false;
    const rows = el("div", "sym-rows");
    menu.append(filter, rows);
    document.body.append(menu);
    openMenuEl = menu;

    const cur = this.current();
    let shown = [];
    let selected = 0;
    const depthOf = (s) => syms.filter((o) => o !== s && o.lang !== "md" && o.from <= s.from && s.to <= o.to
      && !(o.from === s.from && o.to === s.to)).length;
    const draw = () => {
      const f = filter.value.trim().toLowerCase();
      shown = syms.filter((s) => `${s.container} ${s.name}`.toLowerCase().includes(f));
      selected = f ? 0 : Math.max(0, shown.indexOf(cur));
      rows.replaceChildren();
      if (!shown.length) {
        rows.append(el("div", "sym-empty dim", translate(syms.length ? "Rien ne correspond" : "Aucune fonction dans ce fichier")));
        return;
      }
      shown.forEach((s, i) => {
        const row = el("div", `sym-row${i === selected ? " selected" : ""}`);
        if (!f) row.style.paddingLeft = `${8 + 14 * Math.min(4, depthOf(s))}px`;
        row.append(badge(s), el("span", "sym-label", symbolLabel(s, !!f)), el("span", "sym-line dim", String(s.line)));
        row.addEventListener("mousedown", (e) => {
          e.preventDefault();
          closeMenu();
          this.jump(s);
        });
        rows.append(row);
      });
      rows.children[selected]?.scrollIntoView({ block: "nearest" });
    };
    const select = (i) => {
      rows.children[selected]?.classList.remove("selected");
      selected = Math.max(0, Math.min(shown.length - 1, i));
      rows.children[selected]?.classList.add("selected");
      rows.children[selected]?.scrollIntoView({ block: "nearest" });
    };
    filter.addEventListener("input", draw);
    filter.addEventListener("keydown", (e) => {
      if (e.key === "ArrowDown") select(selected + 1);
      else if (e.key === "ArrowUp") select(selected - 1);
      else if (e.key === "Enter" && shown[selected]) {
        closeMenu();
        this.jump(shown[selected]);
      } else if (e.key === "Escape") {
        closeMenu();
        this.view().focus();
      } else return;
      e.preventDefault();
    });
    const outside = (e) => {
      if (menu.contains(e.target)) return;
      if (openMenuEl === menu) closeMenu();
      removeEventListener("mousedown", outside, true);
    };
    addEventListener("mousedown", outside, true);
    draw();
    filter.focus();
  }

  toggleSide() {
    this.sideOn = !this.sideOn;
    this.side.classList.toggle("hidden", !this.sideOn);
    if (this.sideOn) this.renderSide();
    this.view().requestMeasure();
  }

  renderSide() {
    const v = this.view();
    const syms = this.list();
    const sym = this.current();
    const kids = [el("div", "sym-head", translate("Fonction"))];
    const section = (title, chips, none) => {
      kids.push(el("div", "sym-section", translate(title)));
      const box = el("div", "sym-chips");
      if (chips.length) box.append(...chips);
      else box.append(el("span", "dim", translate(none)));
      kids.push(box);
    };
    const chip = (text, tip, action) => {
      const b = el("button", "sym-chip", text);
      b.type = "button";
      if (tip) b.title = tip;
      b.addEventListener("click", action);
      return b;
    };
    if (!sym) {
      kids.push(el("p", "dim", translate("Place le curseur dans une fonction pour voir ses variables et ses appels.")));
    } else if (sym.kind === "class") {
      kids.push(el("p", "dim", translate("Classe {} : place le curseur dans une de ses méthodes.", sym.name)));
    } else {
      const title = el("button", "sym-title");
      title.type = "button";
      title.append(badge(sym), el("span", "", symbolLabel(sym, true)));
      title.addEventListener("click", () => this.jump(sym));
      kids.push(title);
      const facts = functionFacts(v.state, syms, sym, this.legacy, this.base);
      if (this.legacy || !sym.node) {
        kids.push(el("p", "dim", translate("Dart, Swift et shell : pas d'analyse des variables, seulement les appels par le texte.")));
      } else {
        section("Paramètres", facts.params.map((p) => el("span", "sym-chip", p)), "aucun");
        section("Variables", facts.vars.map((x) => chip(`${x.name} ×${x.ranges.length}`,
          translate("Sélectionne toutes ses occurrences dans la fonction : tape pour les renommer d'un coup"), () => {
            v.dispatch({ selection: EditorSelection.create(x.ranges.map((r) => EditorSelection.range(r.from, r.to))) });
            v.focus();
          })), "aucune");
        section("Appelle", facts.calls.map((c) => chip(`${c.name}()`, translate("Aller à sa définition"),
          () => this.goToDefinition(c.name))), "rien");
      }
      section("Appelée dans ce fichier", facts.callers.map((c) => {
        const b = chip("", null, () => {
          v.dispatch({ selection: { anchor: c.from }, effects: EditorView.scrollIntoView(c.from, { y: "center" }) });
          v.focus();
        });
        b.append(el("span", "", c.in ? symbolLabel(c.in, false) : translate("hors fonction")),
          el("span", "dim", ` ${translate("ligne {}", c.line)}`));
        return b;
      }), "nulle part");
      const all = el("button", "btn sym-project", translate("Appels dans tout le projet…"));
      all.type = "button";
      all.addEventListener("click", () => outlineHooks.searchProject?.(callsPattern(sym.name), true, this.remote));
      kids.push(all);
    }
    this.side.replaceChildren(...kids);
  }

  goToDefinition(name) {
    const sym = this.list().find((s) => s.kind !== "part" && s.name === name);
    if (sym) this.jump(sym);
    else outlineHooks.searchProject?.(definitionPattern(name), true, this.remote);
  }

  definitionAt(pos) {
    const name = identifierAt(this.view().state, pos);
    if (!name) return false;
    this.goToDefinition(name);
    return true;
  }
}
