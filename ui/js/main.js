import { api, localBackend, remoteBackend } from "./api.js";
import { translate, translateDom } from "./i18n.js";
import * as frame from "./frame.js";
import { Tab } from "./tabs.js";
import { FileTree, setTreeServices } from "./tree.js";
import { FileTab } from "./filetab.js";
import * as workspaces from "./workspaces.js";
import { onDrop, onMenu, onQuit, recentList, start, store } from "./startup.js";
import { mountPanels } from "./panels.js";
import { installFileServices } from "./fileservices.js";
import { TerminalTab, routing, startRouting } from "./terminal.js";
import { describeLocal, describeSshIntegrated } from "./termcore.js";
import { ClientsPanel } from "./clients.js";

// Badges, "open with", information and archive actions in every tree.
installFileServices();

// Terminal output may come before its tab: the routing listens from the start.
startRouting();
workspaces.setTools({
  localTerminal: (folder, command) => new TerminalTab(describeLocal(folder, command)),
  sshTerminal: (client, conn, folder) => new TerminalTab(describeSshIntegrated(client, conn, folder)),
});

// Until the editor arrives, a file opens in a read-only text tab.
workspaces.setTools({ openFile: (ws, backend, path) => new FileTab(backend, path) });

const openLocal = (path) => {
  const ws = workspaces.state.current;
  if (ws) workspaces.openInWorkspace(ws, localBackend, path);
};
const panels = mountPanels({
  side: document.getElementById("side-panneaux"),
  layout: () => workspaces.state.current?.layout,
  api,
  translate,
  showStatus: frame.showStatus,
  overlayDialog: frame.overlayDialog,
  openInEditor: openLocal,
});
workspaces.setTools({
  panels: {
    dialog: () => panels.dialoguePanneaux(),
    load: () => panels.chargerPanneaux(),
    watched: () => panels.dossiersSurveilles(),
    changed: (dirs) => panels.changements(new Set(dirs)),
    open: openLocal,
  },
});

const clients = new ClientsPanel({ picked: (client, conn) => workspaces.picked(client, conn) });
workspaces.setTools({
  clients: { load: () => clients.load(), render: () => clients.renderList(), disconnect: (c) => clients.disconnect(c) },
});

start().finally(() => {
  // End-to-end tests reach the frame's helpers; only under automation.
  if (globalThis.velmorTest) {
    globalThis.velmorUi = Object.freeze({
      ...frame, translate, translateDom, Tab, FileTree, FileTab, remoteBackend, setTreeServices,
      workspaces, onMenu, onQuit, onDrop, recentList, store, panels, TerminalTab, routing, clients,
      get layout() { return workspaces.state.current?.layout ?? null; },
      get localTree() { return workspaces.state.current?.localTree ?? null; },
    });
  }
  document.documentElement.dataset.ready = "1";
});
