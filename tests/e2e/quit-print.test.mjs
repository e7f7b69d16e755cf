// Quitting goes through the interface; a page that cannot answer closes at
// once, one that does not answer leaves the choice to the user; the print
// window is one at a time and prints its job.
import test from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { existsSync, statSync } from "node:fs";
import { join } from "node:path";
import { Session, XWIN, inPrintWindow, pdfText } from "./webdriver.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const windows = () => execFileSync(XWIN, ["list"], { encoding: "utf8" }).split("\n").filter(Boolean)
  .map((l) => l.split("\t")[1]);
const closeWindow = (title) => spawnSync(XWIN, ["close", title]).status;

async function countQuitter(s) {
  return s.script("return window.__quitterSeen || 0");
}

test("closing the main window asks the interface; app_quit exits 0", async (t) => {
  const s = await Session.start({ wrap: true });
  t.after(() => s.stop());
  // The interface's own handler asks about unsaved work (an unsaved tab keeps
  // its question open); here we count what reaches the page.
  await s.asyncScript(`window.__quitterSeen = 0;
    await velmorTest.listen("quitter", () => { window.__quitterSeen++; });
    class Unsaved extends velmorUi.Tab { dirty() { return true; } save() { return Promise.resolve(false); } }
    velmorUi.layout.add(new Unsaved());`);
  assert.equal(closeWindow("Velmor"), 0);
  await s.waitFor(async () => (await countQuitter(s)) === 1);
  assert.ok(windows().includes("Velmor"), "the window stays");
  assert.equal(closeWindow("Velmor"), 0);
  await s.waitFor(async () => (await countQuitter(s)) === 2);
  await sleep(300);
  assert.equal(await countQuitter(s), 2, "one quitter per close request");
  assert.equal(s.exitStatus(), null);

  await s.asyncScript(`velmorTest.invoke("app_quit").catch(() => {}); return 1;`).catch(() => {});
  await s.waitFor(() => s.exitStatus() !== null, { timeout: 15000 });
  assert.equal(s.exitStatus(), 0);
});

// Asked in the menu's language, German here.
const BUSY = "Die Oberfläche reagiert nicht";
const xkey = (title, keys) => spawnSync(XWIN, ["key", title, keys]).status;

test("without a quitter listener, closing closes at once", async (t) => {
  const s = await Session.start({ wrap: true });
  t.after(() => s.stop());
  assert.equal(closeWindow("Velmor"), 0);
  await s.waitFor(() => s.exitStatus() !== null, { timeout: 10000 });
  assert.equal(s.exitStatus(), 0);
});

test("with the page hung, closing asks natively: wait keeps everything, quit anyway exits", async (t) => {
  const s = await Session.start({ wrap: true });
  t.after(() => s.stop());
  await s.asyncScript(`await velmorTest.listen("quitter", () => {}); return 1;`);
  assert.deepEqual(await s.invoke("set_language", { lang: "de" }), { ok: null });
  // From here on the page answers nothing, WebDriver included (the timer lets
  // this script's own answer go first); the close comes once it hangs, not
  // while the timer still waits to run.
  await s.script(`setTimeout(() => { for (;;) {} }, 200); return 1;`);
  await s.waitFor(() => s.unanswered(2000), { timeout: 30000 });
  assert.equal(closeWindow("Velmor"), 0);
  await s.waitFor(() => windows().includes(BUSY), { timeout: 10000 });
  assert.equal(s.exitStatus(), null, "nothing closed while the user decides");
  assert.ok(windows().includes("Velmor"));

  // "Warten": the question goes, the program stays.
  assert.equal(xkey(BUSY, "alt+w"), 0);
  await s.waitFor(() => !windows().includes(BUSY), { timeout: 5000 });
  await sleep(1000);
  assert.equal(s.exitStatus(), null);
  assert.ok(windows().includes("Velmor"));

  // Asked again, "Trotzdem beenden" ends the program normally.
  assert.equal(closeWindow("Velmor"), 0);
  await s.waitFor(() => windows().includes(BUSY), { timeout: 10000 });
  assert.equal(xkey(BUSY, "alt+t"), 0);
  await s.waitFor(() => s.exitStatus() !== null, { timeout: 15000 });
  assert.equal(s.exitStatus(), 0);
});

test("with the web process killed, closing still closes", async (t) => {
  const s = await Session.start({ wrap: true });
  t.after(() => s.stop());
  await s.asyncScript(`await velmorTest.listen("quitter", () => {}); return 1;`);
  const pid = s.pid();
  const web = execFileSync("pgrep", ["-P", String(pid), "-f", "WebKitWebProcess"], { encoding: "utf8" })
    .split("\n").filter(Boolean);
  assert.ok(web.length >= 1, "a web process to kill");
  for (const w of web) process.kill(Number(w), "SIGKILL");
  await sleep(500);
  assert.equal(closeWindow("Velmor"), 0);
  await s.waitFor(() => s.exitStatus() !== null, { timeout: 15000 });
  assert.equal(s.exitStatus(), 0);
});

test("print window: one at a time, sanitised, prints to PDF", async (t) => {
  const pdf = join("/tmp", `velmor-print-${process.pid}.pdf`);
  const s = await Session.start({ env: { VELMOR_PRINT_TO_FILE: pdf } });
  t.after(() => s.stop());
  assert.deepEqual(await s.invoke("print_take"), { ok: null });
  assert.deepEqual(await s.invoke("opened_take"), { ok: [] });
  assert.deepEqual(await s.invoke("choose_open", { defaultDir: "/tmp" }), { err: "non pris en charge" });
  assert.deepEqual(await s.invoke("choose_open"), { err: "non pris en charge" });

  assert.deepEqual(await s.invoke("print_open", { title: "Premier", html: "<p>un</p>" }), { ok: null });
  await s.waitFor(() => windows().includes("Premier"));
  // A leading style sheet is how printed code keeps its line numbers and colours.
  const html = `<style>.ln { color: rgb(1, 2, 3); }</style><h1>Rapport trimestriel</h1><p>Ligne visible</p>` +
    `<span class="ln">42</span><img src=x onerror="document.title='pwned'"><script>document.title='pwned'</script>`;
  assert.deepEqual(await s.invoke("print_open", { title: "Second", html }), { ok: null });
  await s.waitFor(() => windows().includes("Second"));
  await sleep(300);
  assert.ok(!windows().includes("Premier"), `one print window: ${windows()}`);
  assert.equal(windows().filter((w) => w === "Second").length, 1);
  // print_take answers the same job every time
  assert.deepEqual(await s.invoke("print_take"), { ok: ["Second", html] });
  assert.deepEqual(await s.invoke("print_take"), { ok: ["Second", html] });

  // The print page may call only its two commands; here the main window calls
  // print_now for the print window through the test hook's PDF output.
  const printed = await inPrintWindow(s, async () => {
    assert.equal(await s.title(), "Second");
    assert.equal(await s.script("return document.querySelectorAll('#doc script, #doc [onerror]').length"), 0);
    const refused = await s.asyncScript(`
      return await window.webkit.messageHandlers.velmor.postMessage(
        JSON.stringify({ kind: "invoke", token: "", cmd: "home_dir" }));`);
    assert.deepEqual(JSON.parse(refused), { err: "Appel refusé" });
    assert.equal(await s.script("return getComputedStyle(document.querySelector('#doc .ln')).color"), "rgb(1, 2, 3)");
    // The answer comes once printing has ended: the file is there.
    assert.deepEqual(await s.invoke("print_now"), { ok: null });
    assert.ok(existsSync(pdf) && statSync(pdf).size > 0);
  });
  assert.ok(printed, "the print window is reachable");
  const text = await s.waitFor(() => pdfText(pdf), { timeout: 30000 });
  assert.match(text, /Rapport trimestriel/);
  assert.match(text, /Ligne visible/);
  assert.doesNotMatch(text, /pwned/);
});

test("print_now answers the webview's error when printing fails", async (t) => {
  const s = await Session.start({ env: { VELMOR_PRINT_TO_FILE: `/nonexistent-${process.pid}/out.pdf` } });
  t.after(() => s.stop());
  assert.deepEqual(await s.invoke("print_open", { title: "Échec", html: "<p>x</p>" }), { ok: null });
  await s.waitFor(() => windows().includes("Échec"));
  const handles = await s.cmd("GET", "/window/handles");
  let answered;
  for (const h of handles) {
    await s.cmd("POST", "/window", { handle: h });
    if ((await s.cmd("GET", "/url")) !== "velmor://app/print.html") continue;
    await s.waitReady(null);
    answered = await s.invoke("print_now");
  }
  assert.ok(answered, "the print window is reachable");
  assert.equal(typeof answered.err, "string", JSON.stringify(answered));
  assert.ok(answered.err.length > 0);
});
