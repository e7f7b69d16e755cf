// Terminals under floods, local and over SSH: an interrupt answers at once
// because little output is ever in flight, the line discipline is UTF-8
// aware, a paste of any size arrives whole; wide characters take two cells.
import test from "node:test";
import assert from "node:assert/strict";
import { Session } from "./webdriver.mjs";
import { startSshd, writeSftpClient } from "./sshd.mjs";

const ENTER = "\uE007";
const CTRL = "\uE009";
const USER = "velmorflood";

const HELPERS = `
  window.TF = {
    text(tab) {
      const b = tab.term?.buffer.active;
      const lines = [];
      for (let i = 0; b && i < b.length; i++) lines.push(b.getLine(i).translateToString(true));
      return lines.join("\\n");
    },
    // output the tab holds not yet parsed by the emulator, at its largest
    watch(tab) {
      tab.maxUnparsed = 0;
      const feed = tab.feed.bind(tab);
      tab.feed = (b, release) => {
        feed(b, release);
        tab.maxUnparsed = Math.max(tab.maxUnparsed, tab.queue.size + tab.inEmulator);
      };
    },
  };
  return 1;`;

// Opens a terminal tab of the kind at its shell prompt, focused; answers the
// page's name for it.
async function openShell(s, kind, conn) {
  await s.asyncScript(`
    const spec = ${kind === "ssh"} ? { ssh: { conn: ${conn}, dir: null }, remote: true } : { cwd: null, remote: false };
    const tab = new velmorUi.TerminalTab({ title: "flood", ...spec });
    velmorUi.layout.add(tab);
    window.tab = tab;
    TF.watch(tab);
    for (let i = 0; i < 1500 && tab.pty === null; i++) await new Promise((r) => setTimeout(r, 20));
    tab.host.activate(tab);
    tab.takeFocus();
    return 1;`);
  const input = await s.find(".xterm-helper-textarea:focus");
  // the shell answers: it reads what is typed
  await s.type(input, `echo "rea""dy-$((3*4))"${ENTER}`);
  await s.waitFor(() => s.script("return TF.text(tab).includes('ready-12')"), { timeout: 30000 });
  return input;
}

async function start(t, kind) {
  const s = await Session.start({ env: { SHELL: "/bin/sh", PS1: "$ ", LANG: "C.UTF-8" } });
  t.after(() => s.stop());
  await s.script(HELPERS);
  await s.closeTabs();
  let conn = null;
  if (kind === "ssh") {
    const server = startSshd(t, USER, "Flood-Pass-7");
    writeSftpClient(s.home, { id: "c1", name: "flood", port: server.port, user: USER, path: server.dir, key: server.key });
    const c = await s.invoke("sftp_connect", { clientId: "c1", password: null });
    assert.ok(c.ok, JSON.stringify(c.err));
    conn = c.ok.conn;
  }
  const input = await openShell(s, kind, conn);
  return { s, input };
}

for (const kind of ["local", "ssh"]) {
  test(`${kind} terminal: Ctrl+C during a flood gives the prompt back at once`, async (t) => {
    const { s, input } = await start(t, kind);
    await s.type(input, `yes 'flood flood flood flood flood flood flood flood'${ENTER}`);
    await s.waitFor(() => s.script("return tab.received > 20e6"), { timeout: 120000, interval: 200 });
    await s.type(input, `${CTRL}c${CTRL}`);
    const at = await s.script("return tab.received");
    await s.type(input, `echo "do""ne-$((6*7))"${ENTER}`);
    // generous: before, the tab drained seconds of output first
    await s.waitFor(() => s.script("return TF.text(tab).includes('done-42')"), { timeout: 8000, interval: 50 });
    // what was in flight when the interrupt came: a window, not a flood
    const after = (await s.script("return tab.received")) - at;
    assert.ok(after < 12 << 20, `${after} bytes after the interrupt`);
    const held = await s.script("return tab.maxUnparsed");
    assert.ok(held < 6 << 20, `the tab held ${held} bytes unparsed`);
  });

  test(`${kind} terminal: the line discipline is UTF-8 aware, a 20 MiB paste arrives whole`, async (t) => {
    const { s, input } = await start(t, kind);
    await s.type(input, `stty -a | tr ' ' '\\n' | grep -x -e iutf8 -e -iutf8${ENTER}`);
    await s.waitFor(() => s.script("return /^-?iutf8$/m.test(TF.text(tab))"), { timeout: 20000 });
    assert.match(await s.script("return TF.text(tab)"), /^iutf8$/m);
    // é then Backspace: a whole character taken back
    await s.type(input, `echo "RE""ADY"; od -An -tx1${ENTER}`);
    await s.waitFor(() => s.script("return TF.text(tab).includes('READY')"), { timeout: 20000 });
    await s.type(input, `aé\uE003b${ENTER}${CTRL}d${CTRL}`);
    await s.waitFor(() => s.script("return /61 62 0a/.test(TF.text(tab))"), { timeout: 20000 });

    await s.type(input, `stty -echo; cat > pasted.txt${ENTER}`);
    // lines as a log would have them (each fits the line discipline's line),
    // made in the page and pasted through its paste path: it asks first
    const sum = await s.asyncScript(`
      let x = 12345;
      const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      const line = () => { let l = ""; for (let i = 0; i < 76; i++) { x = (x * 1103515245 + 12345) >>> 0; l += alphabet[x >>> 26]; } return l; };
      const lines = [];
      for (let n = 0; n < (20 << 20) / 77; n++) lines.push(line());
      const body = lines.join("\\n") + "\\n";
      const dt = new DataTransfer();
      dt.setData("text/plain", body);
      document.activeElement.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
      const d = new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(body)));
      return [...d].map((v) => v.toString(16).padStart(2, "0")).join("");`);
    await s.waitFor(() => s.script("return !!document.querySelector('.overlay .dialog button.primary')"));
    assert.match(await s.script("return document.querySelector('.overlay .dialog p').textContent"), /20\.0/);
    await s.click(await s.find(".overlay .dialog button.primary"));
    await s.script("tab.takeFocus()");
    // Ctrl+D and the check go after the paste, in order
    await s.type(await s.find(".xterm-helper-textarea:focus"), `${CTRL}d${CTRL}stty echo; sha256sum pasted.txt${ENTER}`);
    await s.waitFor(() => s.script(`return TF.text(tab).includes(${JSON.stringify(`${sum}  pasted.txt`)})`),
      { timeout: 120000, interval: 250 });
  });
}

test("wide characters take two cells, as the shell counts them", async (t) => {
  const s = await Session.start({ env: { SHELL: "/bin/sh" } });
  t.after(() => s.stop());
  await s.closeTabs();
  const cells = await s.asyncScript(`
    const tab = new velmorUi.TerminalTab({ cwd: null, remote: false, title: "w", program: "/bin/cat" });
    velmorUi.layout.add(tab);
    for (let i = 0; i < 1500 && tab.pty === null; i++) await new Promise((r) => setTimeout(r, 20));
    await new Promise((r) => tab.term.write("\\x1b[2J\\x1b[H😀a\\r\\n漢字b\\r\\néc", r));
    const b = tab.term.buffer.active;
    const row = (y) => { const l = b.getLine(b.viewportY + y); return [0, 1, 2, 3, 4].map((x) => [l.getCell(x).getChars(), l.getCell(x).getWidth()]); };
    return { rows: [row(0), row(1), row(2)], x: b.cursorX };`);
  assert.deepEqual(cells.rows[0].slice(0, 3), [["😀", 2], ["", 0], ["a", 1]]);
  assert.deepEqual(cells.rows[1], [["漢", 2], ["", 0], ["字", 2], ["", 0], ["b", 1]]);
  assert.deepEqual(cells.rows[2].slice(0, 2), [["é", 1], ["c", 1]]);
  assert.equal(cells.x, 2);
});
