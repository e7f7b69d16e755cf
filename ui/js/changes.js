// What the native side reports happened outside the page: files changed on
// disk or by an assistant, a connection lost and found again, an FTP mirror's
// progress.
import { dirname, listen } from "./api.js";
import { plural, translate } from "./i18n.js";
import { showStatus } from "./frame.js";
import { allTabs, allTrees, tools } from "./workspaces.js";
import { trimEnd } from "./wslogic.js";

const FS_DEBOUNCE_MS = 200;

function listenFileChanges() {
  let pending = new Set();
  let timer = null;
  listen("fs-changed", (e) => {
    for (const p of Array.isArray(e?.payload) ? e.payload : []) if (typeof p === "string") pending.add(p);
    clearTimeout(timer);
    timer = setTimeout(() => {
      const paths = [...pending];
      pending = new Set();
      const folders = new Set(paths.map((p) => dirname(trimEnd(p))));
      for (const t of allTrees()) if (!t.backend.remote) t.changed(paths);
      for (const tab of allTabs()) {
        if (tab.backend && !tab.backend.remote && paths.includes(tab.path)) tab.diskChanged?.();
        if (Array.isArray(tab.surveilles) && tab.surveilles.some((f) => folders.has(trimEnd(f)))) tab.disqueChange?.();
      }
      tools.panels?.changed?.([...folders]);
    }, FS_DEBOUNCE_MS);
  });
  listen("kel-changed", (e) => {
    const { backend, path } = e?.payload ?? {};
    if (typeof path !== "string") return;
    for (const tab of allTabs()) if (tab.backend?.id === backend && tab.path === path) tab.externalChange?.();
    for (const t of allTrees()) if (t.backend.id === backend) t.externalChange(path);
  });
}

function listenConnections() {
  listen("remote-status", (e) => {
    const { label, state: st } = e?.payload ?? {};
    if (st === "reconnecting") showStatus(translate("Connexion à {} perdue, reconnexion…", label));
    else if (st === "reconnected") showStatus(translate("Reconnecté à {}", label));
    else showStatus(translate("Connexion à {} perdue : reconnexion impossible", label), true);
  });
  listen("ftp-miroir", (e) => {
    const { label, fetched, scanned, done } = e?.payload ?? {};
    showStatus(done ? plural(translate, fetched, "Miroir de {} à jour : {} fichier copié sur {}",
      "Miroir de {} à jour : {} fichiers copiés sur {}", label, fetched, scanned)
      : translate("Miroir de {} : {} fichiers copiés…", label, fetched));
  });
}

export function installChanges() {
  listenFileChanges();
  listenConnections();
}
