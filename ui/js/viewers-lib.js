// The viewers' libraries, bundled apart (viewers.js) and loaded by the first
// viewer or preview that needs them, so start-up never parses them: pdf.js
// with its worker (served from the app, pdf.worker.mjs), marked and DOMPurify.
import "./streampolyfill.js";
import { getDocument, GlobalWorkerOptions } from "pdfjs-dist";
import { Lexer, marked } from "marked";
import DOMPurify from "dompurify";

GlobalWorkerOptions.workerSrc = new URL("pdf.worker.mjs", document.baseURI).href;

// The document of a PDF file's bytes. The bytes are handed over (not copied).
// No code is made from the file's fonts: `isEvalSupported` off.
export function openPdf(bytes) {
  return getDocument({ data: bytes, isEvalSupported: false, enableXfa: false }).promise;
}

const OPTIONS = { gfm: true, async: false };

export const sanitize = (html) => DOMPurify.sanitize(html);
// Scripts, handlers and script addresses out of a drawing, in place.
export const sanitizeSvg = (node) =>
  DOMPurify.sanitize(node, { IN_PLACE: true, USE_PROFILES: { svg: true, svgFilters: true } });

export function markdownHtml(text) {
  return sanitize(marked.parse(text, OPTIONS));
}

// Top-level blocks, each in a div carrying the line it starts on.
export function markdownBlocksHtml(text) {
  const tokens = Lexer.lex(text, OPTIONS);
  const links = tokens.links ?? {};
  let line = 1;
  let html = "";
  for (const token of tokens) {
    if (token.type !== "space") {
      const one = [token];
      one.links = links;
      html += `<div class="blk" data-line="${line}">${marked.parser(one, OPTIONS)}</div>`;
    }
    line += (token.raw.match(/\n/g) ?? []).length;
  }
  return sanitize(html);
}
