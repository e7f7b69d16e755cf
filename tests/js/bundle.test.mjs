// The interface's build: what the page parses at start-up (its entry and the
// chunks it imports statically) holds neither the editor nor the terminal
// emulator; both are chunks reached only through import().
import test from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");

// Files reached from `entry` by static imports only, or by any import.
function closure(out, entry, withDynamic) {
  const seen = new Set();
  const visit = (file) => {
    if (seen.has(file)) return;
    seen.add(file);
    const text = readFileSync(join(out, file), "utf8");
    const re = withDynamic ? /(?:from|import)\s*\(?\s*"(\.[^"]+)"/g : /(?:from|^import)\s*"(\.[^"]+)"|[;}]import\s*"(\.[^"]+)"/g;
    for (const m of text.matchAll(re)) visit(join(dirname(file), m[1] ?? m[2]));
  };
  visit(entry);
  return [...seen];
}

test("start-up parses neither the editor nor the terminal emulator", (t) => {
  const out = mkdtempSync(join(tmpdir(), "velmor-bundle-"));
  t.after(() => rmSync(out, { recursive: true, force: true }));
  execFileSync(process.execPath, [join(ROOT, "scripts/build-ui.mjs"), out], { cwd: ROOT });
  const text = (files) => files.map((f) => readFileSync(join(out, f), "utf8")).join("\n");
  const atStart = text(closure(out, "app.js", false));
  const reachable = text(closure(out, "app.js", true));
  for (const marker of ["cm-scroller", "xterm-helper-textarea", "@codemirror/lang-php"]) {
    assert.ok(!atStart.includes(marker), `${marker} is parsed at start-up`);
  }
  assert.ok(reachable.includes("cm-scroller"), "the editor is reachable");
  assert.ok(reachable.includes("xterm-helper-textarea"), "the emulator is reachable");
  // the static chunks are announced with the entry
  const index = readFileSync(join(out, "index.html"), "utf8");
  for (const f of closure(out, "app.js", false).filter((x) => x !== "app.js")) {
    assert.ok(index.includes(`<link rel="modulepreload" href="${f}">`), f);
  }
});
