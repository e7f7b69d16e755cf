// A server's file opened, edited and saved from the page: connection by client
// id to a private sshd on loopback, listing, reading, saving with the conflict
// token, raw bytes, and the closed connection after disconnecting.
import test from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, statSync, utimesSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Session } from "./webdriver.mjs";
import { startSshd, writeSftpClient } from "./sshd.mjs";

const USER = "velmore2e";

test("remote file: connect, open, edit, save, read back", async (t) => {
  const { dir: serverDir, port, key } = startSshd(t, USER, "E2e-Pass-31");
  // The served folder and its file, owned by the SFTP user.
  const served = join(serverDir, "served");
  mkdirSync(served);
  const file = join(served, "notes.txt");
  writeFileSync(file, "première ligne\n");
  spawnSync("chown", ["-R", USER, served]);

  const s = await Session.start();
  t.after(() => s.stop());
  writeSftpClient(s.home, { id: "srv", name: "Serveur de test", port, user: USER, path: served, key });

  const r = (v) => {
    assert.ok(!("err" in v), JSON.stringify(v));
    return v.ok;
  };
  const connected = r(await s.invoke("sftp_connect", { clientId: "srv", password: null }));
  assert.deepEqual(Object.keys(connected), ["conn", "root"]);
  assert.equal(connected.root, served);
  const conn = connected.conn;

  const list = r(await s.invoke("sftp_list", { conn, path: connected.root }));
  assert.deepEqual(list, [{ name: "notes.txt", path: file, is_dir: false }]);

  const opened = r(await s.invoke("sftp_read", { conn, path: file }));
  assert.equal(opened.content, "première ligne\n");
  assert.equal(opened.encoding, "utf-8");
  assert.equal(opened.mtime, Math.floor(statSync(file).mtimeMs / 1000) * 1000);

  const edited = opened.content + "deuxième ligne\n";
  const token = r(await s.invoke("sftp_write", { conn, path: file, content: edited, encoding: opened.encoding, expectedMtime: opened.mtime }));
  assert.equal(readFileSync(file, "utf8"), edited);
  const back = r(await s.invoke("sftp_read", { conn, path: file }));
  assert.equal(back.content, edited);
  assert.equal(back.mtime, token);

  // Someone else saves meanwhile: the next save is refused and changes nothing.
  writeFileSync(file, "leur version\n");
  const later = new Date(Date.now() + 10000);
  utimesSync(file, later, later);
  const refused = await s.invoke("sftp_write", { conn, path: file, content: "la mienne\n", encoding: "utf-8", expectedMtime: token });
  assert.deepEqual(refused, { err: "CONFLIT" });
  assert.equal(readFileSync(file, "utf8"), "leur version\n");

  // Raw bytes reach the page as a byte buffer.
  const bytes = await s.asyncScript(`const b = await velmorTest.invoke("sftp_read_bytes", arguments[0]);
    return { isBytes: b instanceof Uint8Array, text: new TextDecoder().decode(b) };`, { conn, path: file });
  assert.deepEqual(bytes, { isBytes: true, text: "leur version\n" });
  // Larger ones are copied into the page while they download: each arrives
  // exactly, and a read that fails leaves the next one whole.
  for (const [n, seed] of [[300 * 1024 + 7, 1], [6 * 1024 * 1024 + 4099, 2]]) {
    const data = Buffer.alloc(n);
    for (let i = 0; i < n; i++) data[i] = (i * 31 + seed + (i >> 12)) & 255;
    const path = join(served, `b${n}.bin`);
    writeFileSync(path, data);
    spawnSync("chown", [USER, path]);
    assert.deepEqual(await s.invoke("sftp_read_bytes", { conn, path: join(served, "absent.bin") }).then((v) => "err" in v), true);
    const got = await s.asyncScript(`const b = await velmorTest.invoke("sftp_read_bytes", arguments[0]);
      const d = new Uint8Array(await crypto.subtle.digest("SHA-256", b));
      return { isBytes: b instanceof Uint8Array, n: b.length, sha: [...d].map((x) => x.toString(16).padStart(2, "0")).join("") };`,
    { conn, path });
    assert.deepEqual(got, { isBytes: true, n, sha: createHash("sha256").update(data).digest("hex") });
  }

  assert.equal(r(await s.invoke("sftp_disconnect", { conn })), null);
  assert.deepEqual(await s.invoke("sftp_list", { conn, path: served }), { err: "Connexion fermée" });
});
