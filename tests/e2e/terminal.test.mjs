// Terminal tabs in the real page: opened from the "+" menu, typing reaches the
// shell and its output shows, output that came before the tab is replayed,
// an ended terminal is marked, and a busy one asks before closing; a remote
// folder's menu opens both kinds of SSH terminal there.
import test from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Session } from "./webdriver.mjs";
import { startSshd, writeSftpClient } from "./sshd.mjs";

const HELPERS = `
  window.TT = {
    tabs: () => velmorUi.layout.tabs().filter((t) => t instanceof velmorUi.TerminalTab),
    // the text the emulator shows, one line per row
    text(tab) {
      const b = tab.term?.buffer.active;
      const lines = [];
      for (let i = 0; b && i < b.length; i++) lines.push(b.getLine(i).translateToString(true));
      return lines.join("\\n");
    },
    last: () => TT.tabs().at(-1),
  };
  return 1;`;

const ENTER = "\uE007";
const SHIFT = "\uE008";

test("a terminal tab runs what is typed and shows the output", async (t) => {
  const s = await Session.start({ env: { SHELL: "/bin/sh", PS1: "$ " } });
  t.after(() => s.stop());
  await s.script(HELPERS);
  // the emulator is not part of the start-up document: it comes with the first terminal
  const page = await s.asyncScript("return await (await fetch(location.href)).text()");
  assert.doesNotMatch(page, /xterm/);
  assert.equal(await s.closeTabs(), 0);

  await s.click(await s.find(".group .plus"));
  await s.click(await s.find('#term-menu button[data-term="local"]'));
  await s.waitFor(() => s.script("return TT.tabs().length === 1 && TT.last().pty !== null"));
  // the + menu opens it in the workspace's folder
  assert.match(await s.script("return TT.last().labelEl.textContent"), /^sh · velmor-e2e-/);
  assert.equal(await s.script("return TT.last().content.classList.contains('term')"), true);
  assert.equal(await s.script("return document.activeElement?.classList.contains('xterm-helper-textarea')"), true);

  const input = await s.find(".xterm-helper-textarea");
  await s.type(input, `echo "hel""lo-$((6*7))"${ENTER}`);
  await s.waitFor(() => s.script("return TT.text(TT.last()).includes('hello-42')"));
  // the grid the tab shows is the terminal's size
  await s.type(input, `stty size${ENTER}`);
  const size = await s.script("return [TT.last().term.rows, TT.last().term.cols].join(' ')");
  await s.waitFor(() => s.script(`return TT.text(TT.last()).includes(${JSON.stringify(size)})`));
  // Shift+Enter sends ESC CR: cat -v shows the escape
  await s.type(input, `cat -v${ENTER}`);
  await s.type(input, `x${SHIFT}${ENTER}${SHIFT}`);
  await s.waitFor(() => s.script("return /x\\^\\[/.test(TT.text(TT.last()))"));
  await s.type(input, "\uE009d\uE009"); // Ctrl+D ends cat
  await s.screenshot("terminal-echo");

  // exit: the tab stays, its header marked and its last line saying so
  await s.type(input, `exit${ENTER}`);
  await s.waitFor(() => s.script("return TT.last().header.classList.contains('ended')"));
  await s.waitFor(() => s.script("return TT.text(TT.last()).includes('[' + velmorUi.translate('processus terminé') + ']')"));
  assert.equal(await s.script("return TT.tabs().length"), 1);

  // A terminal that is still starting when the user goes on typing elsewhere
  // (an SSH one waits on the server) leaves the focus where the user put it.
  await s.script(`let release;
    const held = new Promise((r) => { release = r; });
    const tab = new velmorUi.TerminalTab({ cwd: null, title: "late", remote: false, program: "/bin/sh" });
    tab.makeEmulator = async () => { await held; return Object.getPrototypeOf(tab).makeEmulator.call(tab); };
    velmorUi.layout.add(tab);
    window.late = { tab, release };`);
  await s.click(await s.find('.side-icon[data-panel="search"]'));
  await s.waitFor(() => s.script(`return document.activeElement === document.getElementById("search-q");`));
  await s.asyncScript("late.release(); await late.tab.start(); return 1;");
  assert.equal(await s.script("return late.tab.pty !== null && !!late.tab.term.element"), true);
  await s.keys("typed-while-late");
  assert.deepEqual(await s.script(`return [document.activeElement?.id, document.getElementById("search-q").value];`),
    ["search-q", "typed-while-late"]);
});

test("output before the tab registered is shown first, in order", async (t) => {
  const s = await Session.start();
  t.after(() => s.stop());
  await s.script(HELPERS);
  // a terminal whose output arrives before any tab knows its number
  const id = (await s.invoke("pty_spawn", { cols: 80, rows: 24, cwd: null, program: "/bin/sh",
    args: ["-c", "printf 'early-1 '; printf 'early-2 '; read x; printf \"late-$x\"; sleep 5"] })).ok;
  await s.waitFor(() => s.script(`return (velmorUi.routing.local.early.get(${id}) ?? []).length > 0`));
  const text = await s.asyncScript(`
    const tab = new velmorUi.TerminalTab({ cwd: null, title: "t", remote: false });
    await tab.makeEmulator();
    tab.term.open(tab.content);
    velmorUi.layout.add(tab);
    tab.pty = ${id};
    velmorUi.routing.local.register(${id}, tab);
    await velmorTest.invoke("pty_write", { id: ${id}, data: "now\\r" });
    for (let i = 0; i < 100 && !TT.text(tab).includes("late-now"); i++) await new Promise((r) => setTimeout(r, 50));
    return TT.text(tab);`);
  assert.match(text, /early-1 early-2 [\s\S]*late-now/);
  assert.equal(await s.script(`return velmorUi.routing.local.early.has(${id})`), false);
});

test("closing a busy terminal asks first; cancelling keeps it running", async (t) => {
  const s = await Session.start({ env: { SHELL: "/bin/sh" } });
  t.after(() => s.stop());
  await s.script(HELPERS);
  assert.equal(await s.closeTabs(), 0);
  await s.click(await s.find(".group .plus"));
  await s.click(await s.find('#term-menu button[data-term="local"]'));
  await s.waitFor(() => s.script("return TT.tabs().length === 1 && TT.last().pty !== null"));
  const id = await s.script("return TT.last().pty");
  await s.type(await s.find(".xterm-helper-textarea"), `sleep 300${ENTER}`);
  await s.waitFor(async () => (await s.invoke("pty_busy", { id })).ok === "sleep");

  await s.click(await s.find(".tab .close"));
  await s.waitFor(() => s.script("return !!document.querySelector('.overlay .dialog')"));
  const question = await s.script("return document.querySelector('.overlay .dialog p').textContent");
  assert.equal(question, await s.script(
    "return velmorUi.translate(\"« {} » tourne encore dans ce terminal : le fermer l'arrêtera.\", 'sleep')"));
  await s.screenshot("terminal-busy-close");
  // cancel: the tab and its program stay
  await s.click(await s.find(".overlay .dialog button:not(.primary)"));
  assert.equal(await s.script("return TT.tabs().length"), 1);
  assert.equal((await s.invoke("pty_busy", { id })).ok, "sleep");

  await s.click(await s.find(".tab .close"));
  await s.waitFor(() => s.script("return !!document.querySelector('.overlay .dialog button.danger')"));
  await s.click(await s.find(".overlay .dialog button.danger"));
  await s.waitFor(() => s.script("return TT.tabs().length === 0"));
  // the terminal is gone on the native side too
  assert.deepEqual(await s.invoke("pty_write", { id, data: "x" }), { err: "Terminal fermé" });
});

test("while a terminal prints 100 MB, another terminal echoes and redraws", async (t) => {
  const s = await Session.start({ env: { SHELL: "/bin/sh" } });
  t.after(() => s.stop());
  await s.script(HELPERS);
  assert.equal(await s.closeTabs(), 0);
  // the flood prints until it is closed, so every check below runs during it
  await s.asyncScript(`
    const T = velmorUi.TerminalTab;
    const open = (spec) => { const tab = new T({ cwd: null, remote: false, ...spec }); velmorUi.layout.add(tab); return tab; };
    window.flood = open({ title: "flood", program: "/bin/sh",
      args: ["-c", "yes 'abcdefghijklmnopqrstuvwxyz 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789'"] });
    window.echo = open({ title: "echo", program: "/bin/cat" });
    for (let i = 0; i < 1000 && (flood.pty === null || echo.pty === null); i++) await new Promise((r) => setTimeout(r, 20));
    return 1;`);
  await s.script("flood.host.activate(flood)");
  await s.waitFor(() => s.script("return flood.received > 1e6"), { timeout: 60000 });

  // typing in the other terminal: its tab comes forward and shows the echo on screen
  await s.script("echo.host.activate(echo); echo.takeFocus()");
  await s.type(await s.find(".xterm-helper-textarea:focus"), "typed-during-flood");
  await s.waitFor(() => s.script(
    "return echo.content.querySelector('.xterm-rows')?.textContent.includes('typed-during-flood')"), { timeout: 60000 });
  assert.equal(await s.script("return flood.received > 1e6 && !flood.header.classList.contains('ended')"), true);

  // back to the flood tab: it draws too, and the page keeps its frames coming
  await s.script("flood.host.activate(flood)");
  await s.waitFor(() => s.script("return /abcdefghij/.test(flood.content.querySelector('.xterm-rows')?.textContent ?? '')"),
    { timeout: 60000 });
  await s.waitFor(() => s.script("return flood.received >= 100e6"), { timeout: 300000, interval: 500 });
  assert.equal(await s.asyncScript(
    "return await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))"), true);
  await s.script("echo.host.activate(echo); echo.takeFocus()");
  await s.type(await s.find(".xterm-helper-textarea:focus"), "-again");
  await s.waitFor(() => s.script("return TT.text(echo).includes('typed-during-flood-again')"), { timeout: 60000 });
  assert.equal(await s.script("return flood.header.classList.contains('ended')"), false);
  await s.script("velmorTest.invoke('pty_kill', { id: flood.pty })");
  await s.waitFor(() => s.script("return flood.header.classList.contains('ended')"), { timeout: 120000 });
});

// Output reaches every listener the same whichever way the bridge carried it
// (raw bytes through the page-process extension, or base64 in the batch's
// text): every byte in order, then the exit; two terminals printing at once
// each get their own.
for (const [mode, env, raw] of [
  ["through the page-process extension", {}, true],
  ["without the extension", { VELMOR_TICKETS_ONLY: "1" }, false],
]) {
  test(`terminal output ${mode}: every byte, in order, before the exit`, async (t) => {
    const s = await Session.start({ env });
    t.after(() => s.stop());
    // every byte value, then 3 MB of counted lines; a raw terminal passes them unchanged
    const lines = (tag) => Array.from({ length: 400000 }, (_, i) => `${tag}${i + 1}\n`).join("");
    const wants = ["", "b"].map((tag) =>
      Buffer.concat([Buffer.from(Array.from({ length: 256 }, (_, i) => (tag ? 255 - i : i))), Buffer.from(lines(tag))]));
    const files = wants.map((want, i) => {
      const file = join(s.home, `out${i}.bin`);
      writeFileSync(file, want);
      return file;
    });
    const all = await s.asyncScript(`
      const runs = [];
      const byId = new Map();
      await velmorTest.listen("pty-data", (e) => {
        const r = byId.get(e.payload.id);
        if (!r) return;
        r.got.push(e.payload.data);
        if (e.payload.bytes instanceof Uint8Array) r.raw++;
        if (r.exited !== null) r.late++;
      });
      await velmorTest.listen("pty-exit", (e) => { const r = byId.get(e.payload); if (r) r.exited = r.got.length; });
      for (const file of arguments[0]) {
        const r = { got: [], exited: null, late: 0, raw: 0 };
        const id = await velmorTest.invoke("pty_spawn", { cols: 80, rows: 24, cwd: null, program: "/bin/sh",
          args: ["-c", "stty raw -echo; sleep 0.5; cat " + file] });
        byId.set(id, r);
        runs.push(r);
      }
      for (let i = 0; i < 600 && runs.some((r) => r.exited === null); i++) await new Promise((r) => setTimeout(r, 50));
      const out = [];
      for (const { got, exited, late, raw } of runs) {
        const bin = got.map((d) => atob(d)).join("");
        const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
        const d = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
        out.push({ exited: exited !== null, late, n: bytes.length, events: got.length, raw: raw === got.length,
          sha: [...d].map((x) => x.toString(16).padStart(2, "0")).join("") });
      }
      return out;`, files);
    for (const [i, r] of all.entries()) {
      assert.equal(r.exited, true, `terminal ${i}`);
      assert.equal(r.late, 0, `terminal ${i}`);
      assert.equal(r.n, wants[i].length, `terminal ${i}`);
      assert.equal(r.sha, createHash("sha256").update(wants[i]).digest("hex"), `terminal ${i}`);
      assert.ok(r.events > wants[i].length / 16384, `terminal ${i}`);
      assert.equal(r.raw, raw, `terminal ${i}`);
    }
  });
}

// The argument lists of the running processes whose program is `name`.
function running(name) {
  const out = [];
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    let args;
    try {
      args = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").slice(0, -1);
    } catch {
      continue;
    }
    if (args[0] === name) out.push(args.slice(1));
  }
  return out;
}

test("a remote folder's menu opens the integrated and the system SSH terminal there", async (t) => {
  const USER = "velmore2e";
  const srv = startSshd(t, USER, "E2e-Pass-31");
  const served = join(srv.dir, "served");
  mkdirSync(join(served, "it's here"), { recursive: true });
  const s = await Session.start({ env: { SHELL: "/bin/sh", PS1: "$ " } });
  t.after(() => s.stop());
  await s.script(HELPERS);
  writeSftpClient(s.home, { id: "srv", name: "Atelier", port: srv.port, user: USER, path: served, key: srv.key });
  const client = JSON.parse(readFileSync(join(s.home, ".config", "ch.tolvrik.velmor", "clients.json"), "utf8"))[0];
  const connected = await s.invoke("sftp_connect", { clientId: "srv", password: null });
  assert.ok(connected.ok, JSON.stringify(connected));
  await s.asyncScript(`const [client, conn, root] = arguments;
    const backend = velmorUi.remoteBackend("sftp", conn, client.name, "SFTP");
    await velmorUi.workspaces.picked(client, { conn, root, backend });
    velmorUi.workspaces.showPanel("distant"); return 1;`, client, connected.ok.conn, served);
  const folder = join(served, "it's here");
  const row = `#remote-tree-host .row[data-path="${folder.replaceAll('"', '\\"')}"]`;
  await s.waitFor(() => s.script("return !!document.querySelector(arguments[0]);", row), { timeout: 15000 });
  await s.closeTabs();

  const T = (k, ...a) => s.script("return velmorUi.translate(...arguments);", k, ...a);
  const integrated = await T("Ouvrir un terminal SSH ici");
  const system = await T("Ouvrir un terminal SSH ici (ssh du système)");
  const menuFor = async () => {
    const r = await s.script(`const b = document.querySelector(arguments[0]).getBoundingClientRect();
      return [Math.round(b.left + Math.min(60, b.width / 2)), Math.round(b.top + b.height / 2)];`, row);
    await s.cmd("POST", "/actions", { actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [
      { type: "pointerMove", origin: "viewport", x: r[0], y: r[1] }, { type: "pointerDown", button: 2 }, { type: "pointerUp", button: 2 }] }] });
    await s.cmd("DELETE", "/actions");
    await s.waitFor(() => s.script(`return !document.getElementById("ctx").classList.contains("hidden");`));
    return s.script(`return [...document.querySelectorAll("#ctx > button")].map((b) => b.textContent);`);
  };
  const pick = async (label) => {
    await s.click(await s.elementBy(`return [...document.querySelectorAll("#ctx > button")].find((b) => b.textContent === arguments[0]);`, label));
  };

  const labels = await menuFor();
  assert.deepEqual(labels.filter((l) => l === integrated || l === system), [integrated, system]);

  // the integrated one: a shell on the connection, in that folder
  await pick(integrated);
  await s.waitFor(() => s.script("return TT.tabs().length === 1 && TT.last().pty !== null"), { timeout: 15000 });
  assert.equal(await s.script("return TT.last().labelEl.textContent"), "ssh · Atelier");
  assert.deepEqual(await s.script("return TT.last().spec.ssh"), { conn: connected.ok.conn, dir: folder });

  // the system one: OpenSSH's client in a local terminal, asked to start in that folder
  await menuFor();
  await pick(system);
  await s.waitFor(() => s.script("return TT.tabs().length === 2 && TT.last().pty !== null"), { timeout: 15000 });
  assert.equal(await s.script("return TT.last().labelEl.textContent"), "ssh · Atelier");
  const want = ["-t", "-p", String(srv.port), `${USER}@127.0.0.1`, `cd '${folder.replaceAll("'", "'\\''")}' 2>/dev/null; exec "$SHELL" -l`];
  await s.waitFor(() => running("ssh").some((a) => JSON.stringify(a) === JSON.stringify(want)), { timeout: 15000 });
  await s.screenshot("terminal-system-ssh");
});

// The bridge lends its arrays again once a tab has let them go: two tabs
// printing at once under flow control, every byte reaches each emulator as it
// was sent (a checksum of each write as the emulator parses it).
test("two tabs printing at once: each emulator parses every byte as sent", async (t) => {
  const s = await Session.start({ env: { SHELL: "/bin/sh" } });
  t.after(() => s.stop());
  await s.closeTabs();
  const step = (h, bytes) => {
    for (let i = 0; i < bytes.length; i++) h = Math.imul(h ^ bytes[i], 16777619) >>> 0;
    return h;
  };
  const wants = ["a", "b"].map((tag) =>
    Buffer.from(Array.from({ length: 400000 }, (_, i) => `${tag}${i}:${"x".repeat(i % 50)}\r\n`).join("")));
  const files = wants.map((want, i) => {
    const file = join(s.home, `flood${i}.txt`);
    writeFileSync(file, want);
    return file;
  });
  await s.cmd("POST", "/timeouts", { script: 300000 });
  const got = await s.asyncScript(`
    const step = ${step.toString()};
    const sizes = arguments[1];
    const tabs = arguments[0].map((file) => {
      const tab = new velmorUi.TerminalTab({ cwd: null, remote: false, title: "f", program: "/bin/sh",
        args: ["-c", "stty raw -echo; sleep 1; cat " + file + "; sleep 600"] });
      velmorUi.layout.add(tab);
      return tab;
    });
    const seen = [];
    for (const tab of tabs) {
      while (!tab.term) await new Promise((r) => setTimeout(r, 5));
      const h = { sum: 2166136261, n: 0 };
      seen.push(h);
      const write = tab.term.write.bind(tab.term);
      tab.term.write = (data, cb) => write(data, () => {
        h.sum = step(h.sum, data);
        h.n += data.length;
        cb?.();
      });
    }
    for (let i = 0; i < 2400 && seen.some((h, k) => h.n < sizes[k]); i++) await new Promise((r) => setTimeout(r, 50));
    for (const tab of tabs) tab.dispose();
    return seen;`, files, wants.map((w) => w.length));
  for (const [i, want] of wants.entries()) {
    assert.equal(got[i].n, want.length, `tab ${i}`);
    assert.equal(got[i].sum, step(2166136261, want), `tab ${i}`);
  }
});
