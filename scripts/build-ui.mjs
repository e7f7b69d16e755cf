// Bundles the interface into an assets folder and writes the GResource list.
// usage: node scripts/build-ui.mjs OUT_DIR
import { build } from "esbuild";
import { mkdirSync, readdirSync, copyFileSync, readFileSync, rmSync, writeFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";

const out = process.argv[2];
if (!out) throw new Error("usage: build-ui.mjs OUT_DIR");
// Chunk names change with their content: old ones must not stay in the resource.
rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });

// One split build: the page's entry points share their modules through
// chunks, and what an area imports with import() (the editor, each language
// pack, the terminal emulator) becomes a chunk fetched on first use, so
// start-up never parses it.
const split = await build({
  entryPoints: { app: "ui/js/main.js", print: "ui/js/print.js" },
  bundle: true,
  splitting: true,
  format: "esm",
  target: "safari16",
  minify: true,
  sourcemap: false,
  outdir: out,
  chunkNames: "chunks/[name]-[hash]",
  metafile: true,
  logLevel: "warning",
  loader: { ".woff2": "file", ".ttf": "file" },
});

// A bundle of its own, fetched by the first piece that needs it, so start-up
// never parses it.
const lazyBundle = (entryPoints) => build({
  entryPoints,
  bundle: true,
  format: "esm",
  target: "safari16",
  minify: true,
  sourcemap: false,
  outdir: out,
  logLevel: "warning",
});
copyFileSync("node_modules/@xterm/xterm/css/xterm.css", join(out, "xterm.css"));

// The viewers' libraries (pdf.js, marked, DOMPurify): their own bundle, fetched
// by the first viewer or preview; the PDF worker beside it, with the stream
// iteration WebKitGTK lacks.
await lazyBundle({ viewers: "ui/js/viewers-lib.js" });
writeFileSync(join(out, "pdf.worker.mjs"),
  readFileSync("ui/js/streampolyfill.js", "utf8") + readFileSync("node_modules/pdfjs-dist/build/pdf.worker.min.mjs", "utf8"));

// Static files: everything in ui/ except the script sources.
const copyTree = (from, to) => {
  mkdirSync(to, { recursive: true });
  for (const name of readdirSync(from)) {
    const src = join(from, name);
    if (statSync(src).isDirectory()) {
      if (name !== "js") copyTree(src, join(to, name));
    } else {
      copyFileSync(src, join(to, name));
    }
  }
};
copyTree("ui", out);

// The chunks a page imports statically are announced with its entry, so the
// engine fetches them at once instead of one import level at a time.
const preloads = (entry) => {
  const meta = split.metafile.outputs[relative(".", join(out, entry))] ?? split.metafile.outputs[join(out, entry)];
  return (meta?.imports ?? []).filter((i) => i.kind === "import-statement")
    .map((i) => relative(out, i.path)).map((f) => `<link rel="modulepreload" href="${f}">`).join("\n");
};
for (const [page, entry] of [["index.html", "app.js"], ["print.html", "print.js"]]) {
  const file = join(out, page);
  const html = readFileSync(file, "utf8");
  const tag = `<link rel="modulepreload" href="${entry}">`;
  if (html.includes(tag)) writeFileSync(file, html.replace(tag, `${tag}\n${preloads(entry)}`));
}

const files = [];
const walk = (dir) => {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) walk(p);
    else if (name !== "velmor.gresource.xml") files.push(relative(out, p));
  }
};
walk(out);
files.sort();

// The scripts the shell injects into its views, as written: a resource of
// their own (/velmor/injected/), which the app's scheme does not serve.
const injected = readdirSync("ui/js/injected").filter((f) => f.endsWith(".js")).sort();
mkdirSync(join(out, "injected"));
for (const f of injected) copyFileSync(join("ui/js/injected", f), join(out, "injected", f));

const xml = `<?xml version="1.0" encoding="UTF-8"?>
<gresources>
  <gresource prefix="/velmor/app">
${files.map((f) => `    <file>${f}</file>`).join("\n")}
  </gresource>
  <gresource prefix="/velmor">
${injected.map((f) => `    <file>injected/${f}</file>`).join("\n")}
  </gresource>
</gresources>
`;
writeFileSync(join(out, "velmor.gresource.xml"), xml);
