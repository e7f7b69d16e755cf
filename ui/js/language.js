// The page's language: applied to the page and told to the native side at
// start-up; a choice from the native menu is stored and takes effect at the
// next start.
import { invoke, listen } from "./api.js";
import { LANGUAGES, currentLanguage, saveLanguage, translate, translateDom } from "./i18n.js";
import { showStatus } from "./frame.js";

export function applyLanguage() {
  translateDom(document.body);
  document.documentElement.lang = currentLanguage;
  invoke("set_language", { lang: currentLanguage }).catch(() => {});
}

function onLanguageChosen(e) {
  const code = e?.payload;
  const lang = LANGUAGES.find(([c]) => c === code);
  if (!lang) return;
  saveLanguage(code);
  invoke("set_language", { lang: code }).catch(() => {});
  showStatus(translate("{} : relancez Velmor pour changer la langue de la fenêtre.", lang[1]));
}

export const followLanguageChoice = () => listen("langue", onLanguageChosen);
