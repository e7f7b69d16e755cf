// Workspaces: a local folder paired with, optionally, a client and its open
// connection, each with its own layout of tabs; the workspace bar; the sidebar
// with its panels; the "+" menu and the tools it opens; folder watching.
//
// Other areas plug in through `setTools` (terminals, transfers, assistants,
// panels, search, clients, the editor): a tool that is not plugged in keeps
// its buttons hidden.
import { api, dirname, localBackend } from "./api.js";
import { translate } from "./i18n.js";
import { openDialog, showStatus, showStatusFields } from "./frame.js";
import { SplitLayout } from "./tabs.js";
import { FileTree } from "./tree.js";
import {
  agentStart, clampWidth, isWithin, lastName, parseSpec, plusMenuPlace, trimEnd, watchKey,
} from "./wslogic.js";

const $ = (id) => document.getElementById(id);
const WATCH_EVERY_MS = 1000;

// Optional pieces of other areas. Each entry is documented where it is used.
//   localTerminal (folder | null, command?) → Tab
//   sshTerminal (client, conn, folder) → Tab          integrated SSH terminal
//   systemSsh (client, folder) → Tab                   the system's ssh in a local terminal
//   agentTerminal (agent, client, launch {cwd, args}) → Tab
//   transfersTab (localRoot, backend, remoteRoot, ctx, hooks) → Tab
//   assistants {load (), installed () → [Agent], all () → [Agent], dialog () → Promise<bool>}
//   panels {dialog (), load (), watched () → [folder], changed (folders), open (path)}
//   search {refreshScopes (), focus (remote, text), searchFor (pattern, isRegex, remote),
//           searchProject (pattern, isRegex, remote): the panel shown first}
//   clients {render (), disconnect (client, conn)}
//   openFile (workspace, backend, path, line, text, isRegex) → Tab | Promise<Tab>
//   viewer (workspace, backend, path) → Tab | null   a viewer tab for files not edited as text
export const tools = {
  localTerminal: null,
  sshTerminal: null,
  systemSsh: null,
  agentTerminal: null,
  transfersTab: null,
  assistants: null,
  panels: null,
  search: null,
  clients: null,
  openFile: null,
  viewer: null,
};

export function setTools(pieces) {
  for (const [k, v] of Object.entries(pieces ?? {})) {
    if (!(k in tools)) throw new Error(`unknown tool ${k}`);
    tools[k] = v;
  }
  refreshToolButtons();
}

export const state = {
  list: [],
  current: null,
  defaultRoot: "",
  sideWidth: null,
  onRootChosen: null, // (folder) from the start-up wiring: stored root, recent list
};

let nextId = 1;
const ctx = () => $("ctx");

const installed = () => tools.assistants?.installed?.() ?? [];
const branchable = () => installed().filter((a) => a.branchement);

function div(cls) {
  const d = document.createElement("div");
  if (cls) d.className = cls;
  return d;
}

export class Workspace {
  constructor(name) {
    this.id = nextId++;
    this.name = name;
    this.client = null;
    this.conn = null;
    this.panel = "local";
    this.remoteView = "list";
    this.el = div("workspace hidden");
    this.el.dataset.ws = String(this.id);
    const layoutEl = div();
    this.el.append(layoutEl);
    $("workspaces").append(this.el);
    this.layout = new SplitLayout(layoutEl, layoutHooks, ctx());

    this.tab = div("ws-tab");
    this.dot = document.createElement("span");
    this.dot.className = "dot local";
    this.label = document.createElement("span");
    this.label.className = "label";
    this.closeBtn = document.createElement("button");
    this.closeBtn.type = "button";
    this.closeBtn.className = "close";
    this.closeBtn.textContent = "×";
    this.closeBtn.title = translate("Fermer l'espace de travail");
    this.closeBtn.setAttribute("aria-label", translate("Fermer l'espace de travail"));
    this.tab.append(this.dot, this.label, this.closeBtn);
    this.tab.addEventListener("mousedown", (e) => {
      if (e.button === 0 && !this.closeBtn.contains(e.target)) selectWorkspace(this);
    });
    this.closeBtn.addEventListener("click", () => closeWorkspace(this));
    $("ws-tabs").append(this.tab);

    const hooks = treeHooks(this);
    this.localTree = makeTree("tree-host", "root-name", "Fichiers locaux", hooks);
    this.remoteTree = makeTree("remote-tree-host", "remote-root", "Fichiers distants", hooks);
    this.rename(name);
  }

  rename(name) {
    this.name = name;
    this.label.textContent = name;
    const c = this.client;
    this.tab.title = c ? `${c.name} · ${c.host || c.local_path || ""}` : name;
  }

  get root() { return this.localTree.root; }
  get remoteRoot() { return this.remoteTree.root || this.conn?.root || ""; }

  attach(client, conn) {
    this.client = client;
    this.conn = conn ?? null;
    this.dot.className = `dot ${this.conn ? "remote" : "local"}`;
    this.rename(client.name);
    const moves = [];
    if (client.local_path) moves.push(this.localTree.setRoot(client.local_path));
    if (this.conn) moves.push(this.remoteTree.setRoot(this.conn.root, this.conn.backend));
    return Promise.all(moves);
  }

  backends() {
    return this.conn ? [localBackend, this.conn.backend] : [localBackend];
  }

  trees() { return [this.localTree, this.remoteTree]; }

  tabs() { return this.layout.tabs(); }
}

function makeTree(hostId, labelId, label, hooks) {
  const el = div("tree hidden");
  el.tabIndex = 0;
  el.setAttribute("role", "tree");
  el.setAttribute("aria-label", translate(label));
  $(hostId).append(el);
  return new FileTree(el, ctx(), $(labelId), hooks, localBackend);
}

// ---------------------------------------------------------------- layout hooks

const layoutHooks = {
  status: (tab) => showStatusFields(tab),
  plusMenu: (group, button) => plusMenu(group, button),
};

// ---------------------------------------------------------------- making, selecting, closing

export async function newWorkspace(name, root, withTerminal = true) {
  const ws = new Workspace(name);
  state.list.push(ws);
  try {
    await ws.localTree.setRoot(root);
  } finally {
    selectWorkspace(ws);
  }
  if (withTerminal && has.terminal) addTool(ws, () => tools.localTerminal(root));
  return ws;
}

export function selectWorkspace(ws) {
  state.current = ws;
  for (const w of state.list) {
    const on = w === ws;
    w.el.classList.toggle("hidden", !on);
    w.tab.classList.toggle("active", on);
    w.localTree.el.classList.toggle("hidden", !on);
    w.remoteTree.el.classList.toggle("hidden", !(on && w.conn));
  }
  ws.localTree.showRootLabel();
  if (ws.conn) ws.remoteTree.showRootLabel();
  ws.layout.resizeAll();
  showPanel(ws.panel, false);
  showRemoteView();
  showStatusFields(ws.layout.active?.active ?? null);
  tools.search?.refreshScopes?.();
}

export async function closeWorkspace(ws) {
  if (!(await ws.layout.closeAll())) return false;
  ws.el.remove();
  ws.tab.remove();
  for (const t of ws.trees()) {
    t.el.remove();
    t.dispose();
  }
  state.list = state.list.filter((w) => w !== ws);
  if (ws.client && ws.conn && !state.list.some((w) => w.client?.id === ws.client.id))
    tools.clients?.disconnect?.(ws.client, ws.conn);
  if (state.list.length) {
    if (state.current === ws) selectWorkspace(state.list.at(-1));
  } else {
    state.current = null;
    await newWorkspace(translate("Local"), state.defaultRoot);
  }
  return true;
}

export const current = () => state.current;

// A new local workspace on the current local root.
export function newLocalWorkspace() {
  return newWorkspace(translate("Local"), state.current?.root || state.defaultRoot);
}

// A client picked in the clients panel.
export async function picked(client, conn) {
  let ws = state.list.find((w) => w.client?.id === client.id);
  if (!ws) {
    const cur = state.current;
    const tabs = cur?.tabs() ?? [];
    const pristine = cur && !cur.client && state.list.length === 1 &&
      (tabs.length === 0 || (tabs.length === 1 && isWorkspaceTerminal(tabs[0])));
    if (pristine) ws = cur;
    else ws = await newWorkspace(client.name, client.local_path || cur?.root || state.defaultRoot, false);
    await ws.attach(client, conn);
    if (client.local_path && !ws.tabs().some((t) => isWorkspaceTerminal(t) && terminalFolder(t) === client.local_path))
      addTool(ws, () => tools.localTerminal?.(client.local_path));
  } else if (conn && !ws.conn) {
    await ws.attach(client, conn);
  }
  ws.panel = conn ? "distant" : "local";
  ws.remoteView = conn ? "tree" : "list";
  selectWorkspace(ws);
  return ws;
}

export const isWorkspaceTerminal = (tab) => typeof tab?.busy === "function";
const terminalFolder = (tab) => (typeof tab.cwd === "function" ? tab.cwd() : tab.cwd) ?? null;

// Runs a tab factory and adds what it makes to the workspace's group.
function addTool(ws, make, group = ws.layout.active) {
  const tab = make();
  if (!tab) return null;
  ws.layout.add(tab, group && ws.layout.groups().includes(group) ? group : ws.layout.active);
  return tab;
}

// ---------------------------------------------------------------- sidebar

export function showPanel(panel, focusSearch = true) {
  const ws = state.current;
  const previous = ws?.panel;
  if (ws) ws.panel = panel;
  for (const b of document.querySelectorAll(".side-icon[data-panel]"))
    b.classList.toggle("active", b.dataset.panel === panel);
  $("panel-local").classList.toggle("hidden", panel !== "local");
  $("panel-distant").classList.toggle("hidden", panel !== "distant");
  $("panel-search").classList.toggle("hidden", panel !== "search");
  if (panel === "distant") showRemoteView();
  if (panel === "local") ws?.localTree.showRootLabel();
  if (focusSearch && panel === "search" && previous !== "search")
    tools.search?.focus?.(previous === "distant", activeSelection());
}

export function showRemoteView() {
  const ws = state.current;
  const tree = !!(ws?.conn && ws.remoteView === "tree");
  $("remote-list-view").classList.toggle("hidden", tree);
  $("remote-tree-view").classList.toggle("hidden", !tree);
  if (!tree) {
    tools.clients?.render?.();
    return;
  }
  $("remote-name").textContent = ws.client.name;
  $("remote-ssh").classList.toggle("hidden", !(ws.client.protocol === "sftp" && has.ssh));
  $("remote-transfert").classList.toggle("hidden", !has.transfers);
  ws.remoteTree.showRootLabel();
  updateAssistantButton();
}

function activeSelection() {
  const tab = activeTab();
  return typeof tab?.selectionText === "function" ? tab.selectionText() : "";
}

export function activeTab(ws = state.current) {
  return ws?.layout.active?.active ?? null;
}

// What the plugged-in areas offer; filled by refreshToolButtons.
export const has = { terminal: false, ssh: false, systemSsh: false, transfers: false, assistants: false, agents: false, panels: false, search: false };

export function refreshToolButtons() {
  has.terminal = !!tools.localTerminal;
  has.ssh = !!tools.sshTerminal;
  has.systemSsh = !!tools.systemSsh;
  has.transfers = !!tools.transfersTab;
  has.assistants = !!tools.assistants;
  has.agents = has.assistants && !!tools.agentTerminal;
  has.panels = !!tools.panels;
  has.search = !!tools.search;
  const show = (el, on) => el?.classList.toggle("hidden", !on);
  const menu = $("term-menu");
  show(menu?.querySelector('[data-term="local"]'), has.terminal);
  show($("term-ssh"), has.ssh);
  show($("term-transfert"), has.transfers);
  show(menu?.querySelector('[data-term="agents"]'), has.assistants);
  show($("term-panneaux"), has.panels);
  show(document.querySelector('.side-icon[data-panel="search"]'), has.search);
  show($("side-panneaux"), has.panels);
  if (state.current) showRemoteView();
}

export function updateAssistantButton() {
  const btn = $("remote-claude");
  const first = has.agents ? branchable()[0] : null;
  btn.classList.toggle("hidden", !first);
  if (first) btn.title = translate("{} branché sur ce client", first.name);
}

// ---------------------------------------------------------------- the "+" menu

let plusGroup = null;

export function plusMenu(group, button) {
  plusGroup = group;
  const ws = state.current;
  const c = ws?.client ?? null;
  const connected = !!(c && ws.conn);
  const menu = $("term-menu");
  const tr = $("term-transfert");
  tr.disabled = !connected;
  $("term-transfert-label").textContent = connected
    ? translate("Transferts ⇄ {}", c.name) : translate("Transferts : aucun client");
  const ssh = $("term-ssh");
  ssh.disabled = !(connected && c.protocol === "sftp");
  $("term-ssh-label").textContent = !c ? translate("SSH : aucun client")
    : c.protocol === "sftp" ? translate("SSH vers {}", c.name) : translate("SSH : pas de shell en FTP");
  const item = (spec, dot, text, disabled = false) => {
    const b = document.createElement("button");
    b.type = "button";
    b.dataset.term = spec;
    b.disabled = disabled;
    const d = document.createElement("span");
    d.className = `dot ${dot}`;
    const t = document.createElement("span");
    t.textContent = text;
    b.append(d, t);
    return b;
  };
  const agents = has.assistants ? installed() : [];
  $("term-agents-local").replaceChildren(...(has.terminal ? agents : [])
    .map((a) => item(`agent-local:${a.id}`, "local", translate("{} dans le dossier local", a.name))));
  $("term-agents-remote").replaceChildren(...(has.agents ? agents.filter((a) => a.branchement) : [])
    .map((a) => item(`agent-remote:${a.id}`, "remote",
      c ? translate("{} branché sur {}", a.name, c.name) : translate("{} branché : aucun client", a.name), !c)));
  menu.classList.remove("hidden");
  const r = button.getBoundingClientRect();
  const place = plusMenuPlace(r, menu.getBoundingClientRect().width, window.innerWidth);
  menu.style.left = `${place.left}px`;
  menu.style.top = `${place.top}px`;
}

function installPlusMenu() {
  const menu = $("term-menu");
  menu.addEventListener("click", (e) => {
    const b = e.target instanceof Element ? e.target.closest("button[data-term]") : null;
    if (!b || b.disabled) return;
    menu.classList.add("hidden");
    openTool(b.dataset.term, plusGroup ?? undefined);
  });
}

// ---------------------------------------------------------------- tools

export function openTool(spec, group, ws = state.current, folder = null) {
  if (!ws) return null;
  const { kind, agent } = parseSpec(spec);
  const g = group ?? ws.layout.active;
  const dir = folder ?? ws.root;
  const remoteDir = folder ?? ws.remoteRoot;
  const c = ws.client;
  const connected = !!(c && ws.conn);
  // By id in the whole list: the menus offer only installed ones.
  const find = () => (tools.assistants?.all?.() ?? installed()).find((a) => a.id === agent);
  switch (kind) {
    case "local":
      return has.terminal ? addTool(ws, () => tools.localTerminal(dir), g) : null;
    case "ssh":
      return connected && c.protocol === "sftp" && has.ssh
        ? addTool(ws, () => tools.sshTerminal(c, ws.conn.conn, remoteDir), g) : null;
    case "ssh-systeme":
      return connected && c.protocol === "sftp" && has.systemSsh
        ? addTool(ws, () => tools.systemSsh(c, remoteDir), g) : null;
    case "agents":
      if (has.assistants) {
        Promise.resolve(tools.assistants.dialog?.()).then((saved) => {
          if (saved) updateAssistantButton();
        });
      }
      return null;
    case "panneaux":
      if (has.panels) tools.panels.dialog?.();
      return null;
    case "transfert":
      return connected && has.transfers
        ? addTool(ws, () => tools.transfersTab(ws.root || state.defaultRoot, ws.conn.backend,
          ws.remoteTree.root || ws.conn.root, ctx(), treeHooks(ws)), g) : null;
    case "agent-local": {
      const a = find();
      return a && has.terminal ? addTool(ws, () => tools.localTerminal(dir, a.command), g) : null;
    }
    case "agent-remote": {
      const a = find();
      if (a) launchAgent(ws, a, remoteDir, g);
      return null;
    }
    default:
      return null;
  }
}

async function launchAgent(ws, agent, remoteDir, group) {
  const c = ws.client;
  if (!c || !ws.conn) {
    showStatus(translate("Cet espace n'a pas de client connecté."), true);
    return;
  }
  const start = agentStart(remoteDir, ws.conn.root);
  if (start.outside) {
    showStatus(translate("{} reste limité au dossier de départ du client ({}) : il part de là.", agent.name,
      start.folder));
  }
  try {
    const launch = await api.mcpSession(agent.branchement, c.protocol, ws.conn.conn, start.folder, c.name, c.host);
    if (has.agents) addTool(ws, () => tools.agentTerminal(agent, c, launch), group);
  } catch (err) {
    showStatus(translate("{} ne peut pas être branché : {}", agent.name, String(err)), true);
  }
}

// ---------------------------------------------------------------- tree hooks

export function treeHooks(ws) {
  return {
    folderActions: (tree, folder) => {
      const remote = tree.backend.remote;
      const c = ws.client;
      if (remote && !(c && ws.conn)) return [];
      const out = [];
      if (!remote && has.terminal)
        out.push({ label: translate("Ouvrir un terminal ici"), action: () => openTool("local", undefined, ws, folder) });
      if (remote && c.protocol === "sftp") {
        if (has.ssh) out.push({ label: translate("Ouvrir un terminal SSH ici"), action: () => openTool("ssh", undefined, ws, folder) });
        if (has.systemSsh) {
          out.push({ label: translate("Ouvrir un terminal SSH ici (ssh du système)"),
            action: () => openTool("ssh-systeme", undefined, ws, folder) });
        }
      }
      if (remote && has.agents) {
        for (const a of branchable())
          out.push({ label: translate("{} branché ici", a.name), action: () => openTool(`agent-remote:${a.id}`, undefined, ws, folder) });
      } else if (!remote && has.terminal && has.assistants) {
        for (const a of installed())
          out.push({ label: translate("{} ici", a.name), action: () => openTool(`agent-local:${a.id}`, undefined, ws, folder) });
      }
      return out;
    },
    transferTarget: (tree) => {
      if (!(ws.client && ws.conn)) return null;
      if (!tree.backend.remote) {
        return { backend: ws.remoteTree.backend, dir: ws.remoteRoot,
          label: translate("Envoyer vers {} → {}", ws.client.name, ws.remoteRoot) };
      }
      const home = FileTree.home;
      const shown = home && isWithin(home, ws.root) ? `~${ws.root.slice(trimEnd(home).length)}` : ws.root;
      return { backend: localBackend, dir: ws.root, label: translate("Télécharger dans ← {}", shown) };
    },
    open: (backend, path) => openInWorkspace(ws, backend, path),
    renamed: (backend, from, to) => {
      for (const t of allTabs()) if (t.backend?.id === backend.id && typeof t.renamed === "function") t.renamed(from, to);
    },
    deleted: (backend, path) => {
      for (const w of state.list) {
        for (const t of w.tabs()) {
          if (t.backend?.id === backend.id && typeof t.path === "string" && isWithin(path, t.path) && !t.dirty())
            t.host?.close(t);
        }
      }
    },
  };
}

export const allTabs = () => state.list.flatMap((w) => w.tabs());
export const allTrees = () => state.list.flatMap((w) => w.trees());

// Opens a path in a workspace: an open tab of the same place is shown again.
export async function openInWorkspace(ws, backend, path, line = null, text = null, isRegex = false) {
  for (const t of ws.tabs()) {
    if (t.backend?.id === backend.id && t.path === path) {
      ws.layout.reveal(t);
      t.goTo?.(line, text, isRegex);
      t.takeFocus();
      return t;
    }
  }
  const viewer = tools.viewer?.(ws, backend, path) ?? null;
  if (!viewer && !tools.openFile) return null;
  const tab = viewer ?? await tools.openFile(ws, backend, path, line, text, isRegex);
  if (tab && !tab.host) ws.layout.add(tab);
  return tab;
}

// The root a page preview resolves its relative links against.
export function racineDe(backend, path) {
  if (backend.remote) {
    const w = state.list.find((x) => x.conn?.backend.id === backend.id);
    return w ? (w.conn.root || w.remoteTree.root) : "";
  }
  const w = state.list.find((x) => x.root && path.startsWith(`${trimEnd(x.root)}/`));
  return w ? w.root : "";
}

// ---------------------------------------------------------------- local folder

// Moves the workspace's local tree to a folder and names it after it.
export async function moveLocal(ws, folder) {
  await ws.localTree.setRoot(folder);
  if (!ws.client) ws.rename(lastName(folder));
  tools.search?.refreshScopes?.();
}

async function chooseFolder() {
  const ws = state.current;
  if (!ws) return;
  const chosen = await openDialog({ directory: true, defaultPath: ws.root || undefined });
  if (typeof chosen !== "string") return;
  state.defaultRoot = chosen;
  state.onRootChosen?.(chosen);
  await moveLocal(ws, chosen);
}

// ---------------------------------------------------------------- sidebar resizer

export function setSideWidth(px) {
  const w = clampWidth(px);
  $("sidebar").style.width = `${w}px`;
  return w;
}

function installResizer(store) {
  const handle = $("side-resizer");
  handle.addEventListener("mousedown", (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    const startX = e.clientX;
    const startW = $("sidebar").getBoundingClientRect().width;
    document.body.classList.add("dragging");
    let width = startW;
    const move = (ev) => { width = setSideWidth(startW + ev.clientX - startX); };
    const up = () => {
      document.body.classList.remove("dragging");
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", up);
      store.set("side-width", String(width));
      state.current?.layout.resizeAll();
    };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
  });
}

// ---------------------------------------------------------------- folder watching

let sentKey = null;
function watchTick() {
  const dirs = [];
  for (const w of state.list) {
    for (const t of w.trees()) if (!t.backend.remote) dirs.push(...t.loadedDirs());
    for (const t of w.tabs()) {
      if (t.backend && !t.backend.remote && typeof t.path === "string") dirs.push(dirname(t.path));
      if (Array.isArray(t.surveilles)) dirs.push(...t.surveilles);
    }
  }
  if (has.panels) dirs.push(...(tools.panels.watched?.() ?? []));
  const key = watchKey(dirs);
  if (key === sentKey) return;
  sentKey = key;
  api.watchDirs(key === "" ? [] : key.split("\n"))
    .catch((err) => showStatus(translate("Surveillance des dossiers impossible : {}", String(err)), true));
}

// ---------------------------------------------------------------- wiring

const on = (id, f) => $(id)?.addEventListener("click", f);

export function installSidebar(store) {
  installPlusMenu();
  installResizer(store);
  on("ws-add", () => newLocalWorkspace());
  for (const b of document.querySelectorAll(".side-icon[data-panel]"))
    b.addEventListener("click", () => showPanel(b.dataset.panel));
  on("open-folder", () => chooseFolder());
  on("local-refresh", () => state.current?.localTree.refreshAll());
  on("new-file", () => state.current?.localTree.startCreate("file"));
  on("new-dir", () => state.current?.localTree.startCreate("dir"));
  on("remote-back", () => {
    if (!state.current) return;
    state.current.remoteView = "list";
    showRemoteView();
  });
  on("remote-ssh", () => openTool("ssh"));
  on("remote-transfert", () => openTool("transfert"));
  on("remote-refresh", () => {
    const t = state.current?.remoteTree;
    if (t?.root) t.refresh(t.root);
  });
  on("remote-new-file", () => state.current?.remoteTree.startCreate("file"));
  on("remote-new-dir", () => state.current?.remoteTree.startCreate("dir"));
  on("remote-disconnect", () => state.current && closeWorkspace(state.current));
  on("remote-claude", () => {
    const a = branchable()[0];
    if (a) openTool(`agent-remote:${a.id}`);
    else showStatus(translate("Aucun assistant ne sait se brancher sur un client : voir « Assistants… » dans le menu +."), true);
  });
  setInterval(watchTick, WATCH_EVERY_MS);
  refreshToolButtons();
}

