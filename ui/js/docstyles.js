// Document styles shared by the Markdown preview, Markdown printing and the
// print page.

export const MARKDOWN_STYLE = `
body { margin: 0; font-size: 15px; line-height: 1.6;
  font-family: -apple-system, BlinkMacSystemFont, "Helvetica Neue", "Cantarell", sans-serif; }
main { max-width: 820px; margin: 0 auto; padding: 28px 36px 60px; }
h1, h2, h3, h4 { line-height: 1.25; margin: 1.4em 0 0.5em; }
h1 { font-size: 1.9em; }
h2 { font-size: 1.45em; padding-bottom: 0.25em; }
h3 { font-size: 1.2em; }
p, ul, ol, blockquote, pre, table { margin: 0 0 1em; }
code { font-family: Menlo, "DejaVu Sans Mono", monospace; font-size: 0.88em; padding: 0.15em 0.35em; border-radius: 4px; }
pre { padding: 12px 14px; border-radius: 6px; overflow-x: auto; }
pre code { padding: 0; background: none; }
blockquote { margin-left: 0; padding: 0 1em; }
table { border-collapse: collapse; }
th, td { padding: 6px 12px; text-align: left; }
img { max-width: 100%; }
hr { height: 1px; border: 0; margin: 2em 0; }
li > p { margin: 0; }
`;

export const MARKDOWN_PRINT_STYLE = MARKDOWN_STYLE + `
body { background: #fff; color: #1a1a1a; }
main { max-width: none; padding: 0; }
a { color: #1a4fa0; }
h1, h2, h3 { color: #111; break-after: avoid; page-break-after: avoid; }
h2 { border-bottom: 1px solid #ddd; }
code { background: #f2f2f2; }
pre { background: #f6f6f6; border: 1px solid #e3e3e3; }
blockquote { border-left: 3px solid #e9a23b; color: #555; }
th, td { border: 1px solid #ccc; }
th { background: #f2f2f2; }
hr { background: #ddd; }
pre, table, img, blockquote { break-inside: avoid; page-break-inside: avoid; }
@page { margin: 18mm 16mm; }
`;

export const PRINT_PAGE_STYLE = MARKDOWN_PRINT_STYLE + `
@media screen {
  body { background: #e9e9ec; }
  main { max-width: 780px; margin: 64px auto 40px; padding: 56px 64px; background: #fff;
    box-shadow: 0 2px 16px rgba(0,0,0,0.15); }
  .toolbar { position: fixed; top: 0; left: 0; right: 0; z-index: 10; display: flex; flex-wrap: nowrap;
    align-items: center; gap: 10px; padding: 10px 16px; background: #232428; color: #dcdde2;
    font: 13px system-ui, sans-serif; }
  .toolbar .spacer { flex: 1; }
  .toolbar .hint { color: #a0a2ab; }
  .toolbar button { height: 30px; padding: 0 14px; border-radius: 6px; border: 1px solid #3a3c42;
    background: #2c2d32; color: inherit; cursor: pointer; }
  .toolbar button.primary { border-color: #5a4520; background: #3a2e18; color: #f3d9a8; }
}
@media print {
  body { background: #fff; }
  .toolbar { display: none; }
  main { margin: 0; padding: 0; box-shadow: none; max-width: none; }
}
`;
