// Where other areas plug into the editor. Imported by the editor chunk, the
// viewers and the workspaces alike; nothing here loads the editor.
//
// Preview panes beside the text of Markdown, SVG and HTML files:
//   registerPreview(kind, factory), kind "markdown" | "svg" | "html".
//   factory(frame, host) → preview, called once per tab with its <iframe
//   class="preview"> and the tab's host:
//     host.backend, host.path, host.racine () → root folder for the page preview
//     host.text () → the document
//     host.cursor () → the cursor offset
//     host.topLine () → {line, fraction, atEnd}: the editor's top visible line
//     host.scrollToLine (line, atEnd): scroll the editor (its own echo is muted)
//     host.selectRange (from, to): select, scroll to the middle, focus the editor
//     host.showRange (from, to): select and scroll to the middle, focus left where it is
//     host.replaceRange (from, to, text): edit without a preview refresh
//   preview members (all optional but render):
//     render ({text, cursor, top}) → Promise | void     (called after the pause)
//     cursor (offset)          the selection moved (SVG: highlight the shape)
//     scrolled (top)           the editor scrolled (Markdown: follow it)
//     toggleTextes () → bool   HTML "Textes" mode; the answer is the new state
//     printHtml (text) → Promise<string>   Markdown printing
//     close ()                 the pane was switched off (or the tab closed, without dispose)
//     dispose ()               the tab closed
//
// Viewers of the file kinds that are not text:
//   registerViewers({kindOf (path) → "pdf" | "image" | "apercu" | "archive" | "text",
//                    open (kind, backend, path, bytes | null, localRoot) → Tab})
//   Without one every file opens as text and a binary file is refused.

export const previewProviders = new Map();
export function registerPreview(kind, factory) {
  previewProviders.set(kind, factory);
}

export const viewers = { kindOf: null, open: null };
export function registerViewers({ kindOf, open }) {
  viewers.kindOf = kindOf;
  viewers.open = open;
}

// The outline's project-wide search: (pattern, isRegex, remote); filled by
// the workspaces.
export const outlineHooks = { searchProject: null };
