// 100 MiB read as the page sees it: from `invoke` to the finished Uint8Array,
// sftp_read_bytes on loopback and through a 20 ms delay proxy against
// OpenSSH's `sftp get`, and the local read_bytes against `cat`, in one run.
//   node bench/sftp_page.mjs SERVER_DIR PORT PROXY_PORT USER RUNS
import { execSync, spawnSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Session } from "../tests/e2e/webdriver.mjs";

const [dir, port, proxy, user, runsArg] = process.argv.slice(2);
const runs = Number(runsArg || 3);
const key = join(dir, "client_ed25519");
const data = join(dir, "page-data");
mkdirSync(data, { recursive: true });
execSync(`head -c 104857600 /dev/urandom > '${data}/big.bin' && chown -R ${user} '${data}' && chmod 0755 '${data}'`);
const big = join(data, "big.bin");
const size = 104857600;

const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };
const now = () => Number(process.hrtime.bigint()) / 1e6;

const s = await Session.start();
try {
  const cfg = join(s.home, ".config", "ch.tolvrik.velmor");
  mkdirSync(cfg, { recursive: true });
  const client = (id, p) => ({ id, name: id, group: "", protocol: "sftp", host: "127.0.0.1", port: Number(p), user,
    path: "", key_file: key, local_path: "", source: "", ftp_tls: "" });
  writeFileSync(join(cfg, "clients.json"), JSON.stringify([client("lo", port), client("far", proxy)]));
  const known = join(s.home, "ssh_known_hosts");

  // In the page: invoke to the bytes in hand, timed by the page's own clock.
  const inPage = async (cmd, args) => {
    const r = await s.asyncScript(`const t0 = performance.now();
      const b = await velmorTest.invoke(arguments[0], arguments[1]);
      return { ms: performance.now() - t0, n: b.length, isBytes: b instanceof Uint8Array };`, cmd, args);
    if (r.__error || !r.isBytes || r.n !== size) throw new Error(`${cmd}: ${JSON.stringify(r)}`);
    return r.ms;
  };
  const sftpGet = (p) => {
    writeFileSync(join(s.home, "batch"), `get ${big} /dev/null\n`);
    const args = ["-q", "-F", "/dev/null", "-b", join(s.home, "batch"), "-o", "BatchMode=yes", "-o",
      "StrictHostKeyChecking=accept-new", "-o", `UserKnownHostsFile=${known}`, "-o", "IdentitiesOnly=yes",
      "-i", key, "-P", String(p), `${user}@127.0.0.1`];
    const t = now();
    const r = spawnSync("sftp", args, { stdio: "ignore" });
    if (r.status !== 0) throw new Error("sftp get failed");
    return now() - t;
  };
  const sftpEmpty = (p) => {
    writeFileSync(join(s.home, "batch"), "pwd\n");
    const t = now();
    spawnSync("sftp", ["-q", "-F", "/dev/null", "-b", join(s.home, "batch"), "-o", "BatchMode=yes", "-o",
      "StrictHostKeyChecking=accept-new", "-o", `UserKnownHostsFile=${known}`, "-o", "IdentitiesOnly=yes",
      "-i", key, "-P", String(p), `${user}@127.0.0.1`], { stdio: "ignore" });
    return now() - t;
  };
  const cat = () => {
    const t = now();
    spawnSync("bash", ["-c", `cat '${big}' > /dev/null`]);
    return now() - t;
  };
  // The whole file in one buffer, as the page holds it.
  const dd = () => {
    const t = now();
    spawnSync("bash", ["-c", `dd if='${big}' of=/dev/null bs=128M status=none`]);
    return now() - t;
  };

  console.log(`100 MiB, ${runs} runs each (medians); OpenSSH sftp minus its connection set-up (an empty batch); ` +
    `load average ${execSync("cat /proc/loadavg").toString().split(" ").slice(0, 3).join(" ")}`);
  for (const [name, id, p] of [["loopback", "lo", port], ["20 ms RTT", "far", proxy]]) {
    const c = await s.invoke("sftp_connect", { clientId: id, password: null });
    if (c.err) throw new Error(c.err);
    const conn = c.ok.conn;
    await inPage("sftp_read_bytes", { conn, path: big });  // warm-up
    sftpGet(p);
    const v = [], o = [], e = [];
    for (let i = 0; i < runs; i++) {
      v.push(await inPage("sftp_read_bytes", { conn, path: big }));
      e.push(sftpEmpty(p));
      o.push(sftpGet(p));
    }
    const vm = median(v), om = Math.max(1, median(o) - median(e));
    console.log(`${name.padEnd(10)} sftp_read_bytes from the page ${vm.toFixed(0).padStart(6)} ms   sftp get ${om.toFixed(0).padStart(6)} ms` +
      `   throughput ratio velmor/OpenSSH ${(om / vm).toFixed(2)}`);
    await s.invoke("sftp_disconnect", { conn });
  }
  await inPage("read_bytes", { path: big });
  cat();
  const v = [], o = [], w = [];
  for (let i = 0; i < runs; i++) {
    v.push(await inPage("read_bytes", { path: big }));
    o.push(cat());
    w.push(dd());
  }
  console.log(`local      read_bytes from the page      ${median(v).toFixed(0).padStart(6)} ms   cat      ${median(o).toFixed(0).padStart(6)} ms` +
    `   throughput ratio velmor/cat ${(median(o) / median(v)).toFixed(2)}`);
  console.log(`                                                         dd bs=128M ${median(w).toFixed(0).padStart(4)} ms` +
    `   throughput ratio velmor/dd ${(median(w) / median(v)).toFixed(2)}`);
} finally {
  await s.stop();
}
