// The search panel in the real program: a search typed in the panel over the
// workspace's local folder shows its hits grouped by file with the matches
// marked, markup found in a file stays text, an answer that comes after a
// newer search started is dropped, and a hit opens the editor at its line;
// then the same over SFTP on a private sshd.
import test from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Keys, Session, restartWith } from "./webdriver.mjs";
import { startSshd } from "./sshd.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// What the panel shows: file rows and their lines, with the marked pieces.
const shown = (s) => s.script(`const out = { info: document.getElementById("search-info").textContent, files: [],
    empty: document.querySelector("#search-results .search-empty")?.textContent ?? null };
  for (const e of document.querySelectorAll("#search-results > button")) {
    if (e.classList.contains("result-file")) {
      out.files.push({ name: e.querySelector(".result-name").textContent, dir: e.querySelector(".result-dir").textContent,
        count: Number(e.querySelector(".count").textContent), title: e.title, lines: [] });
    } else {
      const t = e.querySelector(".result-text");
      out.files.at(-1).lines.push({ line: Number(e.querySelector(".ln").textContent), text: t.textContent,
        marks: [...t.querySelectorAll("mark")].map((m) => m.textContent), elements: t.querySelectorAll("*").length });
    }
  }
  return out;`);

// The editor tab of a path: its line at the cursor and the selected text.
const editorAt = (s, path) => s.script(`const t = velmorUi.workspaces.allTabs().find((x) => x.path === arguments[0]);
  if (!t?.view) return null;
  const sel = t.view.state.selection.main;
  return { line: t.view.state.doc.lineAt(sel.head).number, selected: t.view.state.sliceDoc(sel.from, sel.to),
    shown: !t.content.classList.contains("hidden") };`, path);

async function clickLine(s, fileName, line) {
  const el = await s.elementBy(`for (const e of document.querySelectorAll("#search-results .result-line")) {
      let f = e.previousElementSibling;
      while (f && !f.classList.contains("result-file")) f = f.previousElementSibling;
      if (f.querySelector(".result-name").textContent === arguments[0] && e.querySelector(".ln").textContent === String(arguments[1]))
        return e;
    }
    return null;`, fileName, line);
  assert.ok(el, `no line ${line} of ${fileName}`);
  await s.pointer([{ move: el }, "down", "up"]);
}

const HOSTILE = `// aiguille <img src=x onerror="window.pwned = 1"><b>gras</b> &amp; <script>window.pwned = 2</script>`;

test("search panel: local and remote hits, grouped and marked, late answers dropped, a hit opens the editor", async (t) => {
  const s = await Session.start();
  t.after(() => s.stop());
  const projet = join(s.home, "projet");
  mkdirSync(join(projet, "sous"), { recursive: true });
  writeFileSync(join(projet, "a.txt"), "alpha\n   une aiguille ici, une autre aiguille\t\nrien\nencore une AIGUILLE\n");
  writeFileSync(join(projet, "sous", "b.js"), `const x = 1;\n${HOSTILE}\n`);
  writeFileSync(join(projet, "c.txt"), "pas de résultat\n");
  await restartWith(s, { root: projet });

  await t.test("a search typed in the panel shows the hits grouped by file", async () => {
    await s.click(await s.find('.side-icon[data-panel="search"]'));
    await s.waitFor(() => s.script(`return !document.getElementById("panel-search").classList.contains("hidden")
      && document.activeElement === document.getElementById("search-q");`));
    await s.keys("aiguille" + Keys.ENTER);
    await s.waitFor(async () => (await shown(s)).files.length === 2);
    const got = await shown(s);
    assert.deepEqual(got.files.map((f) => [f.name, f.dir, f.count, f.title]),
      [["a.txt", "", 2, "a.txt"], ["b.js", "sous", 1, "sous/b.js"]]);
    // trimmed text, every match marked where it is, smart case ignoring case
    assert.deepEqual(got.files[0].lines, [
      { line: 2, text: "une aiguille ici, une autre aiguille", marks: ["aiguille", "aiguille"], elements: 2 },
      { line: 4, text: "encore une AIGUILLE", marks: ["AIGUILLE"], elements: 1 },
    ]);
    const expected = await s.script(`const t = velmorUi.translate;
      return t("{} fichiers", 2) + " · " + t("{} occurrences", 3) + " · " + t("local");`);
    assert.equal(got.info, expected);
    await s.screenshot("search-local");

    // a file row folds and unfolds its lines
    await s.click((await s.findAll("#search-results .result-file"))[0]);
    await s.waitFor(async () => (await shown(s)).files[0].lines.length === 0);
    await s.click((await s.findAll("#search-results .result-file"))[0]);
    await s.waitFor(async () => (await shown(s)).files[0].lines.length === 2);
  });

  await t.test("markup in a file is shown as text", async () => {
    const line = (await shown(s)).files[1].lines[0];
    assert.equal(line.text, HOSTILE);
    assert.deepEqual(line.marks, ["aiguille"]);
    assert.equal(line.elements, 1, "only the mark is an element");
    assert.equal(await s.script(`return document.querySelectorAll("#search-results img, #search-results script, #search-results b").length;`), 0);
    await sleep(200);
    assert.equal(await s.script("return window.pwned ?? null;"), null);
  });

  await t.test("an answer that comes after a newer search is dropped", async () => {
    // The older search's answer is held until the newer one has been shown,
    // so the order does not depend on how fast the machine searches.
    const r = await s.asyncScript(`const p = velmorUi.searchPanel;
      const order = [];
      const snap = () => document.getElementById("search-results").textContent;
      let release;
      const held = new Promise((r) => { release = r; });
      p.invokeSearch = async (args) => {
        const hits = await Object.getPrototypeOf(p).invokeSearch.call(p, args);
        if (args.pattern === "aiguille") await held;
        return hits;
      };
      try {
        const slow = p.searchFor("aiguille", false, false).then(() => order.push("slow"));
        const fast = p.searchFor("rien", false, false).then(() => order.push("fast"));
        await fast;
        const afterFast = snap();
        release();
        await slow;
        return { order, afterFast, afterSlow: snap(), query: document.getElementById("search-q").value,
          regex: document.getElementById("search-regex").getAttribute("aria-pressed") };
      } finally {
        delete p.invokeSearch;
      }`);
    assert.deepEqual(r.order, ["fast", "slow"], "the older search answered last");
    assert.equal(r.afterSlow, r.afterFast);
    assert.equal(r.query, "rien");
    assert.equal(r.regex, "false");
    const got = await shown(s);
    assert.deepEqual(got.files.map((f) => [f.name, f.lines.map((l) => l.line)]), [["a.txt", [3]]]);
  });

  await t.test("a hit opens the editor at its line with the match selected", async () => {
    await s.click(await s.find("#search-regex"));
    await s.script(`document.getElementById("search-q").value = ""; return 1;`);
    await s.click(await s.find("#search-q"));
    await s.keys("aig.ille" + Keys.ENTER);
    await s.waitFor(async () => (await shown(s)).files.length === 2);
    await clickLine(s, "a.txt", 4);
    const file = join(projet, "a.txt");
    await s.waitFor(async () => (await editorAt(s, file))?.shown === true);
    assert.deepEqual(await editorAt(s, file), { line: 4, selected: "AIGUILLE", shown: true });
    await clickLine(s, "b.js", 2);
    const js = join(projet, "sous", "b.js");
    await s.waitFor(async () => (await editorAt(s, js))?.shown === true);
    assert.deepEqual(await editorAt(s, js), { line: 2, selected: "aiguille", shown: true });
    assert.equal(await s.script("return window.pwned ?? null;"), null);
  });

  await t.test("over SFTP the search runs on the server", async (tt) => {
    const USER = "velmore2e";
    const srv = startSshd(tt, USER, "E2e-Pass-31");
    const served = join(srv.dir, "served");
    mkdirSync(join(served, "src"), { recursive: true });
    writeFileSync(join(served, "src", "main.py"), "import os\n\ndef main():\n    print('aiguille distante')\n");
    writeFileSync(join(served, "notes.txt"), "aiguille\n");
    spawnSync("chown", ["-R", USER, served]);
    const cfg = join(s.home, ".config", "ch.tolvrik.velmor");
    mkdirSync(cfg, { recursive: true });
    const client = { id: "srv", name: "Atelier", group: "", protocol: "sftp", host: "127.0.0.1", port: srv.port, user: USER,
      path: served, key_file: srv.key, local_path: "", source: "", ftp_tls: "" };
    writeFileSync(join(cfg, "clients.json"), JSON.stringify([client], null, 2));
    const connected = await s.invoke("sftp_connect", { clientId: "srv", password: null });
    assert.ok(connected.ok, JSON.stringify(connected));
    await s.asyncScript(`const [client, conn, root] = arguments;
      const backend = velmorUi.remoteBackend("sftp", conn, client.name, "SFTP");
      await velmorUi.workspaces.picked(client, { conn, root, backend });
      velmorUi.workspaces.showPanel("search"); return 1;`, client, connected.ok.conn, served);
    await s.waitFor(() => s.script(`return !document.getElementById("scope-remote").disabled;`));
    await s.click(await s.find("#scope-remote"));
    assert.equal(await s.script(`return document.getElementById("scope-remote-label").textContent;`), "Atelier");
    if (await s.script(`return document.getElementById("search-regex").getAttribute("aria-pressed");`) === "true")
      await s.click(await s.find("#search-regex"));
    await s.script(`document.getElementById("search-q").value = ""; return 1;`);
    await s.click(await s.find("#search-q"));
    await s.keys("aiguille" + Keys.ENTER);
    await s.waitFor(async () => (await shown(s)).files.length === 2, { timeout: 30000 });
    const got = await shown(s);
    // the server's order of files is its own
    const byFile = got.files.map((f) => [f.title, f.lines.map((l) => [l.line, l.text, l.marks])])
      .sort((a, b) => a[0].localeCompare(b[0]));
    assert.deepEqual(byFile, [
      ["notes.txt", [[1, "aiguille", ["aiguille"]]]],
      ["src/main.py", [[4, "print('aiguille distante')", ["aiguille"]]]],
    ]);
    const expected = await s.script(`const t = velmorUi.translate;
      return t("{} fichiers", 2) + " · " + t("{} occurrences", 2) + " · " + t("exécuté sur le serveur");`);
    assert.equal(got.info, expected);
    await s.screenshot("search-remote");
    await clickLine(s, "main.py", 4);
    const remote = join(served, "src", "main.py");
    await s.waitFor(async () => (await editorAt(s, remote))?.shown === true, { timeout: 30000 });
    assert.deepEqual(await editorAt(s, remote), { line: 4, selected: "aiguille", shown: true });
  });
});
