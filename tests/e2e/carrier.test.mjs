// Large answers (file bytes, big JSON results) reach the page whole: mapped
// into the page by the page-process extension, or by the one-shot URL when the
// extension is not there. Frames of other origins (previews) reach neither.
import test from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { writeFileSync } from "node:fs";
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
    const s = await Session.start({ env });
    t.after(() => s.stop());

    await t.test("file bytes arrive exactly, whatever their size", async () => {
      for (const [n, seed] of [[0, 1], [1, 2], [4097, 3], [3 * MiB + 5, 4]]) {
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

    await t.test("a large JSON answer arrives as the same record", async () => {
      const text = "ligne accentuée é ü — 😀 fin\n".repeat(Math.ceil((2 * MiB) / 40));
      const path = join(s.home, "big.txt");
      writeFileSync(path, text);
      const r = await readInPage(s, "read_file", { path });
      assert.deepEqual(r.keys, [jsonKey, "size"], JSON.stringify(r));
      assert.equal(r.sha, sha(Buffer.from(text)));
      const small = join(s.home, "small.txt");
      writeFileSync(small, "petit\n");
      assert.deepEqual((await readInPage(s, "read_file", { path: small })).keys, ["ok"]);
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
