// A private OpenSSH server for one test (tests/fixtures/sshd.sh on a port it
// picks), stopped and removed after it, and a client profile that reaches it.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const FIXTURES = join(dirname(fileURLToPath(import.meta.url)), "..", "fixtures");

// {dir, port, key}; `t.after` stops it.
export function startSshd(t, user, pass) {
  const dir = mkdtempSync(join(tmpdir(), "velmor-e2e-sshd-"));
  // Port 0: the fixture takes a free port as it binds it.
  const started = spawnSync(join(FIXTURES, "sshd.sh"), [dir, "0", user, pass], { encoding: "utf8" });
  assert.equal(started.status, 0, started.stderr);
  t.after(() => {
    spawnSync("bash", ["-c", `kill "$(cat '${dir}/listener.pid')" 2>/dev/null`]);
    rmSync(dir, { recursive: true, force: true });
  });
  return { dir, port: Number(/ready (\d+)/.exec(started.stdout)[1]), key: join(dir, "client_ed25519") };
}

// Writes the program's clients.json under `home` with one SFTP client.
export function writeSftpClient(home, { id, name, port, user, path, key }) {
  const cfg = join(home, ".config", "ch.tolvrik.velmor");
  mkdirSync(cfg, { recursive: true });
  writeFileSync(join(cfg, "clients.json"), JSON.stringify([{
    id, name, group: "", protocol: "sftp", host: "127.0.0.1", port, user,
    path, key_file: key, local_path: "", source: "", ftp_tls: "",
  }], null, 2));
}
