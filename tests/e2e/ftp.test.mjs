// A file on an FTPS server browsed, opened, edited and saved from the page
// with the commands the remote file backend sends: vsftpd on loopback (TLS
// with session reuse), listing, reading, saving with the conflict token, an
// excerpt, raw bytes, creating, renaming and deleting, then the closed
// connection.
import test from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, utimesSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { FTP_PASS as PASS, FTP_USER as USER, startFtpServers } from "./ftpd.mjs";
import { Session } from "./webdriver.mjs";

test("FTPS file: connect, list, open, edit, save, change the tree", async (t) => {
  const { dir, ports } = startFtpServers(t);
  const served = join(dir, "srv", "vs");
  mkdirSync(join(served, "docs"));
  writeFileSync(join(served, "docs", "notes.txt"), "première ligne\n");
  spawnSync("chown", ["-R", `${USER}:`, served]);

  const s = await Session.start();
  t.after(() => s.stop());
  const cfg = join(s.home, ".config", "ch.tolvrik.velmor");
  mkdirSync(cfg, { recursive: true });
  writeFileSync(join(cfg, "clients.json"), JSON.stringify([{
    id: "ftp1", name: "FTP de test", group: "", protocol: "ftp", host: "127.0.0.1", port: ports.vs, user: USER,
    path: "/docs", key_file: "", local_path: "", source: "", ftp_tls: "sans-verif",
  }], null, 2));

  const r = (v) => {
    assert.ok(!("err" in v), JSON.stringify(v));
    return v.ok;
  };
  const connected = r(await s.invoke("ftp_connect", { clientId: "ftp1", password: PASS }));
  assert.equal(connected.root, "/docs");
  assert.equal(connected.tls, "sans-verif");
  const conn = connected.conn;

  assert.deepEqual(r(await s.invoke("ftp_list", { conn, path: "/docs" })),
    [{ name: "notes.txt", path: "/docs/notes.txt", is_dir: false }]);
  const opened = r(await s.invoke("ftp_read", { conn, path: "/docs/notes.txt" }));
  assert.equal(opened.content, "première ligne\n");
  assert.equal(opened.encoding, "utf-8");
  assert.ok(opened.mtime > 0);

  const edited = opened.content + "deuxième ligne\n";
  const token = r(await s.invoke("ftp_write",
    { conn, path: "/docs/notes.txt", content: edited, encoding: "utf-8", expectedMtime: opened.mtime }));
  assert.equal(readFileSync(join(served, "docs", "notes.txt"), "utf8"), edited);
  assert.equal(r(await s.invoke("ftp_read", { conn, path: "/docs/notes.txt" })).mtime, token);

  // Someone else saves meanwhile: refused, nothing written.
  writeFileSync(join(served, "docs", "notes.txt"), "leur version\n");
  const later = new Date(Date.now() + 10000);
  utimesSync(join(served, "docs", "notes.txt"), later, later);
  assert.deepEqual(await s.invoke("ftp_write",
    { conn, path: "/docs/notes.txt", content: "la mienne\n", encoding: "utf-8", expectedMtime: token }), { err: "CONFLIT" });
  assert.equal(readFileSync(join(served, "docs", "notes.txt"), "utf8"), "leur version\n");

  const part = r(await s.invoke("ftp_read_part", { conn, path: "/docs/notes.txt", fin: true }));
  assert.deepEqual(part, { content: "leur version\n", encoding: "utf-8", size: 13, fin: true });

  // Raw bytes reach the page as a byte buffer.
  const bytes = await s.asyncScript(`const b = await velmorTest.invoke("ftp_read_bytes", arguments[0]);
    return { isBytes: b instanceof Uint8Array, text: new TextDecoder().decode(b) };`, { conn, path: "/docs/notes.txt" });
  assert.deepEqual(bytes, { isBytes: true, text: "leur version\n" });

  assert.equal(r(await s.invoke("ftp_create_dir", { conn, path: "/docs/sub" })), null);
  assert.equal(r(await s.invoke("ftp_create_file", { conn, path: "/docs/sub/new.txt" })), null);
  assert.deepEqual(await s.invoke("ftp_create_file", { conn, path: "/docs/sub/new.txt" }),
    { err: "Un élément porte déjà ce nom." });
  assert.equal(r(await s.invoke("ftp_rename", { conn, from: "/docs/sub", to: "/docs/moved" })), null);
  assert.deepEqual(r(await s.invoke("ftp_list", { conn, path: "/docs" })).map((e) => [e.name, e.is_dir]),
    [["moved", true], ["notes.txt", false]]);
  assert.equal(r(await s.invoke("ftp_delete", { conn, path: "/docs/moved" })), null);
  assert.ok(!existsSync(join(served, "docs", "moved")));

  assert.equal(r(await s.invoke("ftp_disconnect", { conn })), null);
  assert.deepEqual(await s.invoke("ftp_list", { conn, path: "/docs" }), { err: "Connexion fermée" });
});
