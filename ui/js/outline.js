// Symbols of a file: from the syntax tree where the language has one, from
// line patterns for Dart, Swift and shell. Pure: works on an EditorState.
import { ensureSyntaxTree, syntaxTree } from "@codemirror/language";
import { NodeProp } from "@lezer/common";

export const OUTLINE_PARSE_MS = 200;

const CLASS_NODES = new Set(["ClassDeclaration", "ClassDefinition", "InterfaceDeclaration", "TraitDeclaration", "EnumDeclaration"]);
const FUNCTION_NODES = new Set(["FunctionDeclaration", "FunctionDefinition", "MethodDeclaration"]);
const NAME_NODES = new Set(["Name", "VariableDefinition", "PropertyDefinition", "VariableName", "TypeDefinition"]);
export const NEVER_VARIABLES = new Set(["$this", "this", "self", "console", "window", "document", "Math", "JSON"]);
const LANDMARKS = new Set(["head", "body", "header", "nav", "main", "section", "article", "aside", "footer", "form", "table"]);
const NOT_FUNCTIONS = new Set(["if", "for", "while", "switch", "catch", "return", "foreach", "elseif", "function", "new", "print", "echo"]);
const HEADING = /^(?:ATXHeading([1-6])|SetextHeading([12]))$/;

const BASES = { PHP: "php", JavaScript: "js", JSX: "js", TypeScript: "js", TSX: "js", HTML: "html", Python: "py", Markdown: "md" };
const WITHOUT_OUTLINE = new Set(["JSON", "YAML", "SQL", "CSS", "SCSS"]);

export const baseOf = (langName) => BASES[langName] ?? "other";
export const supportsOutline = (lang) => !!lang && !WITHOUT_OUTLINE.has(lang.name);

// The document's tree, the parser given `ms` to finish it; else the tree so far.
function treeOf(state, ms) {
  return ensureSyntaxTree(state, state.doc.length, ms) ?? syntaxTree(state);
}

// Visits every node under `top` in document order (a cursor is handed to
// `visit`); with enterMounted, also the overlay trees mounted on them (the
// HTML and scripts of a PHP file).
export function walkSyntax(state, visit, enterMounted, { top = null, ms = OUTLINE_PARSE_MS, until = Infinity } = {}) {
  const tree = treeOf(state, ms);
  const seen = new Set();
  const walk = (node) => {
    const key = `${node.type.id}:${node.from}:${node.to}`;
    if (seen.has(key)) return;
    seen.add(key);
    const c = node.cursor();
    let depth = 0;
    for (;;) {
      if (c.from >= until) return;
      visit(c);
      if (enterMounted && c.tree) {
        const mounted = c.tree.prop(NodeProp.mounted);
        if (mounted?.overlay?.length) {
          const hostFrom = c.from;
          let n = tree.resolveInner(hostFrom + mounted.overlay[0].from, 1);
          while (n && !(n.type === mounted.tree.type && n.from >= hostFrom)) n = n.parent;
          if (n) walk(n);
        }
      }
      if (c.firstChild()) {
        depth++;
        continue;
      }
      for (;;) {
        if (depth === 0) return;
        if (c.nextSibling()) break;
        c.parent();
        depth--;
      }
    }
  };
  walk(top ?? tree.topNode);
}

const lineOf = (state, pos) => state.doc.lineAt(pos).number;

function langAt(node, base) {
  if (base !== "php" && base !== "html") return base;
  for (let n = node.parent; n; n = n.parent) {
    if (n.name === "Script") return "js";
    if (n.name === "StyleSheet" || n.name === "Style") return "css";
    if (base === "php" && n.name === "Document") return "html";
  }
  return base;
}

function firstNameChild(node) {
  for (let c = node.firstChild; c; c = c.nextSibling) if (NAME_NODES.has(c.name)) return c;
  return null;
}

function elementPart(state, node) {
  const open = node.firstChild;
  if (!open || (open.name !== "OpenTag" && open.name !== "SelfClosingTag")) return null;
  let tag = null;
  let id = null;
  for (let c = open.firstChild; c; c = c.nextSibling) {
    if (c.name === "TagName") tag = state.sliceDoc(c.from, c.to).toLowerCase();
    else if (c.name === "Attribute") {
      const an = c.getChild("AttributeName");
      const av = c.getChild("AttributeValue") ?? c.getChild("UnquotedAttributeValue");
      if (an && av && state.sliceDoc(an.from, an.to).toLowerCase() === "id") id = state.sliceDoc(av.from, av.to).replace(/["']/g, "");
    }
  }
  if (!tag) return null;
  if (tag === "script") return { name: "<script>", lang: "js" };
  if (tag === "style") return { name: "<style>", lang: "css" };
  if (id !== null) return { name: `<${tag}#${id}>`, lang: "html" };
  if (LANDMARKS.has(tag)) return { name: `<${tag}>`, lang: "html" };
  return null;
}

export function extractSymbols(state, legacy, base) {
  if (legacy) return legacySymbols(state);
  const out = [];
  const classes = [];
  const add = (kind, name, node, from, to, nameFrom, lang) => {
    while (classes.length && classes[classes.length - 1].to <= from) classes.pop();
    const top = classes[classes.length - 1];
    const container = kind === "part" || !top ? "" : top.name;
    if (kind === "function" && top) kind = "method";
    const sym = { kind, name, container, from, to, nameFrom, line: lineOf(state, from), lang, node };
    if (kind === "class") classes.push(sym);
    out.push(sym);
  };
  walkSyntax(state, (c) => {
    const name = c.name;
    if (CLASS_NODES.has(name) || FUNCTION_NODES.has(name)) {
      const node = c.node;
      const n = firstNameChild(node);
      if (!n) return;
      const kind = CLASS_NODES.has(name) ? "class" : name === "MethodDeclaration" ? "method" : "function";
      add(kind, state.sliceDoc(n.from, n.to), node, node.from, node.to, n.from, langAt(node, base));
    } else if (name === "ArrowFunction" || name === "FunctionExpression") {
      const node = c.node;
      let prev = node.prevSibling;
      while (prev && prev.name === "Equals") prev = prev.prevSibling;
      if (prev?.name === "VariableDefinition" && node.parent) {
        const p = node.parent;
        add("function", state.sliceDoc(prev.from, prev.to), p, p.from, p.to, prev.from, langAt(node, base));
      }
    } else if (name === "PhpOpen" && base === "php") {
      const close = state.sliceDoc(c.to).indexOf("?>");
      const end = close < 0 ? state.doc.length : c.to + close + 2;
      if (lineOf(state, end) - lineOf(state, c.from) >= 3) add("part", "PHP", c.node, c.from, end, c.from, "php");
    } else if (name === "Element") {
      const node = c.node;
      const part = elementPart(state, node);
      if (part) add("part", part.name, node, node.from, node.to, node.from, part.lang);
    } else {
      const h = HEADING.exec(name);
      if (!h) return;
      const level = Number(h[1] ?? h[2]);
      let text = state.sliceDoc(c.from, c.to);
      text = h[1] ? text.replace(/^\s*#+\s*/, "").replace(/\s#+\s*$/, "") : text.replace(/\n[=-]+\s*$/, "");
      add("part", "  ".repeat(level - 1) + text.trim(), c.node, c.from, c.to, c.from, "md");
    }
  }, base === "php");
  return out.map((s, i) => [s, i]).sort((a, b) => a[0].from - b[0].from || a[1] - b[1]).map(([s]) => s);
}

const CLASS_LINE = /^\s*(?:@\w+\s+)*(?:(?:public|private|fileprivate|internal|open|final|abstract)\s+)*(?:class|struct|enum|protocol|extension|mixin)\s+([A-Za-z_]\w*)/;
const SWIFT_FUNC = /^\s*(?:@\w+\s+)*(?:(?:public|private|fileprivate|internal|open|static|final|override|class|mutating)\s+)*func\s+([A-Za-z_]\w*)/;
const DART_FUNC = /^\s*(?:(?:static|external|factory|const|final)\s+)?(?:[\w<>?,[\]]+\s+)?([A-Za-z_]\w*)\s*(?:<[^>]*>)?\s*\([^;]*\)\s*(?:async\s*)?(?:\{|=>)/;
const SHELL_FUNC = /^\s*(?:function\s+([\w-]+)|([\w-]+)\s*\(\)\s*\{?)/;

export function legacySymbols(state) {
  const out = [];
  let open = null;
  const doc = state.doc;
  for (let i = 1; i <= doc.lines; i++) {
    const line = doc.line(i);
    const text = line.text;
    const indented = /^\s/.test(text);
    if (!indented && text !== "" && !text.startsWith("}")) open = null;
    const at = (name) => line.from + Math.max(0, text.indexOf(name));
    const cls = CLASS_LINE.exec(text);
    if (cls) {
      const sym = { kind: "class", name: cls[1], container: "", from: line.from, to: line.to, nameFrom: at(cls[1]), line: i, lang: "other", node: null };
      out.push(sym);
      open = sym;
      continue;
    }
    let name = null;
    const f = SWIFT_FUNC.exec(text) ?? DART_FUNC.exec(text);
    if (f && !NOT_FUNCTIONS.has(f[1])) name = f[1];
    if (name === null) {
      const sh = SHELL_FUNC.exec(text);
      if (sh && !NOT_FUNCTIONS.has(sh[1] ?? sh[2])) name = sh[1] ?? sh[2];
    }
    if (name === null) continue;
    const method = indented && open;
    out.push({ kind: method ? "method" : "function", name, container: method ? open.name : "", from: line.from, to: line.to,
      nameFrom: at(name), line: i, lang: "other", node: null });
  }
  out.forEach((s, i) => { s.to = i + 1 < out.length ? Math.max(s.from, out[i + 1].from - 1) : doc.length; });
  return out;
}

export function symbolAt(symbols, pos) {
  let best = null;
  for (const s of symbols) {
    if (s.kind === "part" || pos < s.from || pos > s.to) continue;
    if (!best || s.from >= best.from) best = s;
  }
  return best;
}

export function symbolLabel(sym, withContainer) {
  const base = sym.kind === "function" || sym.kind === "method" ? `${sym.name}()` : sym.name.trim();
  return withContainer && sym.container ? `${sym.container} › ${base}` : base;
}

export const escapePattern = (name) => name.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

function calleeName(state, call) {
  const callee = call.firstChild;
  if (!callee) return null;
  const m = /([A-Za-z_$][\w$]*)[^\w$]*$/.exec(state.sliceDoc(callee.from, callee.to));
  return m ? m[1] : null;
}

const isCallee = (node) => node.parent?.name === "CallExpression" && node.parent.firstChild?.from === node.from;

function insideParams(node, symNode) {
  for (let n = node.parent; n && n.from >= symNode.from; n = n.parent) {
    if (n.name === "ParamList") return true;
    if (n.from === symNode.from && n.to === symNode.to) return false;
  }
  return false;
}

// Parameters, variables and calls of a function, and its callers in the file.
export function functionFacts(state, symbols, sym, legacy, base) {
  const facts = { params: [], vars: [], calls: [], callers: [] };
  if (legacy || !sym.node) {
    const re = new RegExp(`\\b${escapePattern(sym.name)}\\s*\\(`);
    for (let i = 1; i <= state.doc.lines; i++) {
      if (i === sym.line) continue;
      const line = state.doc.line(i);
      if (re.test(line.text)) facts.callers.push({ in: symbolAt(symbols, line.from), line: i, from: line.from });
    }
    return facts;
  }
  const vars = new Map();
  const calls = new Set();
  walkSyntax(state, (c) => {
    if (c.name === "CallExpression") {
      const name = calleeName(state, c.node);
      if (name && !calls.has(name)) {
        calls.add(name);
        facts.calls.push({ name, from: c.from });
      }
    } else if ((c.name === "VariableName" || c.name === "VariableDefinition") && c.from > sym.nameFrom) {
      const node = c.node;
      if (isCallee(node)) return;
      const name = state.sliceDoc(c.from, c.to);
      if (NEVER_VARIABLES.has(name)) return;
      if (!vars.has(name)) vars.set(name, []);
      vars.get(name).push({ from: c.from, to: c.to });
      if (insideParams(node, sym.node) && !facts.params.includes(name)) facts.params.push(name);
    }
  }, base === "php", { top: sym.node, until: sym.to });
  facts.vars = [...vars].map(([name, ranges]) => ({ name, ranges }));
  walkSyntax(state, (c) => {
    if (c.name !== "CallExpression" || calleeName(state, c.node) !== sym.name) return;
    facts.callers.push({ in: symbolAt(symbols, c.from), line: lineOf(state, c.from), from: c.from });
  }, base === "php");
  return facts;
}

// The identifier at a position (without a leading "$"), or null.
export function identifierAt(state, pos) {
  const line = state.doc.lineAt(pos);
  const off = pos - line.from;
  const text = line.text;
  let a = off;
  let b = off;
  while (a > 0 && /[\w$]/.test(text[a - 1])) a--;
  while (b < text.length && /[\w$]/.test(text[b])) b++;
  const word = text.slice(a, b).replace(/^\$/, "");
  return /^[A-Za-z_]\w*$/.test(word) ? word : null;
}

export const definitionPattern = (name) => `(function|def|func|class|fn)\\s+&?${escapePattern(name)}\\b`;
export const callsPattern = (name) => `\\b${escapePattern(name)}\\s*\\(`;
