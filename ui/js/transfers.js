// Transfers in the page: every copy gesture ends in `copyItems`; the cards in
// the corner follow the native `transfert` events; `dragOut` hands files to
// the desktop; the Transfers tab shows this machine and the client side by side.
import { api, listen, emit } from "./api.js";
import { translate } from "./i18n.js";
import { showStatus, confirmDialog } from "./frame.js";
import { Tab } from "./tabs.js";
import { FileTree, setTreeServices } from "./tree.js";
import { home } from "./fileinfo.js";
import {
  barPercent, cardTooltip, endMessage, infoLine, isEnded, lastName, makeCopier, placeArgs, placeText,
} from "./transferlogic.js";
import { el } from "./dom.js";

const CLOSE_AFTER_MS = 6000;
const $ = (id) => document.getElementById(id);

// ---------------------------------------------------------------- cards

const cards = new Map(); // id → {el, bar, info, name, dir, x, born, timer}

function block() {
  let b = $("transfers");
  if (!b) {
    b = el("div", "hidden");
    b.id = "transfers";
    b.setAttribute("aria-live", "polite");
    document.body.append(b);
  }
  return b;
}

export const showCards = () => block().classList.remove("hidden");

function closeCard(id) {
  const c = cards.get(id);
  if (!c) return;
  clearTimeout(c.timer);
  c.el.remove();
  cards.delete(id);
  if (!cards.size) block().classList.add("hidden");
}

function makeCard(id) {
  const card = el("div", "tr-card");
  card.dataset.id = String(id);
  const head = el("div", "tr-head");
  const dir = el("span", "tr-dir");
  const name = el("span", "tr-name");
  const x = el("button", "tr-x", "×");
  x.type = "button";
  x.title = translate("Annuler");
  x.setAttribute("aria-label", translate("Annuler"));
  head.append(dir, name, x);
  const bar = el("div", "tr-bar");
  const fill = el("span");
  bar.append(fill);
  const info = el("div", "tr-info");
  card.append(head, bar, info);
  const c = { el: card, fill, info, name, dir, x, born: performance.now(), timer: null };
  x.addEventListener("click", () => {
    x.disabled = true;
    if (card.classList.contains("ended")) closeCard(id);
    else api.transferCancel(id).catch((err) => showStatus(String(err), true));
  });
  cards.set(id, c);
  block().prepend(card);
  showCards();
  return c;
}

export function updateCard(p) {
  if (!p || typeof p !== "object") return;
  const id = Number(p.id);
  const c = cards.get(id) ?? makeCard(id);
  c.dir.textContent = p.upload ? "↑" : "↓";
  c.name.textContent = String(p.name ?? "");
  c.name.title = cardTooltip(p);
  c.fill.style.width = `${barPercent(p)}%`;
  const seconds = (performance.now() - c.born) / 1000;
  c.info.textContent = infoLine(p, seconds);
  c.info.title = c.info.textContent;
  const ended = isEnded(p);
  c.el.classList.toggle("error", p.state === "erreur");
  c.el.classList.toggle("ended", ended);
  c.x.title = translate(ended ? "Fermer" : "Annuler");
  c.x.setAttribute("aria-label", c.x.title);
  c.x.disabled = false;
  if (ended && p.state !== "erreur" && c.timer === null) c.timer = setTimeout(() => closeCard(id), CLOSE_AFTER_MS);
  const end = endMessage(p);
  if (end) showStatus(end.text, end.error);
}

// ---------------------------------------------------------------- drag out

let buttonHeld = false;
let iconPath = null; // the one request of the drag image, kept for the page's life

// Seen before any other handler of the page: the capture phase of the window.
function watchButtons() {
  window.addEventListener("mousedown", () => { buttonHeld = true; }, true);
  window.addEventListener("mouseup", () => { buttonHeld = false; }, true);
}

export async function dragOut(place, items) {
  if (!items?.length) return;
  iconPath ??= api.dragIcon();
  let paths = items.map((it) => it.path);
  if (place.remote) {
    showStatus(items.length === 1
      ? translate("Préparation de « {} » pour le glisser…", lastName(items[0].path))
      : translate("Préparation de {} éléments pour le glisser…", items.length));
    try {
      const { protocol, conn } = placeArgs(place);
      paths = await api.transferFetch(protocol, conn, items.map((it) => ({ path: it.path, is_dir: !!it.is_dir })), place.label);
    } catch (err) {
      showStatus(translate("Glisser impossible : {}", String(err)), true);
      return;
    }
    if (!buttonHeld) {
      showStatus(translate("Bouton relâché avant la fin de la copie : glisse à nouveau, ou utilise « Télécharger »."));
      return;
    }
    showStatus("");
  }
  try {
    const icon = await iconPath;
    await api.dragStart(paths, icon, "copy");
  } catch (err) {
    showStatus(translate("Glisser impossible : {}", String(err)), true);
  }
}

// ---------------------------------------------------------------- the tab

export class TransfersTab extends Tab {
  constructor(localFolder, place, remoteFolder, ctx, hooks, localPlace, copy) {
    super(true);
    this.kind = "transfert";
    this.place = place;
    this.setTitle(`⇄ ${place.label}`, translate("Transferts entre cet ordinateur et {}", place.label));
    const wrap = el("div", "xfer");
    const homeShort = (path) => placeText(localPlace, path, FileTree.home);
    const left = this.column(translate("Cet ordinateur"), ctx, localPlace);
    const right = this.column(place.label, ctx, place);
    const own = {
      ...hooks,
      transferTarget: (tree) => (tree === this.localTree
        ? { backend: place, dir: this.remoteTree.root,
          label: translate("Envoyer vers {} → {}", place.label, this.remoteTree.root) }
        : { backend: localPlace, dir: this.localTree.root,
          label: translate("Télécharger dans ← {}", homeShort(this.localTree.root)) }),
    };
    this.localTree = left.make(own);
    this.remoteTree = right.make(own);
    left.button(translate("Envoyer →"), translate("Envoyer la sélection dans le dossier affiché à droite"),
      () => copy(localPlace, this.localTree.selectedItems(), place, this.remoteTree.root));
    right.button(translate("← Télécharger"), translate("Télécharger la sélection dans le dossier affiché à gauche"),
      () => copy(place, this.remoteTree.selectedItems(), localPlace, this.localTree.root));
    for (const [col, tree] of [[left, this.localTree], [right, this.remoteTree]])
      col.button("↻", translate("Actualiser"), () => tree.root && tree.refreshAll());
    wrap.append(left.el, right.el);
    this.content.append(wrap);
    this.localTree.setRoot(localFolder, localPlace);
    this.remoteTree.setRoot(remoteFolder, place);
  }

  column(title, ctx, backend) {
    const col = el("div", "xfer-col");
    const head = el("div", "xfer-head");
    const heading = el("div", "panel-title");
    const path = el("span", "root xfer-path");
    heading.append(el("span", "label", title), path);
    const actions = el("div", "xfer-actions");
    head.append(heading, actions);
    const treeEl = el("div", "tree xfer-tree");
    treeEl.tabIndex = 0;
    treeEl.setAttribute("role", "tree");
    treeEl.setAttribute("aria-label", title);
    col.append(head, treeEl);
    return {
      el: col,
      make: (hooks) => new FileTree(treeEl, ctx, path, hooks, backend),
      button: (text, tip, action) => {
        const b = el("button", "xfer-btn", text);
        b.type = "button";
        b.title = tip;
        b.addEventListener("click", action);
        actions.append(b);
      },
    };
  }

  status() {
    return { where: { remote: true, text: this.place.label }, lang: "", enc: "", pos: "" };
  }

  dispose() {
    for (const t of [this.localTree, this.remoteTree]) t?.dispose();
  }
}

// ---------------------------------------------------------------- wiring

export function installTransfers({ localBackend, setTools }) {
  block();
  watchButtons();
  const copyItems = makeCopier({
    api,
    ask: (message) => confirmDialog(message, translate("Remplacer"), true),
    status: showStatus,
    announce: (to, path) => emit("kel-changed", { backend: to.id, path }).catch(() => {}),
    reveal: showCards,
    home,
  });
  setTreeServices({ copyItems, dragOut });
  setTools({
    transfersTab: (localRoot, place, remoteRoot, ctx, hooks) =>
      new TransfersTab(localRoot, place, remoteRoot, ctx, hooks, localBackend, copyItems),
  });
  listen("transfert", (e) => updateCard(e?.payload)).catch(() => {});
  return { copyItems, dragOut, updateCard };
}
