// The viewers' libraries, bundled apart (viewers.js) and loaded by the first
// viewer or preview that needs them, so start-up never parses them: pdf.js
// with its worker (served from the app, pdf.worker.mjs), marked and DOMPurify.
import "./streampolyfill.js";
import { getDocument, GlobalWorkerOptions, PDFDataRangeTransport, PDFWorker } from "pdfjs-dist";
import { Lexer, marked } from "marked";
import DOMPurify from "dompurify";

GlobalWorkerOptions.workerSrc = new URL("pdf.worker.mjs", document.baseURI).href;

// The document of a PDF file: its bytes (handed over, not copied), or for a
// large file {length, read (begin, end) → Promise<Uint8Array>}, from which
// only the parts the drawn pages need are read. No code is made from the
// file's fonts: `isEvalSupported` off.
let worker = null;
// The shared worker, once made (tests look at it).
export const pdfWorker = () => worker;
export function openPdf(source) {
  // One worker for every document: starting one parses its 1 MB of script.
  worker ??= new PDFWorker();
  const common = { isEvalSupported: false, enableXfa: false, worker };
  // pdf.js transfers what it is given to its worker, and arrays the bridge
  // filled natively cannot be transferred: it gets copies.
  if (source instanceof Uint8Array) return getDocument({ ...common, data: source.slice() }).promise;
  const range = new PDFDataRangeTransport(source.length, null);
  let failed = null;
  const task = getDocument({
    ...common, range, length: source.length, rangeChunkSize: 256 * 1024, disableAutoFetch: true, disableStream: true,
  });
  // A failed read ends the loading with the read's error.
  range.requestDataRange = (begin, end) => {
    source.read(begin, end).then((chunk) => range.onDataRange(begin, chunk.slice()), (e) => {
      failed ??= e;
      task.destroy();
    });
  };
  return task.promise.catch((e) => {
    throw failed ?? e;
  });
}

const OPTIONS = { gfm: true, async: false };

export const sanitize = (html) => DOMPurify.sanitize(html);
// Scripts, handlers and script addresses out of a drawing, in place.
export const sanitizeSvg = (node) =>
  DOMPurify.sanitize(node, { IN_PLACE: true, USE_PROFILES: { svg: true, svgFilters: true } });

// A panel's Markdown as a fragment: no scripts, handlers, frames, forms or styles.
export const markdownFragment = (text) =>
  DOMPurify.sanitize(marked.parse(text, { async: false }), { RETURN_DOM_FRAGMENT: true, FORBID_TAGS: ["form", "style"] });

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
