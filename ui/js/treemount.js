// One local tree in the sidebar's local panel, with the change wiring that
// keeps it current: folder watching of what it has loaded, `fs-changed` after
// a short debounce, `kel-changed`. Workspaces will own their trees later; this
// mount then goes, and `followChanges` serves them all.
import { api, listen, localBackend } from "./api.js";
import { openDialog, showStatus } from "./frame.js";
import { translate } from "./i18n.js";
import { FileTree } from "./tree.js";

const FS_DEBOUNCE_MS = 200;
const WATCH_EVERY_MS = 1000;

// Follows changes for every tree of the page (FileTree.all).
export async function followChanges() {
  const trees = () => [...FileTree.all.values()];
  let pending = new Set();
  let timer = null;
  await listen("fs-changed", (e) => {
    for (const p of e?.payload ?? []) pending.add(p);
    clearTimeout(timer);
    timer = setTimeout(() => {
      const paths = [...pending];
      pending = new Set();
      for (const t of trees()) if (!t.backend.remote) t.changed(paths);
    }, FS_DEBOUNCE_MS);
  });
  await listen("kel-changed", (e) => {
    const { backend, path } = e?.payload ?? {};
    if (typeof path !== "string") return;
    for (const t of trees()) if (t.backend.id === backend) t.externalChange(path);
  });
  // The watched folders are the ones the local trees have listed; sent only on change.
  let sent = null;
  setInterval(() => {
    const dirs = [...new Set(trees().filter((t) => !t.backend.remote).flatMap((t) => t.loadedDirs()))].sort();
    const key = dirs.join("\n");
    if (key === sent) return;
    sent = key;
    api.watchDirs(dirs).catch((err) => showStatus(translate("Surveillance des dossiers impossible : {}", String(err)), true));
  }, WATCH_EVERY_MS);
}

export async function mountLocalTree(hooks = {}) {
  const host = document.getElementById("tree-host");
  const label = document.getElementById("root-name");
  const element = document.createElement("div");
  host.append(element);
  const tree = new FileTree(element, document.getElementById("ctx"), label, hooks, localBackend);
  const on = (id, f) => document.getElementById(id)?.addEventListener("click", f);
  on("local-refresh", () => tree.refreshAll());
  on("new-file", () => tree.startCreate("file"));
  on("new-dir", () => tree.startCreate("dir"));
  on("open-folder", async () => {
    const chosen = await openDialog({ directory: true, defaultPath: tree.root });
    if (typeof chosen === "string") tree.setRoot(chosen);
  });
  try {
    FileTree.home = await api.homeDir();
    await tree.setRoot(FileTree.home);
  } catch (err) {
    showStatus(String(err), true);
  }
  return tree;
}
