// Quitting: one question for busy terminals and unsaved files, then the
// native side closes the program.
import { invoke } from "./api.js";
import { translate } from "./i18n.js";
import { confirmDialog } from "./frame.js";
import { dirtyEditors } from "./unsaved.js";
import { allTabs, isWorkspaceTerminal } from "./workspaces.js";
import { quitQuestion } from "./wslogic.js";

let quitting = false;
export async function onQuit() {
  if (quitting) return;
  quitting = true;
  try {
    const terminals = allTabs().filter(isWorkspaceTerminal);
    const busy = (await Promise.all(terminals.map((t) => t.busy().catch(() => null)))).filter(Boolean);
    const question = quitQuestion(busy, dirtyEditors().length, translate);
    if (question && !(await confirmDialog(question, translate("Quitter quand même"), true))) return;
    await invoke("app_quit").catch(() => {});
  } finally {
    quitting = false;
  }
}
