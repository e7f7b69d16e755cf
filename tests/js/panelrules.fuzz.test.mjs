// Panel files are the user's (or a copied example's) JSON: random panels and
// mangled texts, from a fixed seed, must always give either a well-formed
// panel or a list of error texts, and never throw.
import test from "node:test";
import assert from "node:assert/strict";
import { MODELE_PANNEAU, validerPanneau } from "../../ui/js/panelrules.js";

// A small deterministic generator (mulberry32): the same cases on every run.
function prng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const STRINGS = ["", " ", "x", "  ~/p  ", "0", "1e400", "-1", "NaN", "12", "\u0000", "\ud800", "😀😀😀", "{saisie}",
  "__proto__", "constructor", "etat", "document", "journal", "boutons", "message", "texte", "markdown"];
const KEYS = ["nom", "icone", "dossier", "rafraichir_s", "blocs", "env", "type", "titre", "commande", "fichier",
  "lignes", "ordres", "affichage", "delai_s", "stdin", "saisie", "aide", "champ", "__proto__", "constructor"];

function value(r, depth) {
  const pick = (list) => list[Math.floor(r() * list.length)];
  switch (Math.floor(r() * (depth > 3 ? 5 : 8))) {
    case 0: return null;
    case 1: return r() < 0.5;
    case 2: return pick([0, -1, 1, 4, 5, 3600, 3601, 1e308, -0, 0.5, 2 ** 53]);
    case 3:
    case 4: return pick(STRINGS);
    case 5: return Array.from({ length: Math.floor(r() * 4) }, () => value(r, depth + 1));
    default: {
      const o = {};
      for (let i = Math.floor(r() * 6); i > 0; --i) o[pick(KEYS)] = value(r, depth + 1);
      return o;
    }
  }
}

// The example panel with some members replaced by random values, at any depth.
function mutatePanel(r, v, depth = 0) {
  if (Array.isArray(v)) return v.map((e) => (r() < 0.15 ? value(r, depth) : mutatePanel(r, e, depth + 1)));
  if (v === null || typeof v !== "object") return v;
  const out = {};
  for (const [k, e] of Object.entries(v)) {
    const roll = r();
    if (roll < 0.1) continue;
    out[k] = roll < 0.25 ? value(r, depth) : mutatePanel(r, e, depth + 1);
  }
  if (r() < 0.1) out[KEYS[Math.floor(r() * KEYS.length)]] = value(r, depth);
  return out;
}

// Bytes of the text cut, doubled or swapped.
function mangle(r, text) {
  const chars = [...text];
  for (let n = 1 + Math.floor(r() * 4); n > 0; --n) {
    const at = Math.floor(r() * chars.length);
    const roll = r();
    if (roll < 0.4) chars.splice(at, 1 + Math.floor(r() * 3));
    else if (roll < 0.7) chars.splice(at, 0, chars[Math.floor(r() * chars.length)] ?? "");
    else chars[at] = String.fromCodePoint(Math.floor(r() * 0x80));
  }
  return chars.join("");
}

function checkAnswer(text) {
  const r = validerPanneau(text);
  const keys = Object.keys(r);
  assert.equal(keys.length, 1, text);
  if (r.erreurs) {
    assert.ok(r.erreurs.length > 0 && r.erreurs.every((e) => typeof e === "string" && e !== ""), text);
    return;
  }
  const p = r.panneau;
  assert.ok(p.nom.trim() === p.nom && p.nom !== "", text);
  assert.ok(p.dossier.trim() === p.dossier && p.dossier !== "", text);
  assert.ok(typeof p.icone === "string" && p.icone !== "", text);
  assert.ok(Number.isFinite(p.rafraichir_s) && (p.rafraichir_s === 0 || p.rafraichir_s >= 5), text);
  assert.ok(Object.values(p.env).every((v) => typeof v === "string"), text);
  assert.ok(p.blocs.length > 0, text);
  const commande = (c) => Array.isArray(c) && c.length > 0 && c.every((e) => typeof e === "string") && c[0].trim() !== "";
  for (const b of p.blocs) {
    if (b.type === "etat") assert.ok(commande(b.commande), text);
    else if (b.type === "document") assert.ok(typeof b.fichier === "string" && b.fichier.trim() !== "", text);
    else if (b.type === "journal") assert.ok(Number.isInteger(b.lignes) && b.lignes >= 1 && b.lignes <= 500, text);
    else {
      assert.equal(b.type, "boutons", text);
      for (const o of b.ordres) {
        assert.ok(commande(o.commande) && o.titre.trim() === o.titre && o.titre !== "", text);
        assert.ok(Number.isFinite(o.delai_s) && o.delai_s >= 1 && o.delai_s <= 3600, text);
        assert.ok(["message", "texte", "markdown"].includes(o.affichage), text);
      }
    }
  }
}

test("random panels give a panel or errors, never an exception", () => {
  const r = prng(20261214);
  const example = JSON.parse(MODELE_PANNEAU);
  for (let i = 0; i < 4000; ++i) checkAnswer(JSON.stringify(mutatePanel(r, example)));
  for (let i = 0; i < 1000; ++i) checkAnswer(JSON.stringify(value(r, 0)));
});

test("mangled texts give a panel or errors, never an exception", () => {
  const r = prng(7);
  for (let i = 0; i < 3000; ++i) checkAnswer(mangle(r, MODELE_PANNEAU));
});
