// Opening local paths: from the command line, the recent list, the Open
// dialog or another program. A folder gets a workspace, a file a tab in the
// workspace that holds it.
import { dirname, invoke, localBackend } from "./api.js";
import { translate } from "./i18n.js";
import { openDialog, showStatus } from "./frame.js";
import { forgetPath, recentList, rememberPath } from "./recent.js";
import { store } from "./store.js";
import {
  isWorkspaceTerminal, moveLocal, newWorkspace, openInWorkspace, openTool, selectWorkspace, showPanel, state,
} from "./workspaces.js";
import { isWithin, lastName, trimEnd } from "./wslogic.js";

// Whether a local path is a folder or a file; throws when it cannot be reached.
async function localKind(path) {
  return (await localBackend.info(path)).is_dir ? "dir" : "file";
}
export const kindOrFile = (path) => localKind(path).catch(() => "file");

const onlyIdleTerminals = async (ws) => {
  const tabs = ws.tabs();
  if (!tabs.every(isWorkspaceTerminal)) return false;
  const names = await Promise.all(tabs.map((t) => t.busy().catch(() => null)));
  return names.every((n) => !n);
};

export async function openPaths(paths) {
  for (const path of paths) {
    rememberPath(path);
    if ((await kindOrFile(path)) === "dir") await openFolder(path);
    else await openLocalFile(path);
  }
}

async function openFolder(path) {
  const same = state.list.find((w) => !w.client && trimEnd(w.root) === trimEnd(path));
  const cur = state.current;
  if (same) selectWorkspace(same);
  else if (cur && !cur.client && (await onlyIdleTerminals(cur))) {
    await moveLocal(cur, path);
    await cur.layout.closeAll();
    openTool("local", undefined, cur, path);
  } else {
    await newWorkspace(lastName(path), path);
  }
  showPanel("local", false);
}

async function openLocalFile(path) {
  const cur = state.current;
  let ws = cur && !cur.client && isWithin(cur.root, path) ? cur : state.list.find((w) => isWithin(w.root, path));
  const found = !!ws;
  if (ws) {
    selectWorkspace(ws);
    showPanel("local", false);
  } else {
    const folder = dirname(path);
    const holder = state.list.find((w) => !w.client && trimEnd(w.root) === trimEnd(folder));
    if (holder) selectWorkspace(holder);
    else if (cur.client || cur.tabs().some((t) => !isWorkspaceTerminal(t))) await newWorkspace(lastName(folder), folder, false);
    else await moveLocal(cur, folder);
    ws = state.current;
    showPanel("local", false);
    await ws.localTree.reveal(path);
  }
  await openInWorkspace(state.current, localBackend, path);
  if (found) await ws.localTree.reveal(path);
}

// A recent path that is gone leaves the list.
export async function openRecent(index) {
  const path = recentList()[index];
  if (path === undefined) return;
  try {
    await localKind(path);
  } catch {
    forgetPath(path);
    showStatus(translate("Introuvable : {}", path), true);
    return;
  }
  await openPaths([path]);
}

export async function chooseAndOpen() {
  const root = state.current?.root || null;
  let chosen;
  try {
    chosen = await invoke("choose_open", { defaultDir: root });
  } catch {
    const one = await openDialog({ directory: true, defaultPath: root ?? undefined });
    chosen = typeof one === "string" ? [one] : [];
  }
  if (!Array.isArray(chosen) || !chosen.length) return;
  const folders = [];
  for (const p of chosen) if ((await kindOrFile(p)) === "dir") folders.push(p);
  if (folders.length) {
    const last = folders.at(-1);
    store.set("root", last);
    state.defaultRoot = last;
  }
  await openPaths(chosen);
}
