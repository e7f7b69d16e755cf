import { api, localBackend, remoteBackend } from "./api.js";
import { translate, translateDom } from "./i18n.js";
import * as frame from "./frame.js";
import { Tab } from "./tabs.js";
import { FileTree, setTreeServices } from "./tree.js";
import { loadEditor, openEditor } from "./editorhost.js";
import * as editorHooks from "./editorhooks.js";
import * as workspaces from "./workspaces.js";
import { start } from "./startup.js";
import { onDrop } from "./desktopdrop.js";
import { onMenu } from "./menucommands.js";
import { onQuit } from "./quit.js";
import { recentList } from "./recent.js";
import { store } from "./store.js";
import { mountPanels } from "./panels.js";
import { installFileServices } from "./fileservices.js";
import { TerminalTab, routing, startRouting } from "./terminal.js";
import { describeAgent, describeLocal, describeSsh, describeSshIntegrated } from "./termcore.js";
import { allAssistants, assistantsDialog, installedAssistants, loadAssistants } from "./assistants.js";
import { installTransfers } from "./transfers.js";
import { SearchPanel } from "./search.js";
import { openViewer } from "./viewers.js";
import { installPreviews } from "./previewhooks.js";
import { ClientsPanel } from "./clients.js";

// Badges, "open with", information and archive actions in every tree.
installFileServices();

// Terminal output may come before its tab: the routing listens from the start.
startRouting();
workspaces.setTools({
  localTerminal: (folder, command) => new TerminalTab(describeLocal(folder, command)),
  sshTerminal: (client, conn, folder) => new TerminalTab(describeSshIntegrated(client, conn, folder)),
  systemSsh: (client, folder) => new TerminalTab(describeSsh(client, folder)),
  // An assistant plugged into a client: typed in a local shell in its working folder.
  agentTerminal: (agent, client, launch) => new TerminalTab(describeAgent(agent, client, launch)),
  assistants: {
    // The remote-claude button follows the list once it is known.
    load: () => loadAssistants().then(() => workspaces.updateAssistantButton()),
    installed: installedAssistants,
    all: allAssistants,
    dialog: assistantsDialog,
  },
});

// Files open in editor tabs; the editor is fetched on the first one.
workspaces.setTools({ openFile: openEditor });
// The outline's project searches show the search panel first.
editorHooks.outlineHooks.searchProject = (pattern, isRegex, remote) =>
  workspaces.tools.search?.searchProject?.(pattern, isRegex, remote);
// PDF, images, archives and documents open in viewer tabs.
workspaces.setTools({ viewer: (ws, backend, path) => openViewer(backend, path, { localDir: () => ws.root || null }) });
// Markdown, SVG and HTML previews beside the editor's text; binary files to the viewers.
installPreviews();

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

// Copies between places, their cards, drags out and the Transfers tab.
const transfers = installTransfers({ localBackend, setTools: workspaces.setTools });
// The search panel, over the current workspace's folders.
const searchPanel = new SearchPanel({
  localScope: () => {
    const ws = workspaces.state.current;
    return ws ? { backend: localBackend, protocol: "local", conn: null, root: ws.root || "", label: translate("Local") } : null;
  },
  remoteScope: () => {
    const ws = workspaces.state.current;
    const backend = ws?.conn?.backend;
    const m = /^(sftp|ftp):(\d+)$/.exec(backend?.id ?? "");
    if (!ws?.client || !m) return null;
    return { backend, protocol: m[1], conn: Number(m[2]), root: ws.remoteRoot || "/", label: ws.client.name };
  },
  open: (backend, path, line, query, regex) => {
    const ws = workspaces.state.current;
    if (ws) workspaces.openInWorkspace(ws, backend, path, line, query, regex)
      .catch((e) => frame.showStatus(translate("Ouverture impossible : {}", String(e)), true));
  },
});
workspaces.setTools({
  search: {
    refreshScopes: () => searchPanel.refreshScopes(),
    focus: (remote, text) => searchPanel.focus(remote, text),
    searchFor: (query, regex, remote) => searchPanel.searchFor(query, regex, remote),
    searchProject: (query, regex, remote) => {
      workspaces.showPanel("search", false);
      return searchPanel.searchFor(query, regex, remote);
    },
  },
});

// The clients panel in the sidebar.
const clients = new ClientsPanel({ picked: (client, conn) => workspaces.picked(client, conn) });
workspaces.setTools({
  clients: { load: () => clients.load(), render: () => clients.renderList(), disconnect: (c) => clients.disconnect(c) },
});

start().finally(() => {
  // End-to-end tests reach the frame's helpers; only under automation.
  if (globalThis.velmorTest) {
    globalThis.velmorUi = Object.freeze({
      ...frame, translate, translateDom, Tab, FileTree, remoteBackend, setTreeServices,
      workspaces, transfers, onMenu, onQuit, onDrop, recentList, store, panels, TerminalTab, routing, searchPanel,
      loadEditor, editorHooks, clients,
      get layout() { return workspaces.state.current?.layout ?? null; },
      get localTree() { return workspaces.state.current?.localTree ?? null; },
    });
  }
  document.documentElement.dataset.ready = "1";
});
