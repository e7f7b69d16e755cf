// The search panel's decisions: grouping, the information line and the
// highlighting, which must line up with the trimmed text shown.
import test from "node:test";
import assert from "node:assert/strict";
import { groupHits, infoText, makeMatcher, pendingText, relativeParts } from "../../ui/js/searchlogic.js";

const t = (key, ...v) => { let i = 0; return key.replace(/\{\}/g, () => String(v[i++])); };
const marked = (pieces) => pieces.map((p) => (p.mark ? `[${p.text}]` : p.text)).join("");

test("hits group by path in the order each path first comes", () => {
  const hits = [{ path: "/b", line: 1 }, { path: "/a", line: 2 }, { path: "/b", line: 3 }];
  assert.deepEqual(groupHits(hits).map((g) => [g.path, g.hits.map((h) => h.line)]), [["/b", [1, 3]], ["/a", [2]]]);
});

test("information line", () => {
  const many = Array.from({ length: 1000 }, (_, i) => ({ path: `/r/f${i % 3}`, line: i }));
  assert.equal(infoText(many, "local", t), "3 fichiers · 1000+ occurrences · local");
  assert.equal(infoText([{ path: "/r/a", line: 1 }], "sftp", t), "1 fichier · 1 occurrence · exécuté sur le serveur");
  assert.equal(infoText([], "ftp", t), "Aucun résultat · miroir local du FTP");
  assert.equal(pendingText("ftp", t), "Recherche dans le miroir local du FTP (la première fois, copie complète)…");
  assert.equal(pendingText("local", t), "Recherche en local…");
});

test("relative path and folder part", () => {
  assert.deepEqual(relativeParts("/srv/site/", "/srv/site/a/b/c.php"), { rel: "a/b/c.php", name: "c.php", dir: "a/b" });
  assert.deepEqual(relativeParts("/", "/x.txt"), { rel: "x.txt", name: "x.txt", dir: "" });
  assert.deepEqual(relativeParts("/elsewhere", "/srv/x.txt"), { rel: "/srv/x.txt", name: "x.txt", dir: "/srv" });
});

test("highlighting: literal, case, expressions, refused expressions, empty matches", () => {
  const cases = [
    ["a.b", false, "a.b axb A.B", "[a.b] axb [A.B]"],
    ["A.b", false, "a.b A.b", "a.b [A.b]"],
    ["a.b", true, "a.b axb", "[a.b] [axb]"],
    ["(", true, "a ( b", "a ( b"],
    ["x*", true, "aaa", "aaa"],
    ["<b>", false, "<b>bold</b>", "[<b>]bold</b>"],
    ["foo", false, "foo bar foo", "[foo] bar [foo]"],
  ];
  for (const [q, regex, text, want] of cases) assert.equal(marked(makeMatcher(q, regex)(text)), want, q);
  // the panel marks the trimmed text, so marks line up with what is shown
  const shown = "    let foo = 1;   ".trim();
  assert.equal(marked(makeMatcher("foo", false)(shown)), "let [foo] = 1;");
});
