// The assistants registry (the list and the commands found installed) and
// the "Assistants" dialog that edits the list.
import { api } from "./api.js";
import { translate } from "./i18n.js";
import { makeButton, overlayDialog, showStatus } from "./frame.js";
import {
  BRANCHEMENTS, addEmpty, available, installedSet, isMissing, moveUp, removeAt, workingCopy,
} from "./agentlogic.js";
import { el } from "./dom.js";

const registry = { list: [], installed: new Set() };

async function probe() {
  const answers = await api.agentsInstalled(registry.list.map((a) => a.command));
  registry.installed = installedSet(registry.list, answers);
}

export async function loadAssistants() {
  try {
    registry.list = await api.agentsList();
    await probe();
  } catch (err) {
    showStatus(translate("Assistants illisibles : {}", String(err)), true);
  }
}

export const installedAssistants = () => available(registry.list, registry.installed);
export const allAssistants = () => registry.list;

function field(label, value, onInput, cls) {
  const input = el("input", cls);
  input.type = "text";
  input.value = value;
  input.placeholder = label;
  input.setAttribute("aria-label", label);
  input.spellcheck = false;
  input.addEventListener("input", () => onInput(input.value));
  return input;
}

// Resolves true when the list was saved, false otherwise.
export function assistantsDialog() {
  return new Promise((resolve) => {
    overlayDialog((dialog, close) => {
      dialog.classList.add("dialog-wide");
      let copy = workingCopy(registry.list);
      const done = (v) => {
        document.removeEventListener("keydown", onKey, true);
        close();
        resolve(v);
      };
      const onKey = (e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          done(false);
        }
      };
      document.addEventListener("keydown", onKey, true);

      const head = el("div", "agent-row agent-head dim small");
      for (const h of ["Nom", "Commande", "Branchement"]) head.append(el("span", null, translate(h)));
      const rows = el("div", "agent-list");
      const error = el("p", "form-error hidden");
      const render = () => {
        rows.replaceChildren(...copy.map((a, i) => {
          const row = el("div", "agent-row");
          const name = field(translate("Nom"), a.name, (v) => { a.name = v; });
          const cmd = field(translate("Commande"), a.command, (v) => { a.command = v; }, "mono");
          if (isMissing(a, registry.installed)) {
            cmd.classList.add("missing");
            cmd.title = translate("Commande introuvable sur cet ordinateur : l'assistant n'est pas proposé dans les menus.");
          }
          const choice = el("select");
          choice.setAttribute("aria-label", translate("Branchement"));
          for (const b of BRANCHEMENTS) {
            const o = el("option", null, translate(b.label));
            o.value = b.value;
            o.selected = b.value === a.branchement;
            choice.append(o);
          }
          choice.addEventListener("change", () => { a.branchement = choice.value; });
          const up = makeButton("↑", "ib");
          up.title = translate("Monter (le premier est celui par défaut)");
          up.disabled = i === 0;
          up.addEventListener("click", () => { copy = moveUp(copy, i); render(); });
          const del = makeButton("×", "ib");
          del.title = translate("Retirer");
          del.addEventListener("click", () => { copy = removeAt(copy, i); render(); });
          row.append(name, cmd, choice, up, del);
          return row;
        }));
      };
      render();

      const add = makeButton(translate("+ Ajouter un assistant"), "left");
      add.addEventListener("click", () => {
        copy = addEmpty(copy);
        render();
        rows.lastElementChild?.querySelector("input")?.focus();
      });
      const cancel = makeButton(translate("Annuler"));
      cancel.addEventListener("click", () => done(false));
      const save = makeButton(translate("Enregistrer"), "primary");
      save.addEventListener("click", async () => {
        try {
          const saved = await api.agentsSave(copy);
          registry.list = saved;
          try {
            await probe();
          } catch (err) {
            registry.installed = new Set();
            showStatus(translate("Assistants illisibles : {}", String(err)), true);
          }
          showStatus(translate("Assistants enregistrés"));
          done(true);
        } catch (err) {
          error.textContent = String(err);
          error.classList.remove("hidden");
        }
      });
      const actions = el("div", "dialog-actions");
      actions.append(add, cancel, save);
      dialog.append(
        el("div", "dialog-title", translate("Assistants")),
        el("p", "dim small",
          translate("La commande est tapée telle quelle dans un terminal, options comprises (ex. « claude --model opus »). ")
          + translate("Le branchement dit comment donner à l'assistant l'accès aux fichiers du client connecté. Le premier de la liste est celui par défaut.")),
        head, rows, error, actions,
      );
    });
  });
}
