// The start-up sequence: the page's wiring to the native side's events, the
// sidebar, the first workspace on the stored root (else the home folder), the
// saved lists, then the paths handed over on the command line.
import { api, listen } from "./api.js";
import { translate } from "./i18n.js";
import { installFailureReporting, installMenuDismissal, showStatus } from "./frame.js";
import { FileTree } from "./tree.js";
import { installChanges } from "./changes.js";
import { installDesktopDrop } from "./desktopdrop.js";
import { applyLanguage, followLanguageChoice } from "./language.js";
import { onMenu } from "./menucommands.js";
import { openPaths } from "./openpaths.js";
import { onQuit } from "./quit.js";
import { loadRecent, rememberPath } from "./recent.js";
import { store } from "./store.js";
import { installUnsaved } from "./unsaved.js";
import { scheduleUpdateCheck } from "./updatecheck.js";
import { installSidebar, newWorkspace, setSideWidth, state, tools } from "./workspaces.js";
import { lastName, readSideWidth } from "./wslogic.js";

function installNativeEvents() {
  followLanguageChoice();
  installChanges();
  listen("quitter", () => onQuit());
  listen("menu-fichier", (e) => onMenu(e?.payload));
  installDesktopDrop();
  installUnsaved();
  scheduleUpdateCheck();
  loadRecent();
}

// The stored root while it still lists, else the home folder.
async function firstRoot() {
  let root = store.get("root");
  if (root) {
    try {
      await api.listDir(root);
    } catch {
      root = null;
    }
  }
  let home = "";
  try {
    home = await api.homeDir();
  } catch {
    // without the native side there is no folder to show
  }
  FileTree.home = home;
  return root || home;
}

export async function start() {
  applyLanguage();
  installFailureReporting();
  installMenuDismissal();
  const bridged = !!globalThis.__velmorBridge;
  if (bridged) installNativeEvents();
  installSidebar(store);
  const width = readSideWidth(store.get("side-width"));
  if (width !== null) setSideWidth(width);

  state.defaultRoot = await firstRoot();
  state.onRootChosen = (folder) => {
    store.set("root", folder);
    rememberPath(folder);
  };
  if (state.defaultRoot) {
    const name = lastName(state.defaultRoot);
    await newWorkspace(name === "/" ? translate("Local") : name, state.defaultRoot);
  }
  await Promise.allSettled([tools.clients?.load?.(), tools.assistants?.load?.(), tools.panels?.load?.()]);
  showStatus(translate("Prêt"));
  if (bridged) {
    try {
      await openPaths(await api.openedTake());
    } catch {
      // nothing handed over
    }
    listen("ouvrir-fichiers", async () => openPaths(await api.openedTake().catch(() => [])));
  }
}
