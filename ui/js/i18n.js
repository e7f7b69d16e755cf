// Interface translation. Every text is written in French in the scripts and the
// markup; the French text is the dictionary key.
import de from "./lang/de.js";
import en from "./lang/en.js";
import it from "./lang/it.js";

export const LANGUAGES = Object.freeze([
  Object.freeze(["fr", "Français"]),
  Object.freeze(["de", "Deutsch"]),
  Object.freeze(["it", "Italiano"]),
  Object.freeze(["en", "English"]),
]);

export const DICTIONARIES = Object.freeze({ fr: {}, en, de, it });

const STORAGE_KEY = "langue";
const has = (obj, key) => Object.prototype.hasOwnProperty.call(obj, key);

function storedLanguage(storage) {
  try {
    return storage?.getItem(STORAGE_KEY) ?? null;
  } catch {
    return null;
  }
}

// The stored choice, else the first supported browser preference, else English.
export function chooseLanguage(storage = globalThis.localStorage, nav = globalThis.navigator) {
  const stored = storedLanguage(storage);
  if (typeof stored === "string" && has(DICTIONARIES, stored)) return stored;
  const prefs = nav?.languages?.length ? nav.languages : nav?.language ? [nav.language] : [];
  for (const p of prefs) {
    const code = String(p).slice(0, 2).toLowerCase();
    if (has(DICTIONARIES, code)) return code;
  }
  return "en";
}

export function saveLanguage(code, storage = globalThis.localStorage) {
  try {
    storage.setItem(STORAGE_KEY, code);
  } catch {
    // a failed write keeps the current choice for next time
  }
}

const LETTER = /\p{L}/u;
const SPECIAL = /[.*+?^${}()|[\]\\/-]/g;

// The translation functions for one language; the page uses the one chosen at load.
export function makeTranslator(lang) {
  const french = lang === "fr";
  const dict = DICTIONARIES[lang] ?? {};
  let patterns = null;

  const fill = (text, args) => {
    if (!args.length) return text;
    let i = 0;
    return text.replace(/\{\}/g, (m) => (i < args.length ? translateMessage(String(args[i++])) : m));
  };

  const translate = (text, ...args) => {
    const base = french ? text : has(dict, text) ? dict[text] : text;
    return fill(base, args);
  };

  const buildPatterns = () => {
    const rows = [];
    for (const [key, value] of Object.entries(dict)) {
      if (!key.includes("{}")) continue;
      const bare = key.split("{}").join("");
      if (bare.trim().length < 10) continue;
      const source = key.split("{}").map((piece) => piece.replace(SPECIAL, "\\$&")).join("([\\s\\S]*?)");
      rows.push({ len: bare.length, re: new RegExp(`^${source}$`), value });
    }
    // Array sort is stable: equal lengths keep dictionary order.
    rows.sort((a, b) => b.len - a.len);
    return rows;
  };

  function translateMessage(text) {
    if (french || !text) return text;
    if (has(dict, text)) return dict[text];
    patterns ??= buildPatterns();
    for (const { re, value } of patterns) {
      const m = re.exec(text);
      if (m) return fill(value, m.slice(1));
    }
    return text;
  }

  const translateDom = (root) => {
    if (french || !root) return;
    const doc = root.ownerDocument ?? root;
    const walker = doc.createTreeWalker(root, 4 /* NodeFilter.SHOW_TEXT */);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const raw = node.nodeValue;
      const trimmed = raw.trim();
      if (!trimmed || !LETTER.test(trimmed) || !has(dict, trimmed)) continue;
      node.nodeValue = raw.replace(trimmed, () => dict[trimmed]);
    }
    for (const el of root.querySelectorAll("[title], [aria-label], [placeholder]")) {
      for (const attr of ["title", "aria-label", "placeholder"]) {
        const v = el.getAttribute(attr);
        if (v) el.setAttribute(attr, translate(v));
      }
    }
  };

  return { translate, translateMessage, translateDom };
}

export const currentLanguage = chooseLanguage();
export const locale = `${currentLanguage}-CH`;
export const { translate, translateMessage, translateDom } = makeTranslator(currentLanguage);
