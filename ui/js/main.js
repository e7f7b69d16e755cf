import { invoke, listen, remoteBackend } from "./api.js";
import { LANGUAGES, currentLanguage, saveLanguage, translate, translateDom } from "./i18n.js";
import * as frame from "./frame.js";
import { installFailureReporting, installMenuDismissal, showStatus, showStatusFields } from "./frame.js";
import { SplitLayout, Tab } from "./tabs.js";
import { TerminalTab, openLocalTerminal, routing, startRouting } from "./terminal.js";
import { FileTree, setTreeServices } from "./tree.js";
import { followChanges, mountLocalTree } from "./treemount.js";

// The window's language is fixed for the page's life: a change from the native
// menu is stored and takes effect at the next start.
function onLanguageEvent(e) {
  const code = e?.payload;
  const lang = LANGUAGES.find(([c]) => c === code);
  if (!lang) return;
  saveLanguage(code);
  invoke("set_language", { lang: code }).catch(() => {});
  showStatus(translate("{} : relancez Velmor pour changer la langue de la fenêtre.", lang[1]));
}

// The "+" of a tab group: its terminal menu, where "Terminal local" works today.
function showTermMenu(group, button) {
  const menu = document.getElementById("term-menu");
  if (!menu) return;
  menu.classList.remove("hidden");
  const r = button.getBoundingClientRect();
  const m = menu.getBoundingClientRect();
  menu.style.left = `${Math.max(0, Math.min(r.left, window.innerWidth - m.width - 4))}px`;
  menu.style.top = `${Math.min(r.bottom + 4, window.innerHeight - m.height - 4)}px`;
}

function installTermMenu(layout) {
  const menu = document.getElementById("term-menu");
  menu?.addEventListener("click", (e) => {
    const item = e.target.closest?.("button[data-term]");
    if (!item || item.disabled) return;
    menu.classList.add("hidden");
    if (item.dataset.term === "local") openLocalTerminal(layout);
  });
}

async function start() {
  translateDom(document.body);
  document.documentElement.lang = currentLanguage;
  invoke("set_language", { lang: currentLanguage }).catch(() => {});
  installFailureReporting();
  installMenuDismissal();
  try {
    await listen("langue", onLanguageEvent);
  } catch {
    // without the native bridge the page still shows its frame
  }
  // Terminal output may come before its tab: the routing listens from the start.
  startRouting();
  // Until workspaces arrive, the window holds one layout of tab groups.
  const layoutEl = document.createElement("div");
  document.getElementById("workspaces").appendChild(layoutEl);
  const layout = new SplitLayout(layoutEl, { status: showStatusFields, plusMenu: showTermMenu });
  installTermMenu(layout);
  listen("menu-fichier", (e) => {
    if (e?.payload === "vue-terminal") openLocalTerminal(layout);
  }).catch(() => {});
  // Until workspaces arrive, the sidebar shows one local tree.
  let localTree = null;
  try {
    await followChanges();
    localTree = await mountLocalTree();
  } catch {
    // without the native bridge there is nothing to list
  }
  // End-to-end tests reach the frame's helpers; only under automation.
  if (globalThis.velmorTest) {
    globalThis.velmorUi = Object.freeze({ ...frame, translate, translateDom, layout, Tab, TerminalTab, routing,
      localTree, FileTree, remoteBackend, setTreeServices });
  }
  document.documentElement.dataset.ready = "1";
  showStatus(translate("Prêt"));
}

start();
