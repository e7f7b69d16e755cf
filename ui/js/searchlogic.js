// Decisions of the search panel that need no page: grouping the hits, the
// information line, and the highlighting of matches. Tested under node.

export const SEARCH_LIMIT = 1000;

// Hits grouped by path, in the order each path first occurs.
export function groupHits(hits) {
  const groups = new Map();
  for (const h of hits) {
    if (!groups.has(h.path)) groups.set(h.path, []);
    groups.get(h.path).push(h);
  }
  return [...groups].map(([path, list]) => ({ path, hits: list }));
}

export function modeText(protocol, t) {
  if (protocol === "local") return t("local");
  if (protocol === "sftp") return t("exécuté sur le serveur");
  return t("miroir local du FTP");
}

export function pendingText(protocol, t) {
  const where = protocol === "local" ? t("en local")
    : protocol === "sftp" ? t("sur le serveur")
      : t("dans le miroir local du FTP (la première fois, copie complète)");
  return t("Recherche {}…", where);
}

export function infoText(hits, protocol, t) {
  const mode = modeText(protocol, t);
  if (hits.length === 0) return t("Aucun résultat · {}", mode);
  const files = groupHits(hits).length;
  const fileText = files > 1 ? t("{} fichiers", files) : t("{} fichier", files);
  const count = hits.length >= SEARCH_LIMIT ? `${hits.length}+` : hits.length;
  const occText = hits.length > 1 ? t("{} occurrences", count) : t("{} occurrence", count);
  return `${fileText} · ${occText} · ${mode}`;
}

// The path below the root, and its folder part.
export function relativeParts(root, path) {
  const prefix = root.replace(/\/$/, "") + "/";
  const rel = path.startsWith(prefix) ? path.slice(prefix.length) : path;
  const at = rel.lastIndexOf("/");
  return { rel, name: path.slice(path.lastIndexOf("/") + 1), dir: at < 0 ? "" : rel.slice(0, at) };
}

// A function turning a text into pieces [{text, mark}] with the matches of
// the query marked; without marks when the page's engine refuses it.
export function makeMatcher(query, regex) {
  const flags = query === query.toLowerCase() ? "gi" : "g";
  const source = regex ? query : query.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  let re = null;
  try {
    re = new RegExp(source, flags);
  } catch {
    re = null;
  }
  return (text) => {
    if (!re) return [{ text, mark: false }];
    const out = [];
    let last = 0;
    re.lastIndex = 0;
    for (let m = re.exec(text); m; m = re.exec(text)) {
      if (m[0] === "") break;
      if (m.index > last) out.push({ text: text.slice(last, m.index), mark: false });
      out.push({ text: m[0], mark: true });
      last = m.index + m[0].length;
    }
    if (last < text.length || out.length === 0) out.push({ text: text.slice(last), mark: false });
    return out;
  };
}
