// The client dialog (create, edit, delete a client) with its SSH key choice,
// and the key import dialog with its passphrase loop.
import { api } from "./api.js";
import { translate } from "./i18n.js";
import { confirmDialog, makeButton, openDialog, overlayDialog, passwordPrompt, showStatus } from "./frame.js";
import {
  CHOOSE_FILE, IMPORT_KEY, KEY_PREFIX, NEW_CLIENT, keyOptionLabel, keyOptions, portAfterSwitch, savedRecord, storedKey,
  visibleFields,
} from "./clientlogic.js";
import { el } from "./dom.js";

export { keyOptionLabel };

let counter = 0;

// A labelled block; `control` is what is shown (the input itself, or a row
// holding it and its button).
export function formField(label, input, hint, control = input) {
  const block = el("div", "form-field");
  input.id = `cf-${++counter}`;
  const lab = el("label", null, label);
  lab.htmlFor = input.id;
  block.append(lab, control);
  if (hint) block.append(el("p", "dim small", hint));
  return block;
}

export function textInput(value, placeholder, type = "text") {
  const i = document.createElement("input");
  i.type = type;
  i.value = value ?? "";
  if (placeholder) i.placeholder = placeholder;
  i.spellcheck = false;
  i.setAttribute("autocomplete", "off");
  i.setAttribute("autocapitalize", "off");
  return i;
}

export function selectInput(pairs, selected) {
  const s = document.createElement("select");
  for (const [value, label] of pairs) {
    const o = document.createElement("option");
    o.value = value;
    o.textContent = label;
    s.append(o);
  }
  s.value = selected ?? "";
  return s;
}

function row(...children) {
  const r = el("div", "form-row");
  r.append(...children);
  return r;
}

// Gives the imported key's record, or nothing when the user gave up.
export async function importKeyDialog(home) {
  const path = await openDialog({ directory: false, defaultPath: `${home}/.ssh`, title: translate("Clé privée SSH à importer") });
  if (typeof path !== "string") return null;
  let passphrase = null;
  for (;;) {
    try {
      const key = await api.sshKeyImport(path, passphrase);
      showStatus(translate("Clé « {} » importée au trousseau", key.name));
      return key;
    } catch (err) {
      const text = String(err);
      if (text !== "PHRASE_SECRETE" && text !== "PHRASE_SECRETE_REFUSEE") throw err;
      const answer = await passwordPrompt(
        text === "PHRASE_SECRETE" ? translate("Phrase secrète de la clé") : translate("Phrase secrète refusée"), path, {
          label: translate("Phrase secrète"),
          note: translate("Demandée une seule fois : la clé est rangée déchiffrée dans le trousseau du système."),
          ok: translate("Importer"),
        });
      if (answer === null) return null;
      passphrase = answer;
    }
  }
}

// Gives the client list after a save or a delete, nothing when cancelled.
export async function clientDialog(client, groups) {
  const working = client ? { ...client } : { ...NEW_CLIENT };
  const [hasPassword, home, stored] = await Promise.all([
    client ? api.clientHasPassword(client.id).then((v) => v === true, () => false) : false,
    api.homeDir().catch(() => "~"),
    api.sshKeysList().then((l) => (Array.isArray(l) ? l : []), () => []),
  ]);
  const keys = [...stored];

  return new Promise((resolve) => {
    overlayDialog((dialog, close) => {
      dialog.classList.add("dialog-wide");
      const done = (v) => {
        close();
        resolve(v);
      };
      const title = el("div", "dialog-title",
        client ? translate("Modifier « {} »", client.name) : translate("Nouveau client"));
      const grid = el("div", "form-grid");
      const span = (block) => {
        block.classList.add("span");
        return block;
      };

      const name = textInput(working.name, translate("Ex. Boutique Dupont"));
      const group = textInput(working.group, translate("Facultatif"));
      const groupList = document.createElement("datalist");
      groupList.id = `cf-groupes-${++counter}`;
      for (const g of groups) {
        const o = document.createElement("option");
        o.value = g;
        groupList.append(o);
      }
      group.setAttribute("list", groupList.id);

      const local = textInput(working.local_path, translate("Ex. ~/dev/mon-site — facultatif avec un serveur"));
      const chooseLocal = makeButton(translate("Choisir…"));
      chooseLocal.addEventListener("click", async () => {
        const start = local.value.trim();
        const chosen = await openDialog({ directory: true, ...(start ? { defaultPath: start } : {}) });
        if (typeof chosen === "string") local.value = chosen;
      });

      const protocol = selectInput([["sftp", "SFTP (SSH)"], ["ftp", "FTP / FTPS"], ["", translate("Aucun : dossier local seulement")]],
        working.protocol);
      const port = textInput(String(working.port ?? ""), "", "number");
      port.min = "1";
      port.max = "65535";
      const host = textInput(working.host, translate("ftp.exemple.ch ou alias de ~/.ssh/config"));
      const user = textInput(working.user, translate("Identifiant"));
      const password = textInput("", hasPassword ? translate("•••••••• enregistré — laisser vide pour le garder")
        : translate("Facultatif avec une clé SSH"), "password");
      const path = textInput(working.path, translate("Vide = dossier personnel sur le serveur"));

      let forget = null;
      const passwordHint = el("div");
      passwordHint.append(el("p", "dim small", translate("Gardé dans le trousseau du système, jamais dans un fichier.")));
      if (hasPassword) {
        forget = document.createElement("input");
        forget.type = "checkbox";
        const lab = el("label", "check");
        lab.append(forget, document.createTextNode(` ${translate("Oublier le mot de passe enregistré")}`));
        passwordHint.append(lab);
      }

      // The key choice.
      let choice = working.key_file ?? "";
      const keySelect = document.createElement("select");
      const copyKey = makeButton(translate("Copier la clé publique"));
      copyKey.title = translate("Ligne à ajouter au fichier ~/.ssh/authorized_keys du serveur");
      const rebuildKeys = () => {
        keySelect.replaceChildren(...keyOptions(keys, choice, translate).map(({ value, label }) => {
          const o = document.createElement("option");
          o.value = value;
          o.textContent = label;
          return o;
        }));
        keySelect.value = choice;
        copyKey.classList.toggle("hidden", !storedKey(keys, keySelect.value));
      };
      keySelect.addEventListener("change", async () => {
        const value = keySelect.value;
        try {
          if (value === IMPORT_KEY) {
            const key = await importKeyDialog(home);
            if (key) {
              if (!keys.some((k) => k.id === key.id)) keys.push(key);
              choice = KEY_PREFIX + key.id;
            }
          } else if (value === CHOOSE_FILE) {
            const file = await openDialog({ directory: false, defaultPath: `${home}/.ssh`,
              title: translate("Fichier de clé privée SSH") });
            if (typeof file === "string") choice = file;
          } else {
            choice = value;
          }
        } catch (err) {
          showStatus(String(err), true);
        }
        rebuildKeys();
      });
      copyKey.addEventListener("click", async () => {
        const key = storedKey(keys, keySelect.value);
        if (!key) return;
        try {
          const line = await api.sshKeyPublic(key.id);
          await navigator.clipboard.writeText(line);
          showStatus(translate("Clé publique copiée : à ajouter dans ~/.ssh/authorized_keys sur le serveur"));
        } catch (err) {
          showStatus(String(err), true);
        }
      });
      rebuildKeys();

      const tls = selectInput([["", translate("Automatique (FTPS si possible)")], ["verifie", translate("FTPS, certificat vérifié")],
        ["sans-verif", translate("FTPS, sans vérifier le certificat")], ["aucun", translate("FTP en clair")]], working.ftp_tls);

      const fields = {
        port: formField(translate("Port"), port),
        host: span(formField(translate("Hôte *"), host)),
        user: formField(translate("Utilisateur"), user),
        password: formField(translate("Mot de passe"), password, null, row(password)),
        path: span(formField(translate("Dossier de départ"), path,
          translate("Chemin sur le serveur, ex. /var/www/site ou /httpdocs."))),
        key: span(formField(translate("Clé SSH"), keySelect, null, row(keySelect, copyKey))),
        tls: span(formField(translate("Chiffrement"), tls)),
      };
      fields.password.append(passwordHint);
      grid.append(
        formField(translate("Nom *"), name),
        formField(translate("Groupe"), group, null, row(group, groupList)),
        span(formField(translate("Dossier local"), local,
          translate("Sur cette machine : l'arborescence locale, les terminaux et les outils partent de là."),
          row(local, chooseLocal))),
        formField(translate("Serveur"), protocol),
        fields.port, fields.host, fields.user, fields.password, fields.path, fields.key, fields.tls,
      );
      const showFields = () => {
        const v = visibleFields(protocol.value);
        for (const [k, block] of Object.entries(fields)) block.classList.toggle("hidden", !v[k]);
      };
      protocol.addEventListener("change", () => {
        port.value = portAfterSwitch(port.value, protocol.value);
        showFields();
      });
      showFields();

      const error = el("p", "form-error hidden");
      const showError = (text) => {
        error.textContent = String(text);
        error.classList.remove("hidden");
      };
      const actions = el("div", "dialog-actions");
      const cancel = makeButton(translate("Annuler"));
      const save = makeButton(translate("Enregistrer"), "primary");
      if (client) {
        const del = makeButton(translate("Supprimer…"), "danger left");
        del.addEventListener("click", async () => {
          const ok = await confirmDialog(
            translate("Retirer « {} » de la liste ? Son mot de passe sera effacé du trousseau.", client.name),
            translate("Supprimer"), true);
          if (!ok) return;
          try {
            const list = await api.clientDelete(client.id);
            showStatus(translate("« {} » retiré de la liste", client.name));
            done(list);
          } catch (err) {
            showError(err);
          }
        });
        actions.append(del);
      }
      actions.append(cancel, save);

      let saving = false;
      save.addEventListener("click", async () => {
        if (saving) return;
        const { record, password: pw } = savedRecord(working, {
          name: name.value, group: group.value, protocol: protocol.value, port: port.value, host: host.value,
          user: user.value, password: password.value, forget: !!forget?.checked, path: path.value, local: local.value,
          key: choice, tls: tls.value,
        }, home);
        saving = true;
        try {
          const list = await api.clientSave(record, pw);
          showStatus(client ? translate("« {} » enregistré (pris en compte à la prochaine connexion)", record.name)
            : translate("Client « {} » ajouté", record.name));
          done(list);
        } catch (err) {
          showError(err);
        } finally {
          saving = false;
        }
      });
      cancel.addEventListener("click", () => done(null));
      dialog.addEventListener("keydown", (e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          done(null);
        } else if (e.key === "Enter" && e.target instanceof HTMLInputElement) {
          e.preventDefault();
          save.click();
        }
      });
      dialog.append(title, grid, error, actions);
      name.focus();
    });
  });
}
