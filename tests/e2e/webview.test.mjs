// The window is an application, not a browser: no WebKit menu on a right
// click (its "Reload" would drop every tab, "Inspect Element" open the
// inspector), and no reload from the keyboard.
import test from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { Session, XWIN } from "./webdriver.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const popups = () => Number(execFileSync(XWIN, ["popups"], { encoding: "utf8" }).trim());

test("no browser menu and no keyboard reload", async (t) => {
  const s = await Session.start();
  t.after(() => s.stop());
  await s.script("window.__sameDocument = true; return 1");
  assert.equal(popups(), 0);
  // The status bar, the sidebar and an empty tab group: none has a menu of its own.
  for (const [x, y] of [[700, 890], [150, 400], [900, 300]]) {
    assert.equal(spawnSync(XWIN, ["rclick", "Velmor", String(x), String(y)]).status, 0);
    await sleep(500);
    assert.equal(popups(), 0, `a menu popped up at ${x},${y}`);
  }
  for (const keys of ["F5", "ctrl+r", "ctrl+shift+r", "ctrl+F5"]) {
    assert.equal(spawnSync(XWIN, ["key", "Velmor", keys]).status, 0);
    await sleep(700);
    assert.equal(await s.script("return window.__sameDocument === true"), true, `${keys} reloaded the page`);
  }
});

test("under VELMOR_DEBUG the page's console, errors and rejections reach standard error", async (t) => {
  const s = await Session.start({ env: { VELMOR_DEBUG: "1" } });
  t.after(() => s.stop());
  await s.script(`
    console.warn("probe", { a: [1] });
    setTimeout(() => { throw "thrown probe"; });
    Promise.reject("rejected probe");
    return 1`);
  const lines = ['console warn: probe {"a":[1]}', "console uncaught: thrown probe", "console unhandled: rejected probe"];
  for (let i = 0; i < 100 && !lines.every((l) => s.log.includes(l)); i++) await sleep(100);
  for (const l of lines) assert.ok(s.log.includes(l), `${l} missing from:\n${s.log}`);
});
