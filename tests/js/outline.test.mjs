// Symbols per language from real parsers on an EditorState (no page), the
// line patterns of the languages without a tree, and the function facts.
import test from "node:test";
import assert from "node:assert/strict";
import { EditorState } from "@codemirror/state";
import { languageFor } from "../../ui/js/editorlogic.js";
import {
  baseOf, definitionPattern, extractSymbols, functionFacts, identifierAt, supportsOutline, symbolAt, symbolLabel,
} from "../../ui/js/outline.js";

async function stateFor(path, doc) {
  const lang = languageFor(path);
  const state = EditorState.create({ doc, extensions: lang ? [await lang.load()] : [] });
  return { state, lang, syms: lang ? extractSymbols(state, lang.legacy, baseOf(lang.name)) : [] };
}
const brief = (syms) => syms.map((s) => [s.kind, s.name, s.container, s.line, s.lang]);

const CASES = [
  ["app.js", "const f = () => 1;\nclass C {\n  m(a) { return a; }\n}\nfunction g(y) { return y; }\n", [
    ["function", "f", "", 1, "js"], ["class", "C", "", 2, "js"], ["method", "m", "C", 3, "js"], ["function", "g", "", 5, "js"]]],
  ["view.tsx", "interface P { a: number }\nexport const V = function (p: P) { return <div/>; };\n", [
    ["class", "P", "", 1, "js"], ["function", "V", "", 2, "js"]]],
  ["page.php", "<html><body>\n<?php\nclass K {\n  function run($a) { return $a; }\n}\n?>\n<section><div id=\"x\">a</div><div>b</div></section>\n<script>function inScript() {}</script>\n</body></html>\n", [
    ["part", "<body>", "", 1, "html"], ["part", "PHP", "", 2, "php"], ["class", "K", "", 3, "php"], ["method", "run", "K", 4, "php"],
    ["part", "<section>", "", 7, "html"], ["part", "<div#x>", "", 7, "html"], ["part", "<script>", "", 8, "js"],
    ["function", "inScript", "", 8, "js"]]],
  ["short.php", "<p>a</p>\n<?php echo 1; ?>\n<p>b</p>\n", []],
  ["index.html", "<html><head></head><body><section>a</section><div>b</div><nav id='n'></nav><style>a{}</style></body></html>", [
    ["part", "<head>", "", 1, "html"], ["part", "<body>", "", 1, "html"], ["part", "<section>", "", 1, "html"],
    ["part", "<nav#n>", "", 1, "html"], ["part", "<style>", "", 1, "css"]]],
  ["tool.py", "class P:\n    def m(self, a):\n        return a\n\ndef f(x):\n    return x\n", [
    ["class", "P", "", 1, "py"], ["method", "m", "P", 2, "py"], ["function", "f", "", 5, "py"]]],
  ["notes.md", "# Title\n\ntext\n\n## Sub ##\n\nOther\n-----\n", [
    ["part", "Title", "", 1, "md"], ["part", "  Sub", "", 5, "md"], ["part", "  Other", "", 7, "md"]]],
  ["app.swift", "class A {\n  func m() {\n    if (x) {\n    }\n  }\n}\nfunc top() {}\n", [
    ["class", "A", "", 1, "other"], ["method", "m", "A", 2, "other"], ["function", "top", "", 7, "other"]]],
  ["main.dart", "class W extends S {\n  Widget build(BuildContext c) {\n    return x;\n  }\n}\nFuture<void> main() async {\n}\n", [
    ["class", "W", "", 1, "other"], ["method", "build", "W", 2, "other"], ["function", "main", "", 6, "other"]]],
  ["run.sh", "function one {\n}\ntwo-b() {\n}\nif true; then\nfi\n", [
    ["function", "one", "", 1, "other"], ["function", "two-b", "", 3, "other"]]],
];

test("symbols per language", async () => {
  for (const [path, doc, want] of CASES) {
    const { syms } = await stateFor(path, doc);
    assert.deepEqual(brief(syms), want, path);
  }
});

test("languages without an outline", () => {
  for (const p of ["a.json", "a.css", "a.scss", "a.yml", "a.sql", "a.txt"]) assert.equal(supportsOutline(languageFor(p)), false, p);
  for (const p of ["a.js", "a.php", "a.md", "a.sh", "a.py"]) assert.equal(supportsOutline(languageFor(p)), true, p);
});

test("line-pattern symbols end where the next begins", async () => {
  const { state, syms } = await stateFor("x.sh", "a() {\n}\nb() {\n}\n");
  assert.equal(syms[0].to, syms[1].from - 1);
  assert.equal(syms[1].to, state.doc.length);
});

test("labels, the symbol at a position and the current part", async () => {
  const { state, syms } = await stateFor("app.js", CASES[0][1]);
  const m = syms.find((s) => s.name === "m");
  assert.equal(symbolLabel(m, true), "C › m()");
  assert.equal(symbolLabel(m, false), "m()");
  assert.equal(symbolAt(syms, state.doc.line(3).from + 6), m, "the innermost symbol wins");
  assert.equal(symbolAt(syms, state.doc.line(2).from + 2).name, "C");
  assert.equal(symbolAt(syms, state.doc.length), null);
});

test("function facts: parameters, variables, calls and callers", async () => {
  const src = "function helper(n) { return n * 2; }\nfunction work(a, b) {\n  const x = helper(a);\n  console.log(x, b);\n  return helper(x);\n}\nwork(1, 2);\n";
  const { state, syms, lang } = await stateFor("w.js", src);
  const work = syms.find((s) => s.name === "work");
  const f = functionFacts(state, syms, work, false, baseOf(lang.name));
  assert.deepEqual(f.params, ["a", "b"]);
  assert.deepEqual(f.vars.map((v) => [v.name, v.ranges.length]), [["a", 2], ["b", 2], ["x", 3]]);
  assert.deepEqual(f.calls.map((c) => c.name), ["helper", "log"]);
  assert.deepEqual(f.callers.map((c) => [c.in, c.line]), [[null, 7]]);
  const helper = syms.find((s) => s.name === "helper");
  const h = functionFacts(state, syms, helper, false, "js");
  assert.deepEqual(h.callers.map((c) => [c.in?.name, c.line]), [["work", 3], ["work", 5]]);
});

test("legacy callers are found by text", async () => {
  const { state, syms } = await stateFor("x.sh", "greet() {\n  echo hi\n}\ngreet ()\ngreeting()\n");
  const f = functionFacts(state, syms, syms[0], true, "other");
  assert.deepEqual(f.callers.map((c) => c.line), [4]);
});

test("identifiers under the pointer and the definition pattern", async () => {
  const { state } = await stateFor("a.php", "<?php $total = sum($a);");
  assert.equal(identifierAt(state, 8), "total");
  assert.equal(identifierAt(state, 13), null, "punctuation");
  assert.equal(definitionPattern("a.b"), "(function|def|func|class|fn)\\s+&?a\\.b\\b");
});
