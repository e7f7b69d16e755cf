// The status line's update button: shown when the native side knows of a
// newer version, checked a little after start-up and then once a day.
import { invoke } from "./api.js";
import { translate } from "./i18n.js";
import { openUrl, showStatus } from "./frame.js";

const UPDATE_FIRST_MS = 5000;
const UPDATE_EVERY_MS = 24 * 3600 * 1000;

async function checkUpdate() {
  let answer = null;
  try {
    answer = await invoke("version_disponible");
  } catch {
    return;
  }
  if (!answer || typeof answer.version !== "string") return;
  const btn = document.getElementById("st-maj");
  btn.textContent = translate("Velmor {} disponible", answer.version);
  btn.title = translate("Ouvrir la page de téléchargement");
  btn.onclick = () => openUrl(answer.page).catch((err) => showStatus(String(err), true));
  btn.classList.remove("hidden");
}

export function scheduleUpdateCheck() {
  setTimeout(() => {
    checkUpdate();
    setInterval(checkUpdate, UPDATE_EVERY_MS);
  }, UPDATE_FIRST_MS);
}
