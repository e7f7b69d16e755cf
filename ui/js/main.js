import { api, invoke, listen } from "./api.js";
import { LANGUAGES, currentLanguage, saveLanguage, translate, translateDom } from "./i18n.js";
import * as frame from "./frame.js";
import { installFailureReporting, installMenuDismissal, overlayDialog, showStatus, showStatusFields } from "./frame.js";
import { SplitLayout, Tab } from "./tabs.js";
import { mountPanels } from "./panels.js";
import { createWatching } from "./watching.js";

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
  // Until workspaces arrive, the window holds one layout of tab groups.
  const layoutEl = document.createElement("div");
  document.getElementById("workspaces").appendChild(layoutEl);
  const layout = new SplitLayout(layoutEl, { status: showStatusFields });
  const panels = mountPanels({
    side: document.getElementById("side-panneaux"),
    layout: () => layout,
    api,
    translate,
    showStatus,
    overlayDialog,
    // Until the editor arrives, the file's path is shown.
    openInEditor: (path) => showStatus(path),
  });
  document.getElementById("term-panneaux")?.addEventListener("click", () => {
    document.getElementById("term-menu")?.classList.add("hidden");
    panels.dialoguePanneaux();
  });
  const watching = createWatching({
    watchDirs: api.watchDirs,
    listen,
    onError: (e) => showStatus(translate("Surveillance des dossiers impossible : {}", e), true),
  });
  watching.addSource(panels.dossiersSurveilles);
  watching.onChange((dirs) => panels.changements(dirs));
  try {
    await watching.start();
  } catch {
    // without the native bridge nothing is watched
  }
  await panels.chargerPanneaux();
  // End-to-end tests reach the frame's helpers; only under automation.
  if (globalThis.velmorTest) globalThis.velmorUi = Object.freeze({ ...frame, translate, translateDom, layout, Tab, panels });
  document.documentElement.dataset.ready = "1";
  showStatus(translate("Prêt"));
}

start();
