// What every file tree of the page shares: the services other areas of the
// interface plug in, and the table of trees, so that a drag reaches any of them.
import { translate } from "./i18n.js";
import { showStatus } from "./frame.js";
import { el } from "./dom.js";

// Every tree of the page, by element (`FileTree.all`).
export const trees = new Map();

// Each service is optional: a menu entry whose service is missing is not offered.
//   fileBadge (name) → Element         the file-type badge of a row
//   openInApp (backend, path)          "Ouvrir": the system's default application
//   openWithMenu (backend, path) → Promise<[{label, action}]>   "Ouvrir avec" submenu
//   showInfo (backend, path)           "Informations"
//   copyPaths (paths)                  "Copier le chemin" / "Copier les {} chemins"
//   extractArchive (backend, path, localFolder | null)   archive entries
//   copyItems (srcBackend, items, dstBackend, dstFolder) copies (drops with Alt or
//                                      across places, send / download entries)
//   dragOut (backend, items)           a drag that leaves the window
// Install them with `setTreeServices({...})`; later calls replace single members.
export const treeServices = {
  fileBadge: defaultBadge,
  openInApp: null,
  openWithMenu: null,
  showInfo: null,
  copyPaths: defaultCopyPaths,
  extractArchive: null,
  copyItems: null,
  dragOut: null,
};

export function setTreeServices(services) {
  for (const [k, v] of Object.entries(services ?? {})) {
    if (!(k in treeServices)) throw new Error(`unknown tree service ${k}`);
    treeServices[k] = v;
  }
}

function defaultBadge(name) {
  const at = name.lastIndexOf(".");
  const ext = at > 0 ? name.slice(at + 1, at + 5).toUpperCase() : "";
  const b = el("span", "badge", ext);
  if (ext) b.dataset.ext = ext.toLowerCase();
  return b;
}

async function defaultCopyPaths(paths) {
  const text = paths.join("\n");
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    const ta = el("textarea");
    ta.value = text;
    document.body.append(ta);
    ta.select();
    document.execCommand("copy");
    ta.remove();
  }
  showStatus(paths.length === 1 ? translate("Chemin copié") : translate("{} chemins copiés", paths.length));
}
