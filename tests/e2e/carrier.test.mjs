// Large answers (file bytes, big JSON results, long texts) reach the page whole: mapped
// into the page by the page-process extension, or by the one-shot URL when the
// extension is not there. Frames of other origins (previews) reach neither.
import test from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Session } from "./webdriver.mjs";

const MiB = 1024 * 1024;
const pattern = (n, seed) => {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = (i * 31 + seed + (i >> 12)) & 255;
  return b;
};
const sha = (b) => createHash("sha256").update(b).digest("hex");

// The answer as the page's code gets it, with its SHA-256, and the envelope
// the native side sent (which carrier it chose).
const readInPage = (s, cmd, args) => s.asyncScript(`
  const [cmd, args] = arguments;
  const env = JSON.parse(await __velmorBridge.invoke(cmd, args));
  if ("buf" in env || "jsonbuf" in env) __velmorBridge.take(env.buf ?? env.jsonbuf);
  const r = await velmorTest.invoke(cmd, args);
  const bytes = r instanceof Uint8Array ? r : new TextEncoder().encode(r.content);
  const d = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  return { keys: Object.keys(env).sort(), isBytes: r instanceof Uint8Array, n: bytes.length,
    sha: [...d].map((x) => x.toString(16).padStart(2, "0")).join("") };`, cmd, args);

for (const [mode, env, bytesKey, jsonKey] of [
  ["read into the page by the page-process extension", {}, "buf", "jsonbuf"],
  ["by one-shot URL (no extension)", { VELMOR_TICKETS_ONLY: "1" }, "bytes", "json"],
]) {
  test(`large answers ${mode}`, async (t) => {
    const s = await Session.start({ env, wrap: true });
    t.after(() => s.stop());

    await t.test("file bytes arrive exactly, whatever their size", async () => {
      // The last two are shared out between the extension's reading threads,
      // one whose share is a whole number of pages with a byte left over.
      for (const [n, seed] of [[0, 1], [1, 2], [4097, 3], [3 * MiB + 5, 4], [32 * MiB + 1, 7], [64 * MiB + 4099, 5]]) {
        const data = pattern(n, seed);
        const path = join(s.home, `f${n}.bin`);
        writeFileSync(path, data);
        const r = await readInPage(s, "read_bytes", { path });
        assert.deepEqual(r.keys, [bytesKey, "size"], `${n} bytes`);
        assert.equal(r.isBytes, true);
        assert.equal(r.n, n);
        assert.equal(r.sha, sha(data), `${n} bytes`);
      }
    });

    // Arrays are filled in 2 MiB pages where the system gives them on request;
    // left advised, the range would later gather the allocator's small
    // objects into mostly empty 2 MiB pages.
    await t.test("no memory of the page process stays advised for 2 MiB pages after a fill", async () => {
      const path = join(s.home, "advised.bin");
      const data = pattern(40 * MiB, 6);
      writeFileSync(path, data);
      const r = await readInPage(s, "read_bytes", { path });
      assert.equal(r.sha, sha(data));
      const web = execFileSync("pgrep", ["-P", String(s.pid()), "-f", "WebKitWebProcess"], { encoding: "utf8" })
        .split("\n").filter(Boolean);
      assert.ok(web.length >= 1, "a web process");
      for (const w of web) {
        const advised = readFileSync(`/proc/${w}/smaps`, "utf8").split("\n")
          .filter((l) => l.startsWith("VmFlags:") && / hg( |$)/.test(l));
        assert.deepEqual(advised, []);
      }
    });

    await t.test("a large JSON answer arrives as the same record", async () => {
      const list = join(s.home, "many");
      mkdirSync(list);
      for (let i = 0; i < 12000; i++) writeFileSync(join(list, `fichier-accentué-${String(i).padStart(5, "0")}.txt`), "");
      const r = await s.asyncScript(`
        const env = JSON.parse(await __velmorBridge.invoke("list_dir", { path: arguments[0] }));
        if ("jsonbuf" in env) __velmorBridge.take(env.jsonbuf);
        const rows = await velmorTest.invoke("list_dir", { path: arguments[0] });
        return { keys: Object.keys(env).sort(), n: rows.length, first: rows[0] };`, list);
      assert.deepEqual(r.keys, [jsonKey, "size"], JSON.stringify(r));
      assert.equal(r.n, 12000);
      assert.deepEqual(r.first, { name: "fichier-accentué-00000.txt", path: join(list, "fichier-accentué-00000.txt"),
        is_dir: false });
    });

    // A text read goes inline as JSON when short and as raw bytes beside its
    // record when long: both give the record the page always got.
    await t.test("text answers are the same record, short or long, whatever the encoding", async () => {
      const long = (unit) => Buffer.concat(Array(Math.ceil((300 * 1024) / unit.length)).fill(unit));
      const kinds = [
        ["ASCII", Buffer.from("const a = 1; // plain\n"), "utf-8", (b) => b.toString("utf8")],
        ["UTF-8 multi-byte", Buffer.from("é ü — 😀 中文 \u2028 fin\n"), "utf-8", (b) => b.toString("utf8")],
        ["Latin-1 fallback", Buffer.from("caf\xe9 na\xefve \xff\n", "latin1"), "latin-1", (b) => b.toString("latin1")],
        ["CRLF and controls", Buffer.from("ligne\r\n\ttab \x1b[0m \"q\" \\\r\n"), "utf-8", (b) => b.toString("utf8")],
      ];
      const cases = [["empty", Buffer.alloc(0), "utf-8", () => ""],
        ["byte order mark alone", Buffer.from("\ufeff"), "utf-8", (b) => b.toString("utf8")]];
      for (const [name, unit, enc, text] of kinds) {
        cases.push([`${name}, short`, unit, enc, text], [`${name}, long`, long(unit), enc, text]);
      }
      const bom = Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), long(Buffer.from("avec BOM é\n"))]);
      cases.push(["byte order mark, long", bom, "utf-8", (b) => b.toString("utf8")]);
      for (const [name, bytes, enc, text] of cases) {
        const path = join(s.home, "t.txt");
        writeFileSync(path, bytes);
        const want = text(bytes);
        const r = await s.asyncScript(`
          const [path, inline] = arguments;
          const env = JSON.parse(await __velmorBridge.invoke("read_file", { path }));
          if (env.text?.buf) __velmorBridge.take(env.text.buf);
          const f = await velmorTest.invoke("read_file", { path });
          const d = new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(f.content)));
          return { beside: "text" in env, keys: Object.keys(f), encoding: f.encoding, mtime: f.mtime,
            length: f.content.length, first: f.content.charCodeAt(0),
            sha: [...d].map((x) => x.toString(16).padStart(2, "0")).join("") };`, path);
        assert.equal(r.beside, bytes.length > 256 * 1024, name);
        assert.deepEqual(r.keys, ["content", "encoding", "mtime"], name);
        assert.equal(r.encoding, enc, name);
        assert.equal(r.mtime, Number(statSync(path, { bigint: true }).mtimeNs / 1000000n), name);
        assert.equal(r.length, want.length, name);
        if (want.length) assert.equal(r.first, want.charCodeAt(0), name);
        assert.equal(r.sha, sha(Buffer.from(want, "utf8")), name);
      }
      // An excerpt's window goes the same way, with its own fields.
      const big = join(s.home, "big.log");
      writeFileSync(big, long(Buffer.from("entrée du journal é\n")));
      const part = await s.asyncScript(`
        const p = await velmorTest.invoke("read_part", { path: arguments[0], fin: true });
        return { keys: Object.keys(p), n: p.content.length, size: p.size, fin: p.fin, head: p.content.slice(0, 6) };`, big);
      assert.deepEqual(part.keys, ["content", "encoding", "size", "fin"]);
      assert.equal(part.size, statSync(big).size);
      assert.equal(part.fin, true);
      assert.equal(part.head, "entrée");
    });

    await t.test("a frame of another origin gets no answer and cannot spend a ticket", async () => {
      const path = join(s.home, "secret.bin");
      const secret = pattern(64 * 1024, 9);
      writeFileSync(path, secret);
      // A one-shot URL the app holds (without the extension), which the
      // frame is handed as if it had guessed it.
      const url = await s.asyncScript(`
        const env = JSON.parse(await __velmorBridge.invoke("read_bytes", { path: arguments[0] }));
        if ("buf" in env) { __velmorBridge.take(env.buf); return null; }
        return env.bytes;`, path);
      const seen = await s.inHostileFrame(`
        const out = {};
        try { out.receive = typeof parent.__velmorReceive; } catch { out.receive = "blocked"; }
        out.own = typeof window.__velmorReceive;
        if (arguments[0]) {
          try { const r = await fetch(arguments[0]); out.fetch = r.status; } catch { out.fetch = "failed"; }
        }
        return out;`, url);
      assert.equal(seen.receive, "blocked");
      assert.equal(seen.own, "undefined");
      if (url) {
        assert.equal(seen.fetch, "failed");
        // The ticket is still the app's to take.
        const mine = await s.asyncScript(`
          const r = await fetch(arguments[0]);
          return { status: r.status, n: (await r.arrayBuffer()).byteLength };`, url);
        assert.deepEqual(mine, { status: 200, n: secret.length });
      }
    });
  });
}
