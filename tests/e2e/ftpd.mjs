// The fixture's three loopback FTP servers (tests/fixtures/ftp-servers.sh,
// each on a port it binds itself) for one test, stopped and removed after it.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const SCRIPT = join(dirname(fileURLToPath(import.meta.url)), "..", "fixtures", "ftp-servers.sh");

// The account and password of the unit suites: vsftpd uses one system account
// for every suite, and suites running at once must not change it under each other.
export const FTP_USER = "velftp";
export const FTP_PASS = "Ftp-Test-Pass-7";

// {dir, ports: {pure, vs, py}}; each server serves DIR/srv/NAME. `t.after` stops them.
export function startFtpServers(t) {
  const dir = mkdtempSync(join(tmpdir(), "velmor-e2e-ftp-"));
  const started = spawnSync(SCRIPT, ["start", dir, "0", "0", "0", FTP_USER, FTP_PASS], { encoding: "utf8" });
  t.after(() => {
    spawnSync(SCRIPT, ["stop", dir]);
    rmSync(dir, { recursive: true, force: true });
  });
  assert.equal(started.status, 0, started.stderr);
  const [pure, vs, py] = /^ready (\d+) (\d+) (\d+)$/m.exec(started.stdout).slice(1).map(Number);
  return { dir, ports: { pure, vs, py } };
}
