import test from "node:test";
import assert from "node:assert/strict";
import {
  MODELE_PANNEAU, derniereLigne, dossierDe, duree, echec, entreeCourte, extraireChamp, lireEtat, remplirSaisie,
  sansSlashFinal, validerPanneau,
} from "../../ui/js/panelrules.js";

const panel = (extra) => JSON.stringify({ nom: "P", dossier: "~", blocs: [{ type: "document", fichier: "a.md" }], ...extra });
const errors = (text) => validerPanneau(text).erreurs;

test("the example panel is valid and keeps its values", () => {
  const { panneau, erreurs } = validerPanneau(MODELE_PANNEAU);
  assert.equal(erreurs, undefined);
  assert.equal(panneau.nom, "Mon panneau");
  assert.equal(panneau.icone, "★");
  assert.equal(panneau.rafraichir_s, 60);
  assert.deepEqual(panneau.blocs.map((b) => b.type), ["etat", "boutons"]);
  const [date, find] = panneau.blocs[1].ordres;
  assert.deepEqual(date, { titre: "Date", commande: ["date"], stdin: false, saisie: false, aide: "", affichage: "message",
    champ: "", delai_s: 60 });
  assert.equal(find.saisie, true);
  assert.equal(find.affichage, "texte");
  assert.ok(MODELE_PANNEAU.endsWith("]\n}\n"));
});

test("files that are not a panel object", () => {
  const bad = errors("{ nom: ");
  assert.equal(bad.length, 1);
  assert.match(bad[0], /^JSON invalide : ./);
  for (const text of ["[]", "null", '"x"', "3"]) assert.deepEqual(errors(text), ["Le fichier doit contenir un objet { … }."], text);
});

test("panel-level checks all run, in order", () => {
  const e = errors(JSON.stringify({ blocs: [] }));
  assert.equal(e.length, 3);
  assert.equal(e[0], "« nom » manque.");
  assert.match(e[1], /^« dossier » manque \(dossier de travail des commandes, ex\. « ~\/.+ »\)\.$/);
  assert.equal(e[2], "« blocs » manque : une liste d'au moins un bloc.");
  assert.deepEqual(errors(panel({ nom: "  ", env: [] })), ["« nom » manque.", '« env » doit être un objet { "NOM": "valeur" }.']);
  assert.deepEqual(errors(panel({ env: { A: "1", B: 2, C: null } })),
    ["env.B : la valeur doit être un texte.", "env.C : la valeur doit être un texte."]);
});

test("refresh period", () => {
  const cases = [
    [undefined, 60], [2, 5], [0, 0], [4.5, 5], [5, 5], [7.5, 7.5], ["30", 30], [true, 5], [false, 0], [null, 0],
    [-1, "err"], ["abc", "err"], ["", "err"], [{}, "err"], [[5], "err"],
  ];
  for (const [v, want] of cases) {
    const r = validerPanneau(panel({ rafraichir_s: v }));
    if (want === "err") assert.deepEqual(r.erreurs, ["« rafraichir_s » doit être un nombre de secondes (0 = jamais)."], String(v));
    else assert.equal(r.panneau.rafraichir_s, want, String(v));
  }
});

test("blocks: one message each, labelled from 1", () => {
  const blocs = [
    { type: "etat", commande: ["uptime"] },
    "texte",
    { type: "etat", commande: [] },
    { type: "etat", commande: [" ", "x"] },
    { type: "etat", commande: ["ls", 3] },
    { type: "document" },
    { type: "journal", fichier: "  " },
    { type: "journal", fichier: "j.log", lignes: 2.5 },
    { type: "journal", fichier: "j.log", lignes: 0 },
    { type: "boutons", ordres: [] },
    { type: "graphe" },
    {},
  ];
  const e = errors(panel({ blocs }));
  assert.equal(e.length, 11);
  assert.equal(e[0], 'blocs[2] : un bloc est un objet { "type": … }.');
  for (const [i, n] of [[1, 3], [2, 4], [3, 5]]) assert.match(e[i], new RegExp(`^blocs\\[${n}\\] \\(etat\\) : « commande » doit être une liste, ex\\. \\[".+"\\]\\.$`));
  assert.equal(e[4], "blocs[6] (document) : « fichier » manque.");
  assert.equal(e[5], "blocs[7] (journal) : « fichier » manque.");
  assert.equal(e[6], "blocs[8] (journal) : « lignes » doit être un nombre entier positif.");
  assert.equal(e[7], "blocs[9] (journal) : « lignes » doit être un nombre entier positif.");
  assert.equal(e[8], "blocs[10] (boutons) : « ordres » doit être une liste d'au moins un ordre.");
  assert.equal(e[9], "blocs[11] : type « graphe » inconnu (types possibles : etat, document, journal, boutons).");
  assert.equal(e[10], "blocs[12] : type « undefined » inconnu (types possibles : etat, document, journal, boutons).");
});

test("log lines: default, cap, conversions", () => {
  const lignes = (v) => validerPanneau(panel({ blocs: [{ type: "journal", fichier: "j", lignes: v, titre: 3 }] })).panneau?.blocs[0];
  assert.equal(lignes(undefined).lignes, 20);
  assert.equal(lignes(1000).lignes, 500);
  assert.equal(lignes("7").lignes, 7);
  assert.equal(lignes(true).lignes, 1);
  assert.equal(lignes(undefined).titre, "");
  const kept = validerPanneau(panel({ blocs: [{ type: "document", fichier: " a.md ", titre: " T " }] })).panneau.blocs[0];
  assert.deepEqual(kept, { type: "document", titre: " T ", fichier: " a.md " });
});

test("orders", () => {
  const ordres = [
    { titre: " Go ", commande: ["run", "{saisie}", "x{saisie}"] },
    { titre: "In", commande: ["cat"], stdin: true, delai_s: 5000, affichage: null },
    { titre: "Ask", commande: ["ls"], saisie: true, stdin: "yes", aide: 3, champ: "m", delai_s: "2.5" },
  ];
  const [go, inp, ask] = validerPanneau(panel({ blocs: [{ type: "boutons", ordres }] })).panneau.blocs[0].ordres;
  assert.equal(go.titre, "Go");
  assert.equal(go.saisie, true);
  assert.equal(go.stdin, false);
  assert.deepEqual([inp.stdin, inp.saisie, inp.delai_s, inp.affichage], [true, true, 3600, "message"]);
  assert.deepEqual([ask.stdin, ask.saisie, ask.aide, ask.champ, ask.delai_s], [false, true, "", "m", 2.5]);

  const bad = [
    3,
    { commande: ["x"] },
    { titre: "A", commande: "ls" },
    { titre: "B", commande: ["ls"], affichage: "html" },
    { titre: "C", commande: ["ls"], delai_s: 0.5 },
    { titre: "D", commande: ["ls"], delai_s: "vite" },
  ];
  const e = errors(panel({ blocs: [{ type: "document", fichier: "a" }, { type: "boutons", ordres: bad }] }));
  assert.equal(e[0], 'blocs[2].ordres[1] : un ordre est un objet { "titre": …, "commande": […] }.');
  assert.equal(e[1], "blocs[2].ordres[2] : « titre » manque.");
  assert.match(e[2], /^blocs\[2\]\.ordres\[3\] \(A\) : « commande » doit être une liste, ex\. \[".+"\]\.$/);
  assert.equal(e[3], "blocs[2].ordres[4] (B) : « affichage » doit être message, texte, markdown.");
  assert.equal(e[4], "blocs[2].ordres[5] (C) : « delai_s » doit être un nombre de secondes.");
  assert.equal(e[5], "blocs[2].ordres[6] (D) : « delai_s » doit être un nombre de secondes.");
  assert.equal(e.length, 6);
});

test("icon: given (two code points at most) or the name's first letter", () => {
  const icone = (extra) => validerPanneau(panel(extra)).panneau.icone;
  assert.equal(icone({ nom: " serveur" }), "S");
  assert.equal(icone({ icone: "  " }), "P");
  assert.equal(icone({ icone: 7 }), "P");
  assert.equal(icone({ icone: " 🚀🔥x " }), "🚀🔥");
  assert.equal(icone({ nom: "élan" }), "É");
});

test("status output", () => {
  const text = "Disque\r\nUtilisé : 42 %\n  - /home : 10 Go\n\t/var\n\n : détail\nsans clé\n  ignoré\nA : b : c\n";
  assert.deepEqual(lireEtat(text), [
    { key: null, value: "Disque", details: [] },
    { key: "Utilisé", value: "42 %", details: ["/home : 10 Go", "/var", ": détail"] },
    { key: null, value: "sans clé", details: ["ignoré"] },
    { key: "A", value: "b : c", details: [] },
  ]);
  // no previous entry: not a detail, and " : " at the very start is no key
  assert.deepEqual(lireEtat(" : orphelin\n"), [{ key: null, value: ": orphelin", details: [] }]);
});

test("failure text of an answer", () => {
  const r = (o) => ({ code: 0, sortie: "", erreurs: "", duree_ms: 1, delai_depasse: false, ...o });
  const cases = [
    [r({}), null],
    [r({ sortie: "ok" }), null],
    [r({ delai_depasse: true, code: null }), "Arrêté après 30 s sans réponse."],
    [r({ code: 1 }), "Code de retour 1"],
    [r({ code: null }), "Code de retour ?"],
    [r({ code: 2, erreurs: "  mauvais  ", sortie: "x" }), "mauvais"],
    [r({ code: 2, erreurs: " \n", sortie: " sortie " }), "sortie"],
    [r({ code: 2, erreurs: "e".repeat(2500) }), "e".repeat(2000)],
  ];
  for (const [answer, want] of cases) assert.equal(echec(answer, 30), want, JSON.stringify(answer).slice(0, 80));
});

test("member of a JSON output", () => {
  const out = JSON.stringify({ message: "ok", n: 2, o: { a: [1] } });
  assert.equal(extraireChamp(out, "message"), "ok");
  assert.equal(extraireChamp(out, "n"), "2");
  assert.equal(extraireChamp(out, "o"), '{\n  "a": [\n    1\n  ]\n}');
  assert.equal(extraireChamp(out, "absent"), out);
  assert.equal(extraireChamp("pas du json", "message"), "pas du json");
  assert.equal(extraireChamp("[1]", "0"), "[1]");
  assert.equal(extraireChamp(out, ""), out);
});

test("placeholders and small texts", () => {
  assert.deepEqual(remplirSaisie(["a", "{saisie}-{saisie}", "x"], "$(rm) 'q'"), ["a", "$(rm) 'q'-$(rm) 'q'", "x"]);
  assert.deepEqual(remplirSaisie(["a"], "t"), ["a"]);
  assert.equal(derniereLigne("un\ndeux\n\n"), "deux");
  assert.equal(derniereLigne("un\n   \n"), "   ");
  assert.equal(derniereLigne(""), null);
  assert.equal(entreeCourte("x".repeat(80)), "x".repeat(80));
  assert.equal(entreeCourte("é".repeat(81)), `${"é".repeat(80)}…`);
  assert.equal(duree(400), "0.4 s");
  assert.equal(duree(12345), "12.3 s");
  assert.equal(sansSlashFinal("/a/b//"), "/a/b");
  assert.equal(sansSlashFinal("/"), "/");
  assert.equal(dossierDe("/a/b/c.log"), "/a/b");
  assert.equal(dossierDe("/c.log"), "/");
  assert.equal(dossierDe("rel"), "/");
});
