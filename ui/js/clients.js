// The clients panel of the sidebar: the list with its filter, groups and
// counts, the row menu, connecting (with the password prompt and the
// certificate question), disconnecting, and the import and export menu.
import { api, remoteBackend } from "./api.js";
import { plural, translate } from "./i18n.js";
import { confirmDialog, makeButton, openDialog, overlayDialog, passwordPrompt, saveDialog, showStatus } from "./frame.js";
import { clientDialog } from "./clientdialog.js";
import {
  address, backendKind, badgeClass, connectFailure, connectedMessage, countLine, groupNames, hostLine, listRows,
  mergeReturned, protocolBadge,
} from "./clientlogic.js";
import { el } from "./dom.js";

const $ = (id) => document.getElementById(id);

export { protocolBadge };

export class ClientsPanel {
  // hooks.picked (client, connection record | null): the host opens the client's workspace.
  constructor(hooks) {
    this.hooks = hooks;
    this.clients = [];
    this.conns = new Map();
    this.connecting = new Map(); // client id → the attempt under way
    this.installed = false;
  }

  // Panel set-up, once.
  install() {
    if (this.installed) return;
    this.installed = true;
    const menu = $("import-menu");
    const button = $("import-btn");
    $("remote-filter").addEventListener("input", () => this.renderList());
    button.addEventListener("click", (e) => {
      e.stopPropagation();
      menu.classList.toggle("hidden");
    });
    document.addEventListener("mousedown", (e) => {
      const t = e.target instanceof Node ? e.target : null;
      if (!menu.classList.contains("hidden") && !menu.contains(t) && !button.contains(t)) menu.classList.add("hidden");
    }, true);
    menu.addEventListener("click", (e) => {
      const item = e.target instanceof Element ? e.target.closest("[data-import]") : null;
      if (!item) return;
      menu.classList.add("hidden");
      const what = item.dataset.import;
      if (what === "nouveau") this.edit(null);
      else if (what === "exporter") this.exportList();
      else this.chooseImport();
    });
  }

  async load() {
    this.install();
    try {
      this.clients = await api.clientsList();
    } catch (err) {
      showStatus(translate("Liste des clients illisible : {}", String(err)), true);
    }
    this.renderList();
  }

  renderList() {
    this.install();
    const list = $("remote-list");
    const filter = $("remote-filter").value;
    $("remote-count").textContent = countLine(this.clients, translate);
    if (!this.clients.length) {
      const box = el("div", "empty-list");
      const imp = makeButton(translate("Importer…"), "big");
      const add = makeButton(translate("Nouveau client…"), "big");
      imp.addEventListener("click", () => this.chooseImport());
      add.addEventListener("click", () => this.edit(null));
      box.append(el("p", "dim", translate("Aucun client pour l'instant.")), imp, add);
      list.replaceChildren(box);
      return;
    }
    const rows = listRows(this.clients, filter);
    if (!rows.length) {
      list.replaceChildren(el("p", "soon", translate("Aucun client ne correspond.")));
      return;
    }
    list.replaceChildren(...rows.map((r) => (r.client ? this.row(r.client)
      : el("div", "client-group", r.header || translate("Sans groupe")))));
  }

  row(c) {
    const b = el("button", "client");
    b.type = "button";
    b.dataset.id = c.id;
    const connected = this.conns.has(c.id);
    const text = el("span", "client-text");
    text.append(el("span", "client-name", c.name), el("span", "client-host", hostLine(c)));
    b.append(el("span", `dot ${connected ? "remote" : "off"}`), text, el("span", badgeClass(c), protocolBadge(c, translate)));
    b.title = c.protocol
      ? (connected ? translate("Connecté : ouvrir son espace de travail") : translate("Se connecter"))
      : translate("Ouvrir {}", c.local_path);
    b.addEventListener("click", () => this.connect(c));
    b.addEventListener("contextmenu", (e) => this.clientMenu(e, c));
    return b;
  }

  // Opens the client's workspace, connecting first when needed. A second
  // click while a connection is being opened waits for that one.
  connect(client, password = null) {
    const pending = this.connecting.get(client.id);
    if (pending) return pending;
    const attempt = this.#connect(client, password).finally(() => this.connecting.delete(client.id));
    this.connecting.set(client.id, attempt);
    return attempt;
  }

  async #connect(client, password) {
    for (;;) {
      if (!client.protocol) return this.hooks.picked(client, null);
      const known = this.conns.get(client.id);
      if (known) return this.hooks.picked(client, known);
      showStatus(translate("Connexion à {}…", client.name));
      let answer;
      try {
        answer = await api.connect(client.protocol, client.id, password ?? null);
      } catch (err) {
        const why = connectFailure(err);
        if (why.kind === "certificate") {
          const ok = await confirmDialog(
            translate("Le certificat de {} n'a pas pu être vérifié ({}). ", client.host, why.detail) +
            translate("C'est fréquent chez les hébergeurs mutualisés, dont le certificat porte leur propre nom. ") +
            translate("Se connecter quand même en chiffré, sans vérifier le certificat ?"),
            translate("Se connecter chiffré"));
          if (!ok) {
            showStatus(translate("Connexion annulée"));
            return undefined;
          }
          await api.setFtpTls(client.id, "sans-verif");
          client.ftp_tls = "sans-verif";
          continue;
        }
        if (why.kind === "password") {
          const typed = await passwordPrompt(
            why.refused ? translate("Mot de passe refusé pour {}", client.name) : translate("Connexion à {}", client.name),
            `${client.user || "?"}@${client.host}:${client.port}`);
          if (!typed) {
            showStatus(translate("Connexion annulée"));
            return undefined;
          }
          password = typed;
          continue;
        }
        showStatus(translate("Connexion impossible : {}", why.text), true);
        const edit = await confirmDialog(translate("Connexion à {} impossible ({}). {}", client.name, address(client), why.text),
          translate("Modifier le client…"));
        if (edit) this.edit(client);
        return undefined;
      }
      const tls = answer.tls ?? null;
      const record = {
        conn: answer.conn,
        root: answer.root,
        backend: remoteBackend(client.protocol, answer.conn, client.name, backendKind(client.protocol, tls)),
      };
      this.conns.set(client.id, record);
      if (tls) client.ftp_tls = tls;
      const [message, isError] = connectedMessage(client.name, tls, translate);
      showStatus(message, isError);
      this.renderList();
      return this.hooks.picked(client, record);
    }
  }

  async edit(client) {
    const list = await clientDialog(client ?? null, groupNames(this.clients));
    if (!list) return;
    this.clients = mergeReturned(this.clients, list);
    this.renderList();
  }

  clientMenu(e, client) {
    e.preventDefault();
    const ctx = $("ctx");
    const item = (text, act, cls) => {
      const b = makeButton(text, cls);
      b.setAttribute("role", "menuitem");
      b.addEventListener("click", () => {
        ctx.classList.add("hidden");
        act();
      });
      return b;
    };
    const open = !client.protocol || this.conns.has(client.id);
    ctx.replaceChildren(
      item(open ? translate("Ouvrir son espace") : translate("Se connecter"), () => this.connect(client)),
      item(translate("Modifier…"), () => this.edit(client)),
      item(translate("Supprimer…"), () => this.remove(client), "danger"),
    );
    ctx.classList.remove("hidden");
    ctx.style.left = `${Math.min(e.clientX, window.innerWidth - 260)}px`;
    ctx.style.top = `${Math.min(e.clientY, window.innerHeight - 140)}px`;
  }

  async remove(client) {
    const ok = await confirmDialog(
      translate("Retirer « {} » de la liste ? Son mot de passe sera effacé du trousseau.", client.name),
      translate("Supprimer"), true);
    if (!ok) return;
    try {
      this.clients = await api.clientDelete(client.id);
      showStatus(translate("« {} » retiré de la liste", client.name));
      this.renderList();
    } catch (err) {
      showStatus(translate("Suppression impossible : {}", String(err)), true);
    }
  }

  // Called when the last workspace of the client closes.
  async disconnect(client) {
    const rec = this.conns.get(client.id);
    if (!rec) return;
    this.conns.delete(client.id);
    await api.disconnect(client.protocol, rec.conn).catch(() => {});
    showStatus(translate("Déconnecté de {}", client.name));
    this.renderList();
  }

  async chooseImport() {
    const sources = await api.importSources().catch(() => []);
    overlayDialog((dialog, close) => {
      const title = el("div", "dialog-title", translate("Importer des clients"));
      const note = el("p", "dim small", sources.length
        ? translate("Trouvés sur cette machine. Un client déjà présent est mis à jour, sans perdre son dossier local ni son chiffrement.")
        : translate("Aucun fichier d'un autre logiciel trouvé à son emplacement habituel."));
      const list = el("div", "import-list");
      for (const s of sources) {
        const b = makeButton("", "big");
        b.append(el("span", "label", translate(s.label)), el("span", "count", String(s.count)));
        b.title = s.path;
        b.addEventListener("click", () => {
          close();
          this.importFrom(s.path);
        });
        list.append(b);
      }
      const fromFile = makeButton(translate("Depuis un fichier…"), "left");
      const cancel = makeButton(translate("Annuler"));
      fromFile.addEventListener("click", async () => {
        close();
        const path = await openDialog({ directory: false, multiple: false });
        if (typeof path === "string") await this.importFrom(path);
      });
      cancel.addEventListener("click", close);
      dialog.addEventListener("keydown", (e) => {
        if (e.key !== "Escape") return;
        e.preventDefault();
        close();
      });
      const actions = el("div", "dialog-actions");
      actions.append(fromFile, cancel);
      dialog.append(title, note, list, actions);
      cancel.focus();
    });
  }

  async importFrom(path) {
    try {
      const answer = await api.importFile(path);
      this.clients = mergeReturned(this.clients, answer.clients);
      showStatus(plural(translate, answer.imported, "{} client importé", "{} clients importés", answer.imported));
      this.renderList();
    } catch (err) {
      showStatus(translate("Import impossible : {}", String(err)), true);
    }
  }

  async exportList() {
    const path = await saveDialog({ defaultPath: "clients-velmor.json", filters: [{ name: "JSON", extensions: ["json"] }] });
    if (typeof path !== "string" || !path) return;
    try {
      const n = await api.clientsExport(path);
      showStatus(plural(translate, n, "{} client exporté, sans les mots de passe", "{} clients exportés, sans les mots de passe", n));
    } catch (err) {
      showStatus(translate("Export impossible : {}", String(err)), true);
    }
  }
}
