// The clients panel on the real program: a client created in the dialog,
// connected to a private sshd through the password prompt (a wrong password
// first), its remote tree, disconnecting, the stored password reused; sites
// imported from a FileZilla file found on the machine; the list exported,
// emptied through the row menu and imported again; a passphrase-protected key
// imported to the store, chosen in the dialog and used to connect. The native
// file choosers are left out (the commands they lead to are called from the
// page). The program talks to a private gnome-keyring.
import test from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { appendFileSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { Session } from "./webdriver.mjs";

const FIXTURES = join(dirname(fileURLToPath(import.meta.url)), "..", "fixtures");
const USER = "velcli";
const PASS = "Cli-E2e-Pass-8";
const PHRASE = "phrase-e2e-9";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A private D-Bus session with an unlocked gnome-keyring.
async function startKeyring(dir) {
  mkdirSync(join(dir, "run"), { recursive: true, mode: 0o700 });
  mkdirSync(join(dir, "data"), { recursive: true });
  const bus = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1", `--address=unix:path=${dir}/bus`],
    { stdio: ["ignore", "pipe", "ignore"] });
  const address = await new Promise((resolve, reject) => {
    let out = "";
    bus.stdout.on("data", (d) => {
      out += d;
      if (out.includes("\n")) resolve(out.split("\n")[0].trim());
    });
    bus.on("exit", () => reject(new Error("dbus-daemon ended")));
  });
  // Without a display the keyring cannot show a prompt and wait on it.
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: address, XDG_RUNTIME_DIR: join(dir, "run"),
    XDG_DATA_HOME: join(dir, "data") };
  delete env.DISPLAY;
  const keyring = spawn("gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"],
    { env, stdio: ["pipe", "ignore", "ignore"] });
  keyring.stdin.end("e2e-keyring-pw");
  const tool = (args, input) => spawnSync("secret-tool", args, { env, input, encoding: "utf8", timeout: 5000 });
  const lookup = (account) => tool(["lookup", "service", "velmor", "username", account]);
  // Ready once an item can be stored in the unlocked collection and read back.
  for (let i = 0; i < 100; i++) {
    await sleep(100);
    tool(["store", "--label=probe", "service", "probe", "username", "probe"], "ok");
    if (tool(["lookup", "service", "probe", "username", "probe"]).stdout === "ok") break;
  }
  return { address, lookup, stop: () => { keyring.kill(); bus.kill(); } };
}

test("clients panel: create, connect with a password, key import, import and export", async (t) => {
  const serverDir = mkdtempSync(join(tmpdir(), "velmor-e2e-sshd-"));
  const started = spawnSync(join(FIXTURES, "sshd.sh"), [serverDir, "0", USER, PASS], { encoding: "utf8" });
  assert.equal(started.status, 0, started.stderr);
  const port = Number(/ready (\d+)/.exec(started.stdout)[1]);
  t.after(() => {
    spawnSync("bash", ["-c", `kill "$(cat '${serverDir}/listener.pid')" 2>/dev/null`]);
    rmSync(serverDir, { recursive: true, force: true });
  });
  const served = join(serverDir, "served");
  mkdirSync(join(served, "docs"), { recursive: true });
  writeFileSync(join(served, "notes.txt"), "bonjour\n");
  spawnSync("chown", ["-R", USER, served]);

  const keyringDir = mkdtempSync(join(tmpdir(), "velmor-e2e-keyring-"));
  const keyring = await startKeyring(keyringDir);
  t.after(() => {
    keyring.stop();
    rmSync(keyringDir, { recursive: true, force: true });
  });

  const s = await Session.start({ env: { DBUS_SESSION_BUS_ADDRESS: keyring.address, SSH_AUTH_SOCK: "" } });
  t.after(() => s.stop());
  const tr = (text, ...args) => s.script("return velmorUi.translate(...arguments)", text, ...args);
  const status = () => s.script(`return document.getElementById("st-msg").textContent`);
  const waitStatus = async (text) => {
    const want = await tr(...text);
    await s.waitFor(async () => (await status()) === want);
  };
  // The status says connected before the workspace shows the remote tree.
  const remoteTreeShown = () =>
    s.waitFor(() => s.script(`return !document.getElementById("remote-tree-view").classList.contains("hidden")`));
  // The input of a dialog field, found by its label.
  const field = (label) => s.elementBy(`const l = [...document.querySelectorAll(".overlay .form-field > label")]
    .find((x) => x.textContent === arguments[0]); return l ? document.getElementById(l.htmlFor) : null;`, label);
  const fieldId = async (label) => s.script(`const l = [...document.querySelectorAll(".overlay .form-field > label")]
    .find((x) => x.textContent === arguments[0]); return l ? l.htmlFor : null;`, await tr(label));
  const choose = (id, value) => s.script(`const p = document.getElementById(arguments[0]); p.value = arguments[1];
    p.dispatchEvent(new Event("change")); return 1;`, id, value);
  const fill = async (label, value) => {
    const input = await field(await tr(label));
    assert.ok(input, label);
    await s.cmd("POST", `/element/${input}/clear`, {});
    if (value) await s.type(input, value);
  };
  const rows = () => s.script(`return [...document.querySelectorAll("#remote-list > *")].map((e) =>
    e.classList.contains("client") ? { name: e.querySelector(".client-name").textContent,
      host: e.querySelector(".client-host").textContent, badge: e.querySelector(".badge").textContent,
      on: e.querySelector(".dot").classList.contains("remote") } : e.textContent)`);
  const clickButton = async (css, text) => {
    const want = await tr(text);
    const el = await s.elementBy(`return [...document.querySelectorAll(arguments[0])].find((b) => b.textContent === arguments[1]) ?? null`,
      css, want);
    assert.ok(el, `${css} ${text}`);
    await s.click(el);
  };
  // The row menu of the client named `name` (the first row for null).
  const rowMenu = (name) => s.script(`const row = [...document.querySelectorAll("#remote-list .client")]
      .find((e) => arguments[0] === null || e.querySelector(".client-name").textContent === arguments[0]);
    const r = row.getBoundingClientRect();
    row.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: r.left + 10, clientY: r.top + 10 }));
    return 1;`, name);
  const promptTitle = () => s.script(`const d = [...document.querySelectorAll(".overlay .dialog-title")].at(-1);
    return d && document.querySelector(".overlay input[type=password]") ? d.textContent : null`);

  await t.test("an empty list offers to import or create; a client is created in the dialog", async () => {
    await s.click(await s.find('.side-icon[data-panel="distant"]'));
    await s.waitFor(async () => (await s.script(`return document.querySelector("#remote-list .empty-list p")?.textContent`))
      === await tr("Aucun client pour l'instant."));
    assert.equal(await s.script(`return document.getElementById("remote-count").textContent`), "");
    await s.click(await s.find("#import-btn"));
    await s.click(await s.find('#import-menu [data-import="nouveau"]'));
    await s.waitFor(() => s.script(`return !!document.querySelector(".overlay .form-grid")`));
    // Switching to FTP turns 22 into 21, and back.
    const proto = await fieldId("Serveur");
    const portValue = async () => s.script(`return document.getElementById(arguments[0]).value`, await fieldId("Port"));
    await choose(proto, "ftp");
    assert.equal(await portValue(), "21");
    await choose(proto, "sftp");
    assert.equal(await portValue(), "22");

    // Saving without a host: the native answer stays in the dialog.
    await fill("Nom *", "Serveur de test");
    await clickButton(".overlay .dialog-actions button", "Enregistrer");
    await s.waitFor(async () => (await s.script(`return document.querySelector(".overlay .form-error:not(.hidden)")?.textContent ?? ""`))
      === "L'hôte du serveur est obligatoire.");
    await fill("Port", String(port));
    await fill("Hôte *", "127.0.0.1");
    await fill("Utilisateur", USER);
    await fill("Dossier de départ", served);
    await s.screenshot("clients-dialog-new");
    await clickButton(".overlay .dialog-actions button", "Enregistrer");
    await s.waitFor(() => s.script(`return !document.querySelector(".overlay")`));
    await waitStatus(["Client « {} » ajouté", "Serveur de test"]);
    assert.deepEqual(await rows(), [await tr("Sans groupe"),
      { name: "Serveur de test", host: `${USER}@127.0.0.1 · ${served}`, badge: "SFTP", on: false }]);
  });

  await t.test("connecting asks for the password, again after a wrong one, then shows the remote tree", async () => {
    await s.click(await s.find("#remote-list .client"));
    await s.waitFor(async () => (await promptTitle()) === await tr("Connexion à {}", "Serveur de test"));
    assert.equal(await s.script(`return [...document.querySelectorAll(".overlay p.dim")][0].textContent`),
      `${USER}@127.0.0.1:${port}`);
    await s.type(await s.find(".overlay input[type=password]"), "not-the-password\uE007");
    await s.waitFor(async () => (await promptTitle()) === await tr("Mot de passe refusé pour {}", "Serveur de test"));
    await s.screenshot("clients-password-refused");
    await s.type(await s.find(".overlay input[type=password]"), `${PASS}\uE007`);
    await waitStatus(["Connecté à {}", "Serveur de test"]);
    await remoteTreeShown();
    await s.waitFor(async () => (await s.script(`return [...document.querySelectorAll("#remote-tree-host .tree:not(.hidden) .row .name")]
      .map((e) => e.textContent).join(",")`)) === "docs,notes.txt");
    assert.equal(await s.script(`return document.getElementById("remote-name").textContent`), "Serveur de test");
    await s.screenshot("clients-remote-tree");
    // The accepted password went to the keyring, not to a file.
    const id = await s.script(`return velmorUi.clients.clients[0].id`);
    assert.equal(keyring.lookup(id).stdout, PASS);
    assert.ok(!readFileSync(join(s.home, ".config/ch.tolvrik.velmor/clients.json"), "utf8").includes(PASS));
  });

  await t.test("disconnecting closes the connection; the stored password connects without a prompt", async () => {
    const conn = await s.script(`return velmorUi.clients.conns.values().next().value.conn`);
    await s.click(await s.find("#remote-disconnect"));
    await waitStatus(["Déconnecté de {}", "Serveur de test"]);
    assert.deepEqual(await s.invoke("sftp_list", { conn, path: served }), { err: "Connexion fermée" });
    await s.click(await s.find('.side-icon[data-panel="distant"]'));
    await s.waitFor(async () => (await rows())[1]?.on === false);

    await s.click(await s.find("#remote-list .client"));
    await waitStatus(["Connecté à {}", "Serveur de test"]);
    assert.equal(await promptTitle(), null);
    await remoteTreeShown();
    await s.click(await s.find("#remote-disconnect"));
    await waitStatus(["Déconnecté de {}", "Serveur de test"]);
  });

  await t.test("sites imported from a FileZilla file found on the machine", async () => {
    mkdirSync(join(s.home, ".config", "filezilla"), { recursive: true });
    writeFileSync(join(s.home, ".config", "filezilla", "sitemanager.xml"), `<?xml version="1.0"?>
<FileZilla3><Servers><Folder>Web<Server><Host>shop.example</Host><Name>Shop</Name><Protocol>4</Protocol>
<User>alice</User><Pass encoding="base64">c2VjcmV0</Pass></Server></Folder>
<Server><Host>plain.example</Host><Name>Plain</Name><Protocol>6</Protocol></Server></Servers></FileZilla3>`);
    await s.click(await s.find('.side-icon[data-panel="distant"]'));
    await s.click(await s.find("#import-btn"));
    await s.click(await s.find('#import-menu [data-import="importer"]'));
    await s.waitFor(() => s.script(`return !!document.querySelector(".overlay .import-list button")`));
    assert.deepEqual(await s.script(`return [...document.querySelectorAll(".overlay .import-list button")].map((b) =>
      [b.querySelector(".label").textContent, b.querySelector(".count").textContent])`), [["FileZilla", "2"]]);
    await s.click(await s.find(".overlay .import-list button"));
    await waitStatus(["{} clients importés", 2]);
    assert.deepEqual((await rows()).map((r) => (typeof r === "string" ? r : `${r.name} ${r.badge}`)),
      [await tr("Sans groupe"), "Plain FTP", "Serveur de test SFTP", "Web", "Shop FTPS"]);
    assert.equal(await s.script(`return document.querySelector("#remote-list .badge.clair")?.textContent`), "FTP");
    assert.equal(keyring.lookup("filezilla:Web/Shop").stdout, "secret");
    // The filter looks at groups too; the count line counts everything.
    await s.type(await s.find("#remote-filter"), "web");
    await s.waitFor(async () => (await rows()).length === 2);
    assert.equal(await s.script(`return document.getElementById("remote-count").textContent`),
      `${await tr("{} clients", 3)} · 1 SFTP · 2 FTP`);
    await s.cmd("POST", `/element/${await s.find("#remote-filter")}/clear`, {});
    await s.script(`document.getElementById("remote-filter").dispatchEvent(new Event("input")); return 1;`);
    await s.screenshot("clients-imported");
  });

  await t.test("the list exported, emptied, and imported again from the file", async () => {
    const before = readFileSync(join(s.home, ".config/ch.tolvrik.velmor/clients.json"), "utf8");
    // The native save dialog is left out: the command it leads to, from the page.
    const target = join(s.home, "export.json");
    assert.deepEqual(await s.invoke("clients_export", { path: target }), { ok: 3 });
    const exported = readFileSync(target, "utf8");
    assert.equal(exported, before);
    assert.ok(!exported.includes("secret") && !exported.includes(PASS));

    // Every client removed through the row menu.
    for (let i = 0; i < 3; i++) {
      await rowMenu(null);
      await clickButton("#ctx button", "Supprimer…");
      await clickButton(".overlay .dialog-actions button", "Supprimer");
      await s.waitFor(async () => (await rows()).filter((r) => typeof r !== "string").length === 2 - i);
    }
    await s.waitFor(() => s.script(`return !!document.querySelector("#remote-list .empty-list")`));

    await s.asyncScript(`await velmorUi.clients.importFrom(arguments[0]); return 1;`, target);
    await waitStatus(["{} clients importés", 3]);
    assert.equal(readFileSync(join(s.home, ".config/ch.tolvrik.velmor/clients.json"), "utf8"), before);
    assert.equal((await rows()).filter((r) => typeof r !== "string").length, 3);
  });
  await t.test("a key with a passphrase imported to the store, chosen in the dialog, then used to connect", async () => {
    const keys = join(s.home, "keys");
    mkdirSync(keys);
    spawnSync("ssh-keygen", ["-q", "-t", "ed25519", "-N", PHRASE, "-C", "cle-e2e", "-f", join(keys, "idphrase")]);
    mkdirSync(join(s.home, ".ssh"), { recursive: true });
    copyFileSync(join(keys, "idphrase"), join(s.home, ".ssh", "idphrase"));
    appendFileSync(join(serverDir, "keys", USER), readFileSync(join(keys, "idphrase.pub")));

    await s.click(await s.find('.side-icon[data-panel="distant"]'));
    await rowMenu("Serveur de test");
    await clickButton("#ctx button", "Modifier…");
    await s.waitFor(() => s.script(`return !!document.querySelector(".overlay .form-grid")`));
    assert.equal(await s.script(`return document.querySelector(".overlay .dialog-title").textContent`),
      await tr("Modifier « {} »", "Serveur de test"));
    // The native file chooser is left out: the passphrase loop of the command it leads to.
    const path = join(s.home, ".ssh", "idphrase");
    assert.deepEqual(await s.invoke("ssh_key_import", { path, passphrase: null }), { err: "PHRASE_SECRETE" });
    assert.deepEqual(await s.invoke("ssh_key_import", { path, passphrase: "wrong" }), { err: "PHRASE_SECRETE_REFUSEE" });
    const key = (await s.invoke("ssh_key_import", { path, passphrase: PHRASE })).ok;
    assert.equal(key.name, "cle-e2e");
    // The dialog lists the store as it opens: open it again.
    await clickButton(".overlay .dialog-actions button", "Annuler");
    await rowMenu("Serveur de test");
    await clickButton("#ctx button", "Modifier…");
    await s.waitFor(() => s.script(`return !!document.querySelector(".overlay .form-grid")`));
    await choose(await fieldId("Clé SSH"), `trousseau:${key.id}`);
    const chosen = await s.script(`const k = document.getElementById(arguments[0]);
      return { value: k.value, text: k.selectedOptions[0].textContent,
        copy: !k.parentElement.querySelector("button").classList.contains("hidden") }`, await fieldId("Clé SSH"));
    assert.match(chosen.value, /^trousseau:[0-9a-f]+$/);
    assert.match(chosen.text, /^cle-e2e · ed25519 /);
    assert.equal(chosen.copy, true);
    await s.screenshot("clients-key-imported");

    // Deleting the client earlier erased its password: the next connection
    // can only use the stored key.
    const id = await s.script(`return velmorUi.clients.clients.find((c) => c.name === "Serveur de test").id`);
    assert.equal(keyring.lookup(id).status, 1);
    assert.equal(await s.script(`return document.querySelector(".overlay input[type=checkbox]")`), null);
    await clickButton(".overlay .dialog-actions button", "Enregistrer");
    await waitStatus(["« {} » enregistré (pris en compte à la prochaine connexion)", "Serveur de test"]);
    const saved = JSON.parse(readFileSync(join(s.home, ".config/ch.tolvrik.velmor/clients.json"), "utf8"));
    assert.equal(saved.find((c) => c.id === id).key_file, chosen.value);

    await s.click(await s.elementBy(`return [...document.querySelectorAll("#remote-list .client")]
      .find((e) => e.querySelector(".client-name").textContent === "Serveur de test")`));
    await waitStatus(["Connecté à {}", "Serveur de test"]);
    assert.equal(await promptTitle(), null);
    await remoteTreeShown();
    await s.click(await s.find("#remote-disconnect"));
    await waitStatus(["Déconnecté de {}", "Serveur de test"]);
  });

});
