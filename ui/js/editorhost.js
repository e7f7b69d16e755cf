// Opens files in editor tabs for the workspaces. The editor (CodeMirror, its
// languages, the outline) is a chunk of its own, fetched with its stylesheet
// on the first file opened, so start-up never parses it.
import { translate } from "./i18n.js";
import { showStatus } from "./frame.js";
import { racineDe } from "./workspaces.js";

let chunk = null;
export function loadEditor() {
  if (!chunk) {
    const css = document.createElement("link");
    css.rel = "stylesheet";
    css.href = "editor.css";
    document.head.appendChild(css);
    chunk = import("./editortab.js").then((m) => {
      m.EditorTab.racineDe = racineDe;
      return m;
    });
    chunk.catch(() => { chunk = null; });
  }
  return chunk;
}

// The workspaces' `openFile` tool: a failure is reported here, and the
// workspace gets no tab.
export async function openEditor(ws, backend, path, line = null, text = null, isRegex = false) {
  try {
    const { openFile } = await loadEditor();
    const tab = await openFile(backend, path, () => ws.root);
    // once the layout shows it, so the view can scroll
    if (line != null) setTimeout(() => tab.reveal?.(line, text, isRegex), 0);
    return tab;
  } catch (err) {
    showStatus(translate("Ouverture impossible : {}", String(err)), true);
    return null;
  }
}
