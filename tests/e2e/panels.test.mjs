// User panels in the real program: panel files in the configuration folder
// become sidebar buttons, a panel opens in a tab, fills its blocks, runs its
// orders, and follows changes on disk.
import test from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, writeFileSync, appendFileSync, existsSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Session } from "./webdriver.mjs";

const ENTER = "\uE007";

test("panels: buttons, blocks, orders, watching and the dialog", async (t) => {
  const home = mkdtempSync(join(tmpdir(), "velmor-e2e-"));
  // Hooks run in the order they were added: the program stops before its
  // home goes, or its last writes land in a folder being removed.
  let s;
  t.after(async () => {
    await s?.stop();
    rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  });
  const folder = join(home, ".config", "ch.tolvrik.velmor", "panneaux");
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(home, "notes.md"), "# Titre\n\n<script>window.pwned = 1</script><img src=x onerror=\"window.pwned = 2\">\n\n[lien](https://example.com)\n");
  writeFileSync(join(home, "j.log"), "a\nb\nc\n");
  writeFileSync(join(folder, "bad.json"), "{ pas du json");
  writeFileSync(join(folder, "essai.json"), JSON.stringify({
    nom: "Essai", icone: "E", dossier: "~", rafraichir_s: 0, env: { SALUT: "~/x" },
    blocs: [
      { type: "etat", titre: "État", commande: ["sh", "-c", "echo 'Clé : valeur'; echo '  - détail'; echo \"Salut : $SALUT\""] },
      { type: "document", fichier: "notes.md" },
      { type: "journal", fichier: "j.log", lignes: 2 },
      { type: "boutons", ordres: [
        { titre: "Dire", commande: ["sh", "-c", "echo avant; echo '<b>gras</b>'"] },
        { titre: "Écho", commande: ["echo", "[{saisie}]", "{saisie}"], affichage: "texte" },
        { titre: "Échec", commande: ["sh", "-c", "echo non >&2; exit 4"] },
      ] },
    ],
  }));

  s = await Session.start({ home });
  const texts = (css) => s.script("return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent)", css);

  // one button per file, in path order; the unreadable one is marked
  await s.waitFor(async () => (await texts("#side-panneaux .pan-icone")).length === 2);
  assert.deepEqual(await texts("#side-panneaux .pan-icone"), ["!", "E"]);
  assert.equal(await s.script("return document.querySelector('#side-panneaux .pan-icone-ko').title"), "Panneau illisible : bad.json");
  await s.click(await s.find("#side-panneaux .pan-icone-ko"));
  assert.match(await s.script("return document.getElementById('st-msg').textContent"), /^Panneau bad\.json : JSON invalide : /);

  await s.click(await s.find("#side-panneaux .pan-icone:not(.pan-icone-ko)"));
  await s.waitFor(async () => (await texts(".pan-etat-ligne dt")).length === 2);
  // The unreadable panel's file was opened for editing first (after the workspace's terminal).
  assert.deepEqual(await texts(".tab:not(.term) .label"), ["bad.json", "E Essai"]);
  assert.deepEqual(await texts(".pan-etat-ligne dt"), ["Clé", "Salut"]);
  assert.deepEqual(await texts(".pan-etat-ligne dd"), ["valeur", `${home}/x`]);
  assert.deepEqual(await texts(".pan-details li"), ["détail"]);
  await s.waitFor(async () => (await texts(".pan-doc h1")).length === 1);
  assert.equal(await s.script("return document.querySelectorAll('.pan-doc script, .pan-doc [onerror]').length"), 0);
  assert.equal(await s.script("return window.pwned ?? null"), null);
  await s.waitFor(async () => (await texts(".pan-journal-texte"))[0] === "b\nc");

  // an order's output goes in as text
  await s.click(await s.find(".pan-bouton[data-titre='Dire']"));
  await s.waitFor(async () => (await texts(".pan-resultat:not(.en-cours) .pan-message"))[0] === "<b>gras</b>");
  assert.equal(await s.script("return document.querySelectorAll('.pan-message b').length"), 0);
  assert.equal(await s.script("return document.getElementById('st-msg').textContent"), "Dire : <b>gras</b>");

  // an order that asks for a text: the text fills every placeholder
  await s.click(await s.find(".pan-bouton[data-titre='Écho']"));
  const field = await s.find(".pan-saisie input");
  await s.type(field, `a b$(x)${ENTER}`);
  await s.waitFor(async () => (await texts(".pan-texte"))[0] === "[a b$(x)] a b$(x)");
  assert.equal(await s.script("return document.querySelector('.pan-saisie').classList.contains('hidden')"), true);
  assert.equal((await texts(".pan-entree"))[0], "« a b$(x) »");

  // a failing order shows its error output
  await s.click(await s.find(".pan-bouton[data-titre='Échec']"));
  await s.waitFor(async () => (await texts(".pan-resultat.ko .pan-erreur"))[0] === "non");
  assert.equal(await s.script("return document.getElementById('st-msg').textContent"), "Échec : échec");
  assert.equal((await texts(".pan-resultat")).length, 3);
  await s.screenshot("panels-tab");

  // at most six results, newest first
  for (let i = 0; i < 4; i++) await s.click(await s.find(".pan-bouton[data-titre='Dire']"));
  await s.waitFor(() => s.script("return document.querySelectorAll('.pan-resultat.en-cours, .pan-bouton.en-cours').length === 0"));
  assert.deepEqual(await texts(".pan-resultat-tete b"), ["Dire", "Dire", "Dire", "Dire", "Échec", "Écho"]);

  // a shown log that changes on disk refreshes the panel
  // (changes within 1.5 s of a refresh are ignored)
  await s.waitFor(() => s.script("const t = velmorUi.layout.tabs().find((x) => 'dernier' in x); return !t.enCours && Date.now() - t.dernier > 1600"));
  appendFileSync(join(home, "j.log"), "d\n");
  await s.waitFor(async () => (await texts(".pan-journal-texte"))[0] === "c\nd");

  // a new file in the panels folder gets its button
  writeFileSync(join(folder, "neuf.json"), JSON.stringify({ nom: "neuf", dossier: "~", blocs: [{ type: "document", fichier: "notes.md" }] }));
  await s.waitFor(async () => (await texts("#side-panneaux .pan-icone")).join("") === "!EN");

  // the dialog lists the files and writes the example panel
  await s.script("velmorUi.panels.dialoguePanneaux(); return 1;");
  assert.equal((await texts(".pan-gestion-ligne")).length, 3);
  await s.screenshot("panels-dialog");
  await s.click(await s.find(".dialog-actions button.left"));
  await s.waitFor(async () => (await texts("#side-panneaux .pan-icone")).join("") === "!E★N");
  assert.ok(existsSync(join(folder, "mon-panneau.json")));
  assert.equal(await s.script("return document.querySelectorAll('.overlay').length"), 0);
});
