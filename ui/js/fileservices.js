// Plugs file information, other applications and archive extraction into every
// file tree of the page. Called once at start-up, whoever mounts the trees.
import { basename, emit } from "./api.js";
import { translate } from "./i18n.js";
import { showStatus } from "./frame.js";
import { setTreeServices } from "./tree.js";
import { copyPaths, fileBadge, home, openInApp, openWithEntries, showInfo, tildePath } from "./fileinfo.js";

const entryOf = (path) => ({ path, name: basename(path) });

// The badge markup comes from fixed tables; names never reach it as markup.
function badgeElement(name) {
  const holder = document.createElement("span");
  holder.innerHTML = fileBadge(name);
  return holder.firstElementChild ?? holder;
}

// The tree's submenu holds plain entries: no separators, notes disabled.
async function openWithItems(backend, path) {
  const items = await openWithEntries(backend, entryOf(path));
  return items
    .filter((e) => !e.separator)
    .map((e) => (e.action ? { label: e.label, action: e.action } : { label: e.label, disabled: true }));
}

// Extracts an archive of any place, beside it or into a local folder, and
// tells the trees showing the created entry.
export async function extractArchive(backend, path, into = null) {
  const name = basename(path);
  showStatus(backend.remote && !into
    ? translate("Décompression de « {} » sur {}…", name, backend.label)
    : translate("Décompression de « {} »…", name));
  let created;
  try {
    created = await backend.archiveExtract(path, into ?? null);
  } catch (e) {
    showStatus(translate("Décompression impossible : {}", String(e?.message ?? e)), true);
    return null;
  }
  showStatus(translate("« {} » décompressé dans « {} »", name, tildePath(created, await home())));
  await emit("kel-changed", { backend: into ? "local" : backend.id, path: created }).catch(() => {});
  return created;
}

export function installFileServices() {
  setTreeServices({
    fileBadge: badgeElement,
    openInApp: (backend, path) => openInApp(backend, entryOf(path)),
    openWithMenu: openWithItems,
    showInfo: (backend, path) => showInfo(backend, entryOf(path)),
    copyPaths: (paths) => copyPaths(paths),
    extractArchive,
  });
}
