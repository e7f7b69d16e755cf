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

  await t.test("large answers by one-shot URL: bytes of a file, a large text record", async () => {
    // Bytes with a pattern that shows any piece lost, repeated or out of place.
    const big = Buffer.alloc(5 * 1024 * 1024 + 123);
    for (let i = 0; i + 4 <= big.length; i += 4) big.writeUInt32LE(i, i);
    writeFileSync(join(dir, "big.bin"), big);
    const bytes = await s.asyncScript(`
      const b = await velmorTest.invoke("read_bytes", { path: arguments[0] });
      const v = new DataView(b.buffer);
      let bad = -1;
      for (let i = 0; i + 4 <= b.length; i += 4) if (v.getUint32(i, true) !== i) { bad = i; break; }
      return { type: b.constructor.name, length: b.length, bad, tail: [...b.subarray(b.length - 3)] };`,
      join(dir, "big.bin"));
    assert.deepEqual(bytes, { type: "Uint8Array", length: big.length, bad: -1, tail: [...big.subarray(big.length - 3)] });

    // A text record above the inline size keeps its content and its field order.
    const text = "ligne é\n".repeat(300000);
    writeFileSync(join(dir, "big.txt"), text);
    const rec = await s.asyncScript(`
      const r = await velmorTest.invoke("read_file", { path: arguments[0] });
      return { keys: Object.keys(r).join(","), same: r.content === arguments[1], encoding: r.encoding };`,
      join(dir, "big.txt"), text);
    assert.deepEqual(rec, { keys: "content,encoding,mtime", same: true, encoding: "utf-8" });
    const empty = await s.asyncScript(`
      const b = await velmorTest.invoke("read_bytes", { path: arguments[0] });
      return b.length;`, join(dir, "Notes.txt"));
    assert.equal(empty, readFileSync(join(dir, "Notes.txt")).length);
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
