// The print page of an editor tab: numbered lines with their syntax colours
// as "tok-" classes, coloured for paper by PRINT_STYLE.
import { ensureSyntaxTree } from "@codemirror/language";
import { classHighlighter, highlightTree } from "@lezer/highlight";
import { escapeHtml, printLines } from "./printpage.js";

export const PRINT_PARSE_MS = 2000;

export function printHighlighted(state, title, parseMs = PRINT_PARSE_MS) {
  const lines = [""];
  const add = (text, classes) => {
    const parts = text.split("\n");
    parts.forEach((part, i) => {
      if (i > 0) lines.push("");
      if (part !== "") lines[lines.length - 1] += classes ? `<span class="${classes}">${escapeHtml(part)}</span>` : escapeHtml(part);
    });
  };
  const doc = state.doc;
  const tree = ensureSyntaxTree(state, doc.length, parseMs);
  let at = 0;
  if (tree && tree.length >= doc.length) {
    highlightTree(tree, classHighlighter, (from, to, classes) => {
      if (from > at) add(doc.sliceString(at, from));
      add(doc.sliceString(from, to), classes);
      at = to;
    });
  }
  add(doc.sliceString(at));
  return printLines(title, lines);
}
