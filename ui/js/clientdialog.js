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

function option(value, label) {
  const o = document.createElement("option");
  o.value = value;
  if (label !== undefined) o.textContent = label;
  return o;
}

export function selectInput(pairs, selected) {
  const s = document.createElement("select");
  s.append(...pairs.map(([value, label]) => option(value, label)));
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

// The inputs of a client record, filled from it.
function recordInputs(working, hasPassword) {
  const port = textInput(String(working.port ?? ""), "", "number");
  port.min = "1";
  port.max = "65535";
  return {
    name: textInput(working.name, translate("Ex. Boutique Dupont")),
    group: textInput(working.group, translate("Facultatif")),
    local: textInput(working.local_path, translate("Ex. ~/dev/mon-site — facultatif avec un serveur")),
    protocol: selectInput([["sftp", "SFTP (SSH)"], ["ftp", "FTP / FTPS"], ["", translate("Aucun : dossier local seulement")]],
      working.protocol),
    port,
    host: textInput(working.host, translate("ftp.exemple.ch ou alias de ~/.ssh/config")),
    user: textInput(working.user, translate("Identifiant")),
    password: textInput("", hasPassword ? translate("•••••••• enregistré — laisser vide pour le garder")
      : translate("Facultatif avec une clé SSH"), "password"),
    path: textInput(working.path, translate("Vide = dossier personnel sur le serveur")),
    tls: selectInput([["", translate("Automatique (FTPS si possible)")], ["verifie", translate("FTPS, certificat vérifié")],
      ["sans-verif", translate("FTPS, sans vérifier le certificat")], ["aucun", translate("FTP en clair")]], working.ftp_tls),
  };
}

// The group input with the existing groups offered.
function groupControl(input, groups) {
  const list = document.createElement("datalist");
  list.id = `cf-groupes-${++counter}`;
  list.append(...groups.map((g) => option(g)));
  input.setAttribute("list", list.id);
  return row(input, list);
}

function localFolderControl(input) {
  const choose = makeButton(translate("Choisir…"));
  choose.addEventListener("click", async () => {
    const start = input.value.trim();
    const chosen = await openDialog({ directory: true, ...(start ? { defaultPath: start } : {}) });
    if (typeof chosen === "string") input.value = chosen;
  });
  return row(input, choose);
}

// Where the password is kept and, for a stored one, the box that forgets it.
function passwordNote(hasPassword) {
  const note = el("div");
  note.append(el("p", "dim small", translate("Gardé dans le trousseau du système, jamais dans un fichier.")));
  if (!hasPassword) return { note, forget: null };
  const forget = document.createElement("input");
  forget.type = "checkbox";
  const lab = el("label", "check");
  lab.append(forget, document.createTextNode(` ${translate("Oublier le mot de passe enregistré")}`));
  note.append(lab);
  return { note, forget };
}

// The key a list entry stands for: a key imported into the store, a key file
// chosen, or the entry itself; `current` when the user gives up.
async function pickedKey(value, current, keys, home) {
  if (value === IMPORT_KEY) {
    const key = await importKeyDialog(home);
    if (!key) return current;
    if (!keys.some((k) => k.id === key.id)) keys.push(key);
    return KEY_PREFIX + key.id;
  }
  if (value === CHOOSE_FILE) {
    const file = await openDialog({ directory: false, defaultPath: `${home}/.ssh`,
      title: translate("Fichier de clé privée SSH") });
    return typeof file === "string" ? file : current;
  }
  return value;
}

async function copyPublicKey(key) {
  try {
    const line = await api.sshKeyPublic(key.id);
    await navigator.clipboard.writeText(line);
    showStatus(translate("Clé publique copiée : à ajouter dans ~/.ssh/authorized_keys sur le serveur"));
  } catch (err) {
    showStatus(String(err), true);
  }
}

// The SSH key choice: a stored key, a key file or none, and a button that
// copies a stored key's public line. `choice()` is the key as the record
// stores it.
function keyChooser(keys, initial, home) {
  let choice = initial;
  const select = document.createElement("select");
  const copy = makeButton(translate("Copier la clé publique"));
  copy.title = translate("Ligne à ajouter au fichier ~/.ssh/authorized_keys du serveur");
  const rebuild = () => {
    select.replaceChildren(...keyOptions(keys, choice, translate).map(({ value, label }) => option(value, label)));
    select.value = choice;
    copy.classList.toggle("hidden", !storedKey(keys, select.value));
  };
  select.addEventListener("change", async () => {
    try {
      choice = await pickedKey(select.value, choice, keys, home);
    } catch (err) {
      showStatus(String(err), true);
    }
    rebuild();
  });
  copy.addEventListener("click", () => {
    const key = storedKey(keys, select.value);
    if (key) copyPublicKey(key);
  });
  rebuild();
  return { select, control: row(select, copy), choice: () => choice };
}

const span = (block) => {
  block.classList.add("span");
  return block;
};

// The form's grid; the server's fields show for the chosen protocol only.
function clientGrid(inputs, groups, passwordBlock, key) {
  const { name, group, local, protocol, port, host, user, password, path, tls } = inputs;
  const fields = {
    port: formField(translate("Port"), port),
    host: span(formField(translate("Hôte *"), host)),
    user: formField(translate("Utilisateur"), user),
    password: formField(translate("Mot de passe"), password, null, row(password)),
    path: span(formField(translate("Dossier de départ"), path,
      translate("Chemin sur le serveur, ex. /var/www/site ou /httpdocs."))),
    key: span(formField(translate("Clé SSH"), key.select, null, key.control)),
    tls: span(formField(translate("Chiffrement"), tls)),
  };
  fields.password.append(passwordBlock);
  const grid = el("div", "form-grid");
  grid.append(
    formField(translate("Nom *"), name),
    formField(translate("Groupe"), group, null, groupControl(group, groups)),
    span(formField(translate("Dossier local"), local,
      translate("Sur cette machine : l'arborescence locale, les terminaux et les outils partent de là."),
      localFolderControl(local))),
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
  return grid;
}

// The delete button of an existing client: asks, then gives the new list.
function deleteButton(client, done, showError) {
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
  return del;
}

// What the form holds, as savedRecord reads it.
function formValues(inputs, forget, key) {
  const { name, group, protocol, port, host, user, password, path, local, tls } = inputs;
  return {
    name: name.value, group: group.value, protocol: protocol.value, port: port.value, host: host.value,
    user: user.value, password: password.value, forget: !!forget?.checked, path: path.value, local: local.value,
    key: key.choice(), tls: tls.value,
  };
}

// Saves the record `read` gives, one save at a time; the new list goes to `done`.
function saveAction(client, read, done, showError) {
  let saving = false;
  return async () => {
    if (saving) return;
    const { record, password } = read();
    saving = true;
    try {
      const list = await api.clientSave(record, password);
      showStatus(client ? translate("« {} » enregistré (pris en compte à la prochaine connexion)", record.name)
        : translate("Client « {} » ajouté", record.name));
      done(list);
    } catch (err) {
      showError(err);
    } finally {
      saving = false;
    }
  };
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
      const inputs = recordInputs(working, hasPassword);
      const { note, forget } = passwordNote(hasPassword);
      const key = keyChooser(keys, working.key_file ?? "", home);
      const grid = clientGrid(inputs, groups, note, key);

      const error = el("p", "form-error hidden");
      const showError = (text) => {
        error.textContent = String(text);
        error.classList.remove("hidden");
      };
      const actions = el("div", "dialog-actions");
      const cancel = makeButton(translate("Annuler"));
      const save = makeButton(translate("Enregistrer"), "primary");
      if (client) actions.append(deleteButton(client, done, showError));
      actions.append(cancel, save);
      const read = () => savedRecord(working, formValues(inputs, forget, key), home);
      save.addEventListener("click", saveAction(client, read, done, showError));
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
      inputs.name.focus();
    });
  });
}
