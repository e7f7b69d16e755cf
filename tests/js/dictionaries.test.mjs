// The dictionaries: same keys in the same order, same placeholders, real
// translations, and every text of the page skeleton present.
import test from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { DICTIONARIES, LANGUAGES } from "../../ui/js/i18n.js";

const LANGS = ["en", "de", "it"];
const holes = (s) => s.split("{}").length - 1;

// Words that are spelled the same in that language.
const SAME = {
  en: ["Assistants", "Port", "Applications", "Local", "local", "Image", "Archive", "Variables", "{} clients",
    "Local · {}", "Terminal", "Velmor", "Clients", "Assistants…", "PDF", "Type"],
  de: ["Port", "Terminal", "Velmor", "PDF"],
  it: ["Velmor", "PDF", "classe"],
};

test("languages and dictionaries line up", () => {
  assert.deepEqual(LANGUAGES.map(([c]) => c), ["fr", "de", "it", "en"]);
  assert.deepEqual(Object.keys(DICTIONARIES.fr), []);
  const keys = Object.keys(DICTIONARIES.en);
  assert.ok(keys.length >= 446, `${keys.length} keys`);
  for (const l of LANGS) assert.deepEqual(Object.keys(DICTIONARIES[l]), keys, l);
});

test("every translation keeps the placeholders and is a real translation", () => {
  for (const l of LANGS) {
    for (const [key, value] of Object.entries(DICTIONARIES[l])) {
      assert.equal(typeof value, "string");
      assert.ok(value.trim() !== "", `${l}: empty for ${key}`);
      assert.equal(holes(value), holes(key), `${l}: ${key} -> ${value}`);
      if (value === key) assert.ok(SAME[l].includes(key), `${l}: not translated: ${key}`);
      // the surrounding spaces matter where texts are joined
      assert.equal(value.startsWith(" "), key.startsWith(" "), `${l}: ${key}`);
      assert.equal(value.endsWith(" "), key.endsWith(" "), `${l}: ${key}`);
    }
  }
});

test("quotation style and Swiss German spelling", () => {
  for (const [key, value] of Object.entries(DICTIONARIES.de)) assert.ok(!value.includes("ß"), value);
  const quoted = (s, re) => (s.match(re) ?? []).length;
  for (const l of LANGS) {
    const mark = l === "en" ? /“\{\}”/g : /«\{\}»/g;
    for (const [key, value] of Object.entries(DICTIONARIES[l])) {
      assert.equal(quoted(value, mark), quoted(key, /« \{\} »/g), `${l}: ${value}`);
      assert.ok(!/« | »/.test(value), `${l}: French quotes in ${value}`);
    }
  }
});

test("every French text of the page skeleton has an entry", () => {
  const html = readFileSync(new URL("../../ui/index.html", import.meta.url), "utf8");
  const body = html.slice(html.indexOf("<body"));
  const texts = new Set();
  for (const m of body.matchAll(/>([^<]+)</g)) {
    const t = m[1].trim();
    if (t && /\p{L}/u.test(t)) texts.add(t);
  }
  for (const m of body.matchAll(/(?:title|aria-label|placeholder)="([^"]+)"/g)) texts.add(m[1]);
  // Names kept in every language, and the panels' texts, which stay French.
  texts.delete("Panneaux…");
  assert.ok(texts.size > 25, `${texts.size} texts`);
  for (const t of texts) assert.ok(t in DICTIONARIES.en, `missing: ${t}`);
});
