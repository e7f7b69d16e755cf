// The frame: page skeleton in the chosen language, status line timing,
// confirmation and password dialogs, native file dialogs and web addresses.
import test from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { Session, XWIN } from "./webdriver.mjs";

const KEY_ENTER = "\uE007";
const KEY_ESCAPE = "\uE00C";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function reloadIn(s, lang) {
  await s.script(`localStorage.setItem("langue", arguments[0]);`, lang);
  await s.cmd("POST", "/refresh", {});
  await s.waitReady();
}

// Texts of the skeleton as the user sees them: content, tooltips, placeholders.
const skeleton = (s) => s.script(`
  const q = (sel) => document.querySelector(sel);
  return {
    lang: document.documentElement.lang,
    status: q("#st-msg").textContent,
    wsAdd: q("#ws-add").title,
    wsAddLabel: q("#ws-add").getAttribute("aria-label"),
    local: q("#panel-local .panel-label").textContent,
    filter: q("#remote-filter").placeholder,
    search: q("#search-q").placeholder,
    termLocal: q('[data-term="local"] span').textContent,
    ssh: q("#term-ssh-label").textContent,
    refresh: q("#local-refresh").title,
    hidden: ["panel-distant", "panel-search", "remote-tree-view", "st-maj", "st-dirty", "ctx", "term-menu"]
      .filter((id) => document.getElementById(id).classList.contains("hidden")),
  };`);

test("frame", async (t) => {
  const s = await Session.start();
  t.after(() => s.stop());

  await t.test("renders in French with its element ids", async () => {
    await reloadIn(s, "fr");
    await s.waitFor(async () => (await skeleton(s)).status === "Prêt");
    const ids = await s.script(`return ["app","ws-bar","ws-tabs","ws-add","body","sidebar","side-panneaux","panel-local",
      "root-name","open-folder","local-refresh","new-file","new-dir","tree-host","panel-distant","remote-list-view",
      "remote-count","import-btn","import-menu","remote-filter","remote-list","remote-tree-view","remote-back",
      "remote-name","remote-root","remote-claude","remote-transfert","remote-ssh","remote-refresh","remote-new-file",
      "remote-new-dir","remote-disconnect","remote-tree-host","panel-search","scope-local","scope-local-label",
      "scope-remote","scope-remote-label","search-q","search-regex","search-info","search-results","side-resizer",
      "workspaces","status","st-where","st-lang","st-enc","st-pos","st-maj","st-dirty","st-msg","ctx","term-menu",
      "term-agents-local","term-ssh","term-ssh-label","term-transfert","term-transfert-label","term-agents-remote",
      "term-panneaux"].filter((id) => !document.getElementById(id));`);
    assert.deepEqual(ids, []);
    const fr = await skeleton(s);
    assert.deepEqual(fr, {
      lang: "fr", status: "Prêt", wsAdd: "Nouvel espace local (Ctrl+T)", wsAddLabel: "Nouvel espace de travail local",
      local: "Local", filter: "Filtrer les clients…", search: "Rechercher…  (Entrée)", termLocal: "Terminal local",
      ssh: "SSH : aucun client", refresh: "Actualiser",
      hidden: ["panel-distant", "panel-search", "remote-tree-view", "st-maj", "st-dirty", "ctx", "term-menu"],
    });
    await s.screenshot("frame-fr");
  });

  await t.test("a message is cleared after 4 s, an error after 10 s, the newest one counts", async () => {
    // The status line runs on a clock the test advances by hand.
    const r = await s.script(`
      const el = document.getElementById("st-msg");
      const timers = new Map();
      let now = 0, next = 1;
      const at = (ms) => {
        for (const end = now + ms; ;) {
          const due = [...timers].filter(([, t]) => t.at <= end).sort((x, y) => x[1].at - y[1].at)[0];
          if (!due) { now = end; break; }
          timers.delete(due[0]);
          now = due[1].at;
          due[1].fn();
        }
        return [now, el.textContent, el.className];
      };
      velmorUi.setStatusClock({
        setTimeout: (fn, ms) => { timers.set(next, { at: now + ms, fn }); return next++; },
        clearTimeout: (id) => timers.delete(id),
      });
      try {
        const seen = [];
        velmorUi.showStatus("premier");
        seen.push(at(1000));
        velmorUi.showStatus("second");
        seen.push(at(3000), at(999), at(1), at(1500));
        velmorUi.showStatus("Fichier binaire : ouverture refusée.", true);
        const tip = el.title;
        seen.push(at(9999), at(1));
        return { seen, tip, pending: timers.size };
      } finally {
        velmorUi.setStatusClock(null);
      }`);
    assert.deepEqual(r.seen, [
      [1000, "premier", ""],
      // the first message's timer (due at 4000) was replaced by the second's
      [4000, "second", ""],
      [4999, "second", ""],
      [5000, "", ""],
      [6500, "", ""],
      [16499, "Fichier binaire : ouverture refusée.", "error"],
      // the error class stays until the next message
      [16500, "", "error"],
    ]);
    assert.equal(r.tip, "Fichier binaire : ouverture refusée.");
    assert.equal(r.pending, 0);
    // back on the real clock
    await s.script(`velmorUi.showStatus("Prêt");`);
    assert.equal(await s.script(`return document.getElementById("st-msg").textContent`), "Prêt");
  });

  await t.test("an uncaught script error is reported in the status line", async () => {
    await s.script(`setTimeout(() => { throw new Error("<b>boum</b>"); }, 0);`);
    await s.waitFor(() => s.script(`return document.getElementById("st-msg").textContent`));
    const st = await s.script(`const el = document.getElementById("st-msg");
      return { text: el.textContent, html: el.innerHTML, error: el.classList.contains("error") };`);
    assert.equal(st.text, "Erreur interne : <b>boum</b>");
    assert.ok(!st.html.includes("<b>"), "inserted as text");
    assert.equal(st.error, true);
  });

  await t.test("confirmation: Enter confirms, Escape refuses, text stays text", async () => {
    const ask = (danger) => s.script(`
      window.__answer = undefined;
      velmorUi.confirmDialog('Supprimer « <img src=x onerror="window.__pwn=1"> » ?', "Supprimer", arguments[0])
        .then((v) => (window.__answer = v));
      const d = document.querySelector(".overlay .dialog");
      const ok = d.querySelector(".dialog-actions button:last-child");
      return { role: d.getAttribute("role"), focused: document.activeElement === ok, cls: ok.className,
        labels: [...d.querySelectorAll("button")].map((b) => b.textContent), imgs: d.querySelectorAll("img").length,
        text: d.querySelector("p").textContent };`, danger);
    const first = await ask(true);
    assert.deepEqual(first, { role: "dialog", focused: true, cls: "danger primary", labels: ["Annuler", "Supprimer"],
      imgs: 0, text: 'Supprimer « <img src=x onerror="window.__pwn=1"> » ?' });
    await s.screenshot("frame-confirm");
    await s.type(await s.find(".overlay .dialog-actions button.primary"), KEY_ENTER);
    await s.waitFor(() => s.script("return window.__answer !== undefined"));
    assert.equal(await s.script("return window.__answer"), true);
    assert.equal(await s.script("return document.querySelectorAll('.overlay').length"), 0);

    const second = await ask(false);
    assert.equal(second.cls, "primary");
    await s.type(await s.find(".overlay .dialog-actions button.primary"), KEY_ESCAPE);
    await s.waitFor(() => s.script("return window.__answer !== undefined"));
    assert.equal(await s.script("return window.__answer"), false);
    assert.equal(await s.script("return window.__pwn ?? null"), null);
  });

  await t.test("password prompt: typed text, empty text by the button, Enter ignored when empty", async () => {
    const open = () => s.script(`
      window.__answer = undefined;
      velmorUi.passwordPrompt("Connexion à srv", "Mot de passe refusé").then((v) => (window.__answer = v));
      const input = document.querySelector(".overlay input[type=password]");
      return { focused: document.activeElement === input, autocomplete: input.getAttribute("autocomplete"),
        buttons: [...document.querySelectorAll(".overlay button")].map((b) => b.textContent),
        note: document.querySelector(".overlay .dim.small").textContent };`);
    const shown = await open();
    assert.deepEqual(shown, { focused: true, autocomplete: "off", buttons: ["Annuler", "Se connecter"],
      note: "Gardé dans le trousseau du système, jamais dans un fichier." });
    const input = await s.find(".overlay input[type=password]");
    await s.type(input, KEY_ENTER);
    await sleep(300);
    assert.equal(await s.script("return window.__answer === undefined && !!document.querySelector('.overlay')"), true);
    await s.type(input, "s3cret" + KEY_ENTER);
    await s.waitFor(() => s.script("return window.__answer !== undefined"));
    assert.equal(await s.script("return window.__answer"), "s3cret");

    await open();
    await s.click(await s.find(".overlay button.primary"));
    await s.waitFor(() => s.script("return window.__answer !== undefined"));
    assert.equal(await s.script("return window.__answer"), "");

    await open();
    await s.type(await s.find(".overlay input[type=password]"), KEY_ESCAPE);
    await s.waitFor(() => s.script("return window.__answer !== undefined"));
    assert.equal(await s.script("return window.__answer"), null);
  });

  await t.test("the native save dialog opens over the window and a cancel answers nothing", async () => {
    const pending = s.asyncScript(`
      try { return { ok: await velmorUi.saveDialog({ title: "Exporter la liste…", defaultPath: "clients-velmor.json",
        filters: [{ name: "JSON", extensions: ["json"] }] }) }; } catch (e) { return { err: String(e) }; }`);
    const list = () => execFileSync(XWIN, ["list"], { encoding: "utf8" });
    await s.waitFor(() => list().includes("Exporter la liste…"));
    // a close sent while the dialog is still being mapped is lost: ask until it is gone
    await s.waitFor(() => {
      if (!list().includes("Exporter la liste…")) return true;
      spawnSync(XWIN, ["close", "Exporter la liste…"]);
      return false;
    });
    assert.deepEqual(await pending, { ok: null });
  });

  await t.test("only http and https addresses are opened", async () => {
    for (const url of ["file:///etc/passwd", "javascript:alert(1)", "velmor://app/index.html"]) {
      const r = await s.asyncScript(`try { await velmorUi.openUrl(arguments[0]); return "opened"; }
        catch (e) { return String(e); }`, url);
      assert.equal(r, "Adresse refusée : seules les adresses http et https s'ouvrent.", url);
    }
  });

  await t.test("a language chosen in the menu is stored, announced in the old language, applied at reload", async () => {
    await s.script(`velmorTest.emit("langue", "de");`);
    await s.waitFor(async () => (await s.script(`return localStorage.getItem("langue")`)) === "de");
    assert.equal(await s.script(`return document.getElementById("st-msg").textContent`),
      "Deutsch : relancez Velmor pour changer la langue de la fenêtre.");
    await s.script(`velmorTest.emit("langue", "xx");`);
    await sleep(300);
    assert.equal(await s.script(`return localStorage.getItem("langue")`), "de");

    await s.cmd("POST", "/refresh", {});
    await s.waitReady();
    await s.waitFor(async () => (await skeleton(s)).status === "Bereit");
    const de = await skeleton(s);
    assert.deepEqual({ ...de, hidden: undefined }, {
      lang: "de", status: "Bereit", wsAdd: "Neuer lokaler Bereich (Strg+T)", wsAddLabel: "Neuer lokaler Arbeitsbereich",
      local: "Lokal", filter: "Kunden filtern…", search: "Suchen…  (Eingabe)", termLocal: "Lokales Terminal",
      ssh: "SSH: kein Kunde", refresh: "Aktualisieren", hidden: undefined,
    });
    // texts without an entry stay French; a native text inside a message is translated
    assert.equal(await s.script(`return document.getElementById("term-panneaux").textContent`), "Panneaux…");
    await s.script(`velmorUi.showStatus("Connexion à srv impossible : Connexion fermée", true)`);
    assert.equal(await s.script(`return document.getElementById("st-msg").textContent`),
      "Verbindung zu srv nicht möglich: Verbindung geschlossen");
    // only whole dictionary texts with letters; surrounding spaces kept
    const dom = await s.script(`
      const box = document.createElement("div");
      box.innerHTML = '<span> Fermer </span><span>12 : 34</span><span>Fermer la porte</span>' +
        '<input title="Annuler" placeholder="Filtrer…" aria-label="Rechercher">';
      velmorUi.translateDom(box);
      const i = box.querySelector("input");
      return [...box.querySelectorAll("span")].map((e) => e.textContent)
        .concat([i.title, i.placeholder, i.getAttribute("aria-label")]);`);
    assert.deepEqual(dom, [" Schliessen ", "12 : 34", "Fermer la porte", "Abbrechen", "Filtern…", "Suchen"]);
    await s.script(`velmorUi.showStatus("Prêt")`);
    await s.screenshot("frame-de");
  });

  await t.test("English and Italian", async () => {
    for (const [lang, status, local] of [["en", "Ready", "Local files"], ["it", "Pronto", "File locali"]]) {
      await reloadIn(s, lang);
      await s.waitFor(async () => (await skeleton(s)).status === status);
      assert.equal(await s.script(`return document.querySelector('[data-panel="local"]').title`), local);
      await s.screenshot(`frame-${lang}`);
    }
  });
});
