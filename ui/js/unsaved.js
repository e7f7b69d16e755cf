// Unsaved editors: their count in the status line and in the trees, saving
// them all, and the page refusing to unload while there are some.
import { plural, translate } from "./i18n.js";
import { showStatus } from "./frame.js";
import { allTabs, allTrees } from "./workspaces.js";
import { dirtyLabel } from "./wslogic.js";

export const isEditor = (t) => typeof t?.save === "function";
export const dirtyEditors = () => allTabs().filter((t) => isEditor(t) && t.dirty());

function countDirty() {
  const dirty = dirtyEditors();
  for (const t of allTrees()) {
    t.setDirty(dirty.filter((tab) => tab.backend?.id === t.backend.id).map((tab) => tab.path));
  }
  const label = dirtyLabel(dirty.length, translate);
  const el = document.getElementById("st-dirty");
  el.classList.toggle("hidden", !label);
  el.textContent = label ?? "";
}

export function installUnsaved() {
  window.addEventListener("kel-dirty", countDirty);
  window.addEventListener("beforeunload", (e) => {
    if (dirtyEditors().length) e.preventDefault();
  });
}

export async function saveAll() {
  let ok = 0;
  let failed = 0;
  for (const tab of dirtyEditors()) {
    if (await tab.save()) ok++;
    else failed++;
  }
  if (ok + failed === 0) return;
  if (!failed) showStatus(plural(translate, ok, "{} fichier enregistré", "{} fichiers enregistrés", ok));
  else showStatus(plural(translate, failed, "{} fichier non enregistré : voir les bandeaux",
    "{} fichiers non enregistrés : voir les bandeaux", failed), true);
}
