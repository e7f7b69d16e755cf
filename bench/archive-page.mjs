// What the user waits for: archive_list of the 100,000-member zip and
// archive_extract of the 1 GiB tar.gz, timed in the page (invoke to the parsed
// result) against `unzip -l` and `tar xzf`. Needs the fixtures bench/archive
// makes, and a display (run it through xvfb-run).
// usage: VELMOR_BINARY=build/velmor node bench/archive-page.mjs [RUNS] [WORK]
import { execSync } from "node:child_process";
import { rmSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { Session } from "../tests/e2e/webdriver.mjs";

const runs = Number(process.argv[2] || 3);
const work = process.argv[3] || "/tmp/velmor-archive-bench";
const zip = join(work, "members-100000.zip");
const tgz = join(work, "data-1024.tar.gz");
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const timed = (cmd) => {
  const t0 = process.hrtime.bigint();
  execSync(cmd, { stdio: "ignore" });
  return Number(process.hrtime.bigint() - t0) / 1e6;
};
const inPage = (s, cmd, args) =>
  s.asyncScript(`const t0 = performance.now();
    const r = await velmorTest.invoke(arguments[0], arguments[1]);
    return { ms: performance.now() - t0, n: Array.isArray(r) ? r.length : String(r) };`, cmd, args);

const s = await Session.start();
try {
  const list = [], unzip = [], ours = [], tar = [];
  let members = 0;
  for (let i = 0; i < runs; i++) {
    const r = await inPage(s, "archive_list", { protocol: "local", conn: null, label: "local", path: zip });
    if (r.__error) throw new Error(r.__error);
    list.push(r.ms);
    members = r.n;
    unzip.push(timed(`unzip -l '${zip}' > /dev/null`));
  }
  for (let i = 0; i < runs; i++) {
    const a = join(work, "page-ours"), b = join(work, "page-tar");
    for (const d of [a, b]) { rmSync(d, { recursive: true, force: true }); mkdirSync(d); }
    execSync("sync");
    const r = await inPage(s, "archive_extract", { protocol: "local", conn: null, label: "local", path: tgz, into: a });
    if (r.__error) throw new Error(r.__error);
    ours.push(r.ms);
    tar.push(timed(`tar -C '${b}' -xzf '${tgz}'`));
    for (const d of [a, b]) rmSync(d, { recursive: true, force: true });
  }
  const line = (what, v, peer, name) =>
    console.log(`${what.padEnd(36)} page ${median(v).toFixed(1).padStart(8)} ms   ${name.padEnd(9)} ${median(peer).toFixed(1).padStart(8)} ms   ratio ${(median(v) / median(peer)).toFixed(2)}`);
  line(`list zip, ${members} members`, list, unzip, "unzip -l");
  line("extract tar.gz, 1024 MiB", ours, tar, "tar xzf");
} finally {
  await s.stop();
}
