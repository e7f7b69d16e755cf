// Local file commands and folder watching reached from the page through the bridge.
import test from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync, readFileSync, existsSync } from "node:fs";
import { join } from "node:path";
import { Session } from "./webdriver.mjs";

test("local files from the page", async (t) => {
  const s = await Session.start();
  t.after(() => s.stop());
  const dir = join(s.home, "projet");
  mkdirSync(join(dir, "src"), { recursive: true });
  writeFileSync(join(dir, "Notes.txt"), "caf\xe9\n", "latin1");
  writeFileSync(join(dir, ".DS_Store"), "x");

  await t.test("home, listing and reading", async () => {
    assert.deepEqual(await s.invoke("home_dir", {}), { ok: s.home });
    const listed = await s.invoke("list_dir", { path: dir });
    assert.deepEqual(listed.ok, [
      { name: "src", path: join(dir, "src"), is_dir: true },
      { name: "Notes.txt", path: join(dir, "Notes.txt"), is_dir: false },
    ]);
    const read = await s.invoke("read_file", { path: join(dir, "Notes.txt") });
    assert.equal(read.ok.content, "café\n");
    assert.equal(read.ok.encoding, "latin-1");
    // Key order as the page sees it (WebDriver's own serialisation may reorder).
    const keys = await s.asyncScript(
      `return Object.keys(await velmorTest.invoke("read_file", { path: arguments[0] })).join(",");`,
      join(dir, "Notes.txt"));
    assert.equal(keys, "content,encoding,mtime");
  });

  await t.test("saving with the conflict token, then a stale token", async () => {
    const p = join(dir, "Notes.txt");
    const { ok: fc } = await s.invoke("read_file", { path: p });
    const saved = await s.invoke("write_file", { path: p, content: "café!\n", encoding: fc.encoding, expectedMtime: fc.mtime });
    assert.equal(typeof saved.ok, "number");
    assert.deepEqual(readFileSync(p), Buffer.from("caf\xe9!\n", "latin1"));
    writeFileSync(p, "theirs");
    const stale = await s.invoke("write_file", { path: p, content: "mine", encoding: "utf-8", expectedMtime: 1 });
    assert.match(stale.err, /CONFLIT/);
    assert.equal(readFileSync(p, "utf8"), "theirs");
  });

  await t.test("create, rename and trash", async () => {
    assert.deepEqual(await s.invoke("create_file", { path: join(dir, "a.txt") }), { ok: null });
    const clash = await s.invoke("rename_path", { from: join(dir, "a.txt"), to: join(dir, "Notes.txt") });
    assert.match(clash.err, /Un élément porte déjà ce nom\./);
    assert.deepEqual(await s.invoke("delete_path", { path: join(dir, "a.txt") }), { ok: null });
    assert.ok(!existsSync(join(dir, "a.txt")));
    assert.ok(existsSync(join(s.home, ".local/share/Trash/files/a.txt")));
  });

  await t.test("a watched folder's changes reach the page as fs-changed", async () => {
    await s.asyncScript(`
      window.__fsSeen = [];
      await velmorTest.listen("fs-changed", (e) => window.__fsSeen.push(...e.payload));
      await velmorTest.invoke("watch_dirs", { dirs: [arguments[0]] });`, join(dir, "src"));
    writeFileSync(join(dir, "src", "main.c"), "int main;\n");
    const seen = await s.asyncScript(`
      const end = Date.now() + 5000;
      while (!window.__fsSeen.includes(arguments[0]) && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
      return window.__fsSeen;`, join(dir, "src", "main.c"));
    assert.ok(seen.includes(join(dir, "src", "main.c")), JSON.stringify(seen));
  });
});
