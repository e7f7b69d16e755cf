// The native menu bar's commands, by the action names of wslogic's menu table.
import { translate } from "./i18n.js";
import { confirmDialog, showStatus } from "./frame.js";
import { chooseAndOpen, openRecent } from "./openpaths.js";
import { setRecent } from "./recent.js";
import { isEditor, saveAll } from "./unsaved.js";
import { activeTab, closeWorkspace, newLocalWorkspace, openTool, showPanel, state, tools } from "./workspaces.js";
import { menuAction, wrapIndex } from "./wslogic.js";

const $ = (id) => document.getElementById(id);

function activeGroup() { return state.current?.layout.active ?? null; }

function startCreate(kind) {
  const ws = state.current;
  if (!ws) return;
  if (ws.panel === "search") showPanel("local", false);
  if (ws.panel === "distant" && ws.conn) ws.remoteTree.startCreate(kind);
  else ws.localTree.startCreate(kind);
}

function stepTab(step) {
  const g = activeGroup();
  if (!g || g.tabs.length < 2) return;
  const at = g.tabs.indexOf(g.active);
  g.activate(g.tabs[wrapIndex(at, step, g.tabs.length)]);
}

async function reload() {
  const tab = activeTab();
  if (typeof tab?.reload !== "function") return;
  if (tab.dirty() && !(await confirmDialog(
    translate("Revenir à la version enregistrée de « {} » ? Les modifications seront perdues.", tab.path?.split("/").pop() ?? ""),
    translate("Revenir"), true))) return;
  try {
    await tab.reload();
  } catch (err) {
    showStatus(translate("Rechargement impossible : {}", String(err)), true);
  }
}

async function print() {
  const tab = activeTab();
  if (!tab?.canPrint()) {
    showStatus(translate("Rien à imprimer dans cet onglet"));
    return;
  }
  try {
    await tab.print();
  } catch (err) {
    showStatus(translate("Impression impossible : {}", String(err)), true);
  }
}

function split() {
  const ws = state.current;
  const group = activeGroup();
  if (!ws || !group) return;
  if (group.active && group.tabs.length > 1) ws.layout.split(group, "row", group.active, group);
  else openTool("local", ws.layout.split(group, "row"));
}

function toggleSidebar() {
  const hide = !$("sidebar").classList.contains("hidden");
  $("sidebar").classList.toggle("hidden", hide);
  $("side-resizer").classList.toggle("hidden", hide);
  state.current?.layout.resizeAll();
}

const menuHandlers = {
  newWorkspace: () => newLocalWorkspace(),
  newFile: () => startCreate("file"),
  newDir: () => startCreate("dir"),
  open: () => chooseAndOpen(),
  clearRecent: () => setRecent([]),
  recent: (i) => openRecent(i),
  closeTab: () => {
    const tab = activeTab();
    if (tab) tab.host.close(tab);
  },
  closeWorkspace: () => state.current && closeWorkspace(state.current),
  save: () => {
    const tab = activeTab();
    if (isEditor(tab)) tab.save();
  },
  saveAll: () => saveAll(),
  reload,
  print,
  panelLocal: () => showPanel("local"),
  panelDistant: () => showPanel("distant"),
  search: () => {
    if (!tools.search) return;
    if (state.current?.panel === "search") tools.search.focus?.(false, activeTab()?.selectionText?.() ?? "");
    else showPanel("search");
  },
  toggleSidebar,
  symbols: () => activeTab()?.outlineMenu?.(),
  sheet: () => activeTab()?.functionSheet?.(),
  preview: () => activeTab()?.preview?.(),
  split,
  terminal: () => openTool("local"),
  nextTab: () => stepTab(1),
  previousTab: () => stepTab(-1),
};

export function onMenu(id) {
  const m = menuAction(id);
  if (!m) return undefined;
  return menuHandlers[m.action](m.index);
}
