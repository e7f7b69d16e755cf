// The Assistants dialog in the real page: the list it edits reaches
// agents.json, a command the login shell does not know is marked and stays
// out of the menus, a refused save keeps the dialog open, and an installed
// assistant starts from the "+" menu in a terminal tab.
import test from "node:test";
import assert from "node:assert/strict";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Session } from "./webdriver.mjs";

const HELPERS = `
  window.AT = {
    rows: () => [...document.querySelectorAll(".dialog .agent-list .agent-row")],
    terms: () => velmorUi.layout.tabs().filter((t) => t instanceof velmorUi.TerminalTab),
    text(tab) {
      const b = tab.term?.buffer.active;
      const lines = [];
      for (let i = 0; b && i < b.length; i++) lines.push(b.getLine(i).translateToString(true));
      return lines.join("\\n");
    },
  };
  return 1;`;

test("the dialog edits the list, the menus offer only what is installed", async (t) => {
  // A login shell whose PATH holds one stand-in assistant.
  const home = mkdtempSync(join(tmpdir(), "velmor-e2e-"));
  const bin = join(home, "bin");
  mkdirSync(bin);
  writeFileSync(join(bin, "fakeai"), "#!/bin/sh\necho \"fakeai-ran-in-$(pwd)\"\n");
  chmodSync(join(bin, "fakeai"), 0o755);
  writeFileSync(join(home, ".profile"), `PATH='${bin}':"$PATH"; export PATH\n`);
  const s = await Session.start({ env: { SHELL: "/bin/sh" }, home });
  t.after(async () => {
    await s.stop();
    rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  });
  await s.script(HELPERS);
  await s.closeTabs();

  const openMenu = async () => {
    await s.click(await s.find(".group .plus"));
    await s.waitFor(() => s.script("return !document.getElementById('term-menu').classList.contains('hidden')"));
  };
  // neither default assistant is installed here
  await openMenu();
  assert.equal(await s.script("return document.querySelectorAll('#term-agents-local > *, #term-agents-remote > *').length"), 0);
  await s.click(await s.find('#term-menu button[data-term="agents"]'));
  await s.waitFor(() => s.script("return AT.rows().length === 2"));
  assert.deepEqual(await s.script("return AT.rows().map((r) => r.querySelector('input.mono').classList.contains('missing'))"),
    [true, true]);
  assert.equal(await s.script("return AT.rows()[0].querySelector('button').disabled"), true);

  // add one, local only, and move it to the second place
  await s.click(await s.find(".dialog .dialog-actions button.left"));
  await s.waitFor(() => s.script("return AT.rows().length === 3 && document.activeElement === AT.rows()[2].querySelector('input')"));
  const inputs = await s.findAll(".dialog .agent-row:last-child input");
  await s.type(inputs[0], "Faux");
  await s.type(inputs[1], "  fakeai ");
  await s.script(`const sel = AT.rows()[2].querySelector("select"); sel.value = ""; sel.dispatchEvent(new Event("change"));`);
  await s.script("AT.rows()[2].querySelector('button').click()");
  assert.deepEqual(await s.script("return AT.rows().map((r) => r.querySelector('input').value)"), ["Claude Code", "Faux", "OpenCode"]);
  await s.click(await s.find(".dialog .dialog-actions button.primary"));
  await s.waitFor(() => s.script("return !document.querySelector('.overlay')"));

  const file = join(home, ".config", "ch.tolvrik.velmor", "agents.json");
  const saved = JSON.parse(readFileSync(file, "utf8"));
  assert.deepEqual(saved.map((a) => [a.name, a.command, a.branchement]),
    [["Claude Code", "claude", "claude"], ["Faux", "fakeai", ""], ["OpenCode", "opencode", "opencode"]]);
  assert.match(saved[1].id, /^agent:\d+:1$/);
  assert.equal(statSync(file).mode & 0o777, 0o600);

  // a local-only assistant: under "Local", never under the client's entries
  await openMenu();
  const local = await s.script("return [...document.querySelectorAll('#term-agents-local button')].map((b) => [b.dataset.term, b.textContent])");
  const label = await s.script("return velmorUi.translate('{} dans le dossier local', 'Faux')");
  assert.deepEqual(local, [[`agent-local:${saved[1].id}`, label]]);
  assert.equal(await s.script("return document.querySelectorAll('#term-agents-remote button').length"), 0);
  await s.click(await s.find("#term-agents-local button"));
  await s.waitFor(() => s.script("return AT.terms().length === 1"));
  assert.match(await s.script("return AT.terms()[0].labelEl.textContent"), /^fakeai · velmor-e2e-/);
  await s.waitFor(() => s.script("return AT.text(AT.terms()[0]).includes('fakeai-ran-in-/')"));
  await s.screenshot("assistants-local");

  // a refused save: the message in the dialog, which stays open; Escape leaves it
  await openMenu();
  await s.click(await s.find('#term-menu button[data-term="agents"]'));
  await s.waitFor(() => s.script("return AT.rows().length === 3"));
  await s.script(`const i = AT.rows()[1].querySelector("input"); i.value = "  "; i.dispatchEvent(new Event("input"));`);
  await s.click(await s.find(".dialog .dialog-actions button.primary"));
  await s.waitFor(() => s.script("return !document.querySelector('.dialog .form-error').classList.contains('hidden')"));
  assert.equal(await s.script("return document.querySelector('.dialog .form-error').textContent"),
    "Chaque assistant a besoin d'un nom et d'une commande.");
  await s.keys("\uE00C");
  await s.waitFor(() => s.script("return !document.querySelector('.overlay')"));
  assert.deepEqual(JSON.parse(readFileSync(file, "utf8")), saved);
});
