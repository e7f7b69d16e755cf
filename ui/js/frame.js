// The frame: status line, status fields, overlay dialogs and the shell's
// file dialogs and URL opener. Texts from outside (file names, server
// messages) always go in as text, never as markup.
import { invoke } from "./bridge.js";
import { translate, translateMessage } from "./i18n.js";

const $ = (id) => document.getElementById(id);

export const STATUS_ERROR_MS = 10_000;
export const STATUS_MS = 4_000;

let statusTimer = null;

// The status line's timers; tests put a clock they advance by hand in its place.
const realClock = { setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (id) => clearTimeout(id) };
let clock = realClock;

// `fake` ({setTimeout, clearTimeout}) or null for the real clock again.
export function setStatusClock(fake) {
  clock.clearTimeout(statusTimer);
  statusTimer = null;
  clock = fake ?? realClock;
}

export function showStatus(message, isError = false) {
  const el = $("st-msg");
  if (!el) return;
  const text = translateMessage(String(message ?? ""));
  el.textContent = text;
  el.title = text;
  el.classList.toggle("error", !!isError);
  clock.clearTimeout(statusTimer);
  statusTimer = clock.setTimeout(() => {
    statusTimer = null;
    el.textContent = "";
  }, isError ? STATUS_ERROR_MS : STATUS_MS);
}

export function showStatusFields(tab) {
  const rec = tab?.status?.() ?? null;
  const where = $("st-where");
  if (where) {
    where.replaceChildren();
    if (rec?.where) {
      const dot = document.createElement("span");
      dot.className = `dot ${rec.where.remote ? "remote" : "local"}`;
      where.append(dot, document.createTextNode(String(rec.where.text ?? "")));
    }
  }
  for (const [id, key] of [["st-lang", "lang"], ["st-enc", "enc"], ["st-pos", "pos"]]) {
    const el = $(id);
    if (el) el.textContent = rec?.[key] ?? "";
  }
}

// Uncaught script errors and unhandled rejections end up in the status line.
export function installFailureReporting(target = window) {
  target.addEventListener("error", (e) => {
    const msg = e.error?.message ?? e.message ?? String(e.error ?? "");
    showStatus(translate("Erreur interne : {}", msg), true);
  });
  target.addEventListener("unhandledrejection", (e) => {
    const r = e.reason;
    const msg = r && typeof r === "object" && "message" in r ? r.message : r;
    showStatus(translate("Erreur interne : {}", String(msg)), true);
  });
}

export function overlayDialog(builder) {
  const overlay = document.createElement("div");
  overlay.className = "overlay";
  const dialog = document.createElement("div");
  dialog.className = "dialog";
  dialog.setAttribute("role", "dialog");
  dialog.setAttribute("aria-modal", "true");
  overlay.append(dialog);
  document.body.append(overlay);
  const close = () => overlay.remove();
  builder(dialog, close);
  return { overlay, dialog, close };
}

export function makeButton(text, cls = null) {
  const b = document.createElement("button");
  b.type = "button";
  b.textContent = text;
  if (cls) b.className = cls;
  return b;
}

function actionRow(...buttons) {
  const row = document.createElement("div");
  row.className = "dialog-actions";
  row.append(...buttons);
  return row;
}

// A modal question: Escape answers `onEscape`; every answer closes the overlay first.
function ask(onEscape, build) {
  return new Promise((resolve) => {
    overlayDialog((dialog, close) => {
      const answer = (v) => {
        close();
        resolve(v);
      };
      dialog.addEventListener("keydown", (e) => {
        if (e.key !== "Escape") return;
        e.preventDefault();
        e.stopPropagation();
        answer(onEscape);
      });
      build(dialog, answer);
    });
  });
}

export function confirmDialog(message, confirmLabel, danger = false) {
  return ask(false, (dialog, answer) => {
    const p = document.createElement("p");
    p.textContent = message;
    const cancel = makeButton(translate("Annuler"));
    const ok = makeButton(confirmLabel, danger ? "danger primary" : "primary");
    cancel.addEventListener("click", () => answer(false));
    ok.addEventListener("click", () => answer(true));
    dialog.append(p, actionRow(cancel, ok));
    ok.focus();
  });
}

export function passwordPrompt(title, explanation, options = {}) {
  const { label, note, ok: okLabel } = options ?? {};
  return ask(null, (dialog, answer) => {
    const head = document.createElement("div");
    head.className = "dialog-title";
    head.textContent = title;
    const expl = document.createElement("p");
    expl.className = "dim";
    expl.textContent = explanation ?? "";
    const lab = document.createElement("label");
    lab.className = "field";
    const labText = document.createElement("span");
    labText.textContent = label ?? translate("Mot de passe");
    const input = document.createElement("input");
    input.type = "password";
    input.setAttribute("autocomplete", "off");
    input.spellcheck = false;
    lab.append(labText, input);
    const small = document.createElement("p");
    small.className = "dim small";
    small.textContent = note ?? translate("Gardé dans le trousseau du système, jamais dans un fichier.");
    const cancel = makeButton(translate("Annuler"));
    const ok = makeButton(okLabel ?? translate("Se connecter"), "primary");
    cancel.addEventListener("click", () => answer(null));
    ok.addEventListener("click", () => answer(input.value));
    input.addEventListener("keydown", (e) => {
      if (e.key !== "Enter") return;
      e.preventDefault();
      // an empty field ignores Enter; the button still answers ""
      if (input.value !== "") answer(input.value);
    });
    dialog.append(head, expl, lab, small, actionRow(cancel, ok));
    input.focus();
  });
}

// Options are frozen before they leave, so a caller cannot change them mid-call.
const frozen = (o) => Object.freeze({ ...(o ?? {}) });

export const openDialog = (options) => invoke("dialog_open", { options: frozen(options) });
export const saveDialog = (options) => invoke("dialog_save", { options: frozen(options) });

// Only web addresses leave the program; the shell refuses any other scheme too.
export function openUrl(url) {
  return invoke("open_url", { url: String(url) });
}

// A press outside a floating menu hides it.
export function installMenuDismissal(doc = document) {
  doc.addEventListener(
    "mousedown",
    (e) => {
      const t = e.target instanceof Element ? e.target : null;
      const termMenu = $("term-menu");
      const plus = t?.closest(".plus");
      if (termMenu && !termMenu.classList.contains("hidden") && !termMenu.contains(t) && !plus)
        termMenu.classList.add("hidden");
      const ctx = $("ctx");
      if (ctx && !ctx.classList.contains("hidden") && !ctx.contains(t)) ctx.classList.add("hidden");
    },
    true,
  );
}
