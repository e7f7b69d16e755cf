// Transfers as the user makes them: a local folder dragged onto the server's
// tree in the Transfers tab, its card running to the end, a large upload
// cancelled from its card, the replace question, and a server file dragged
// out of the window onto another program.
import test from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Session, XWIN } from "./webdriver.mjs";
import { startSshd } from "./sshd.mjs";

const USER = "velmore2e";

function startServer(t) {
  const srv = startSshd(t, USER, "E2e-Pass-31");
  const served = join(srv.dir, "served");
  mkdirSync(served);
  return { ...srv, served };
}

// The rows a tree of the Transfers tab draws, by column (0 local, 1 remote).
const rowsOf = (s, col) => s.script(`const t = document.querySelectorAll(".xfer .xfer-tree")[arguments[0]];
  return t ? [...t.querySelectorAll(".row[data-path]")].map((r) => r.dataset.path) : [];`, col);
const centreOf = (s, col, path) => s.script(`const t = document.querySelectorAll(".xfer .xfer-tree")[arguments[0]];
  const r = arguments[1] ? [...t.querySelectorAll(".row[data-path]")].find((e) => e.dataset.path === arguments[1]) : t;
  const b = r.getBoundingClientRect();
  return [b.left + Math.min(60, b.width / 2), arguments[1] ? b.top + b.height / 2 : b.bottom - 20];`, col, path);
const cards = (s) => s.script(`return [...document.querySelectorAll("#transfers .tr-card")].map((c) => ({
  id: Number(c.dataset.id), name: c.querySelector(".tr-name").textContent, info: c.querySelector(".tr-info").textContent,
  ended: c.classList.contains("ended"), error: c.classList.contains("error"),
  bar: c.querySelector(".tr-bar > span").style.width }));`);
const status = (s) => s.script(`return document.getElementById("st-msg").textContent;`);
const states = (s, name) => s.script(`return (window.__xfer ?? []).filter((p) => p.name === arguments[0]).map((p) => p.state);`, name);

// Press on a row of one column and release over the other column's tree.
async function dragAcross(s, path, toPath = null) {
  const [ax, ay] = await centreOf(s, 0, path);
  const [bx, by] = await centreOf(s, 1, toPath);
  await s.pointer([{ move: [ax, ay] }, "down", { move: [ax + 5, ay + 3], ms: 50 }, { move: [ax + 12, ay + 6], ms: 50 },
    { move: [bx - 4, by], ms: 150 }, { move: [bx, by], ms: 50 }, "up"]);
}

test("cards follow the progress events", async (t) => {
  const s = await Session.start();
  t.after(() => s.stop());
  const send = (p) => s.asyncScript(`await velmorTest.emit("transfert", arguments[0]);`, {
    id: 901, upload: true, label: "Atelier", name: "www", target: "/srv", done: 0, total: 0, files_done: 0,
    files_total: 0, current: "", state: "preparation", error: null, ...p });
  const tr = (...a) => s.script(`return velmorUi.translate(...arguments);`, ...a);
  // a transfer that ends before its first tick gets its card from the final event alone
  await send({ id: 900, state: "fini", upload: false, name: "vide", files_total: 0 });
  await s.waitFor(async () => (await cards(s)).length === 1);
  let [c] = await cards(s);
  assert.deepEqual([c.ended, c.error, c.bar], [true, false, "100%"], "an empty transfer ends full");
  assert.equal(await status(s), await tr("Téléchargé : {}", "vide"));

  await send({ state: "en_cours", done: 1024, total: 4096, files_done: 1, files_total: 4, current: "a.txt" });
  await s.waitFor(async () => (await cards(s)).length === 2);
  c = (await cards(s))[0];
  assert.equal(c.id, 901, "newest first");
  assert.equal(c.bar, "25%");
  assert.ok(c.info.endsWith(" · a.txt"), c.info);
  assert.ok(!c.ended);
  await send({ state: "erreur", done: 2048, error: "Permission denied" });
  await s.waitFor(async () => (await cards(s))[0].error);
  c = (await cards(s))[0];
  assert.equal(c.info, await tr("Erreur : {}", "Permission denied"));
  assert.equal(await status(s), await tr("Transfert de « {} » interrompu : {}", "www", "Permission denied"));
  await s.screenshot("transfers-cards-events");
  // the finished card leaves by itself; the failed one stays until closed
  await s.waitFor(async () => (await cards(s)).length === 1, { timeout: 10000 });
  await new Promise((r) => setTimeout(r, 1000));
  assert.equal((await cards(s))[0].id, 901);
  await s.click(await s.find(`#transfers .tr-card[data-id="901"] .tr-x`));
  await s.waitFor(() => s.script(`return document.getElementById("transfers").classList.contains("hidden");`));
});

test("transfers between this machine and an SFTP server", async (t) => {
  const srv = startServer(t);
  const s = await Session.start();
  t.after(() => s.stop());
  const mine = join(s.home, "travail");
  mkdirSync(join(mine, "projet", "sous"), { recursive: true });
  writeFileSync(join(mine, "projet", "index.php"), "<?php echo 'bonjour';\n");
  writeFileSync(join(mine, "projet", "sous", "vide.txt"), "");
  writeFileSync(join(mine, "projet", "sous", "data.bin"), Buffer.alloc(3 * 1024 * 1024, 7));
  // large enough to be cancelled while it runs, cheap to make (a sparse file)
  execFileSync("truncate", ["-s", "2G", join(mine, "gros.iso")]);
  writeFileSync(join(srv.served, "deja.txt"), "sur le serveur\n");
  writeFileSync(join(srv.served, "rapport.txt"), "à emporter\n");
  writeFileSync(join(mine, "deja.txt"), "ici\n");
  spawnSync("chown", ["-R", USER, srv.served]);

  const cfg = join(s.home, ".config", "ch.tolvrik.velmor");
  mkdirSync(cfg, { recursive: true });
  const client = { id: "srv", name: "Atelier", group: "", protocol: "sftp", host: "127.0.0.1", port: srv.port, user: USER,
    path: srv.served, key_file: join(srv.dir, "client_ed25519"), local_path: mine, source: "", ftp_tls: "" };
  writeFileSync(join(cfg, "clients.json"), JSON.stringify([client], null, 2));
  const connected = await s.invoke("sftp_connect", { clientId: "srv", password: null });
  assert.ok(connected.ok, JSON.stringify(connected));
  const { conn } = connected.ok;

  // every progress record the page receives, to see the card's road
  await s.asyncScript(`window.__xfer = [];
    await velmorTest.listen("transfert", (e) => window.__xfer.push(e.payload));`);
  await s.asyncScript(`const [client, conn, root] = arguments;
    const backend = velmorUi.remoteBackend("sftp", conn, client.name, "SFTP");
    await velmorUi.workspaces.picked(client, { conn, root, backend });
    velmorUi.workspaces.openTool("transfert");`, client, conn, srv.served);
  await s.waitFor(async () => (await rowsOf(s, 0)).includes(join(mine, "projet")) &&
    (await rowsOf(s, 1)).includes(join(srv.served, "rapport.txt")));
  const tab = await s.script(`const h = [...document.querySelectorAll(".tab")].find((e) => e.textContent.includes("⇄"));
    return h && { label: h.querySelector(".label").textContent, title: h.title };`);
  assert.deepEqual(tab, { label: "⇄ Atelier", title: await s.script(`return velmorUi.translate("Transferts entre cet ordinateur et {}", "Atelier");`) });
  await s.screenshot("transfers-tab");

  await t.test("a server file dragged out of the window reaches the other program", async () => {
    // first, with real input only (XTEST): the page has had no simulated pointer yet
    const [x, y] = await centreOf(s, 1, join(srv.served, "rapport.txt"));
    const win = await s.windowRect();
    const inner = await s.script(`return window.innerHeight;`);
    await s.script(`window.__st = []; new MutationObserver(() => window.__st.push(document.getElementById("st-msg").textContent))
      .observe(document.getElementById("st-msg"), { childList: true, characterData: true, subtree: true });`);
    const out = spawnSync(XWIN, ["dragout", "Velmor", String(Math.round(x)), String(Math.round(y + win.height - inner))],
      { encoding: "utf8", timeout: 40000 });
    if (out.status !== 0) await s.screenshot("transfers-dragout-failed");
    assert.equal(out.status, 0, `xwin dragout: ${out.status} ${out.stderr} status: ${JSON.stringify(await s.script(`return window.__st;`))}`);
    const uris = out.stdout.split(/\r?\n/).filter(Boolean);
    assert.equal(uris.length, 1, out.stdout);
    const local = decodeURIComponent(new URL(uris[0]).pathname);
    assert.match(local, /\/glisser\/\d+\/rapport\.txt$/);
    assert.equal(readFileSync(local, "utf8"), "à emporter\n");
    assert.ok(existsSync(local));
  });
  await t.test("a folder dragged onto the server's tree is uploaded, its card ends in fini", async () => {
    await dragAcross(s, join(mine, "projet"));
    await s.waitFor(async () => (await states(s, "projet")).includes("fini"), { timeout: 20000 });
    const road = await states(s, "projet");
    assert.equal(road.at(-1), "fini");
    assert.ok(road.every((st) => ["preparation", "en_cours", "fini"].includes(st)), road.join());
    const card = (await cards(s)).find((c) => c.name === "projet");
    assert.ok(card?.ended && !card.error, JSON.stringify(card));
    assert.equal(card.bar, "100%");
    const done = await s.script(`return velmorUi.translate("Terminé · {} fichiers, {} vers {}", 3, "{}", "Atelier");`);
    assert.ok(card.info.startsWith(done.split("{}")[0]) && card.info.endsWith(done.split("{}")[1]), card.info);
    const up = join(srv.served, "projet");
    assert.equal(readFileSync(join(up, "index.php"), "utf8"), "<?php echo 'bonjour';\n");
    assert.equal(readFileSync(join(up, "sous", "vide.txt"), "utf8"), "");
    assert.ok(readFileSync(join(up, "sous", "data.bin")).equals(Buffer.alloc(3 * 1024 * 1024, 7)));
    await s.screenshot("transfers-card-fini");
  });

  await t.test("a large upload is cancelled from its card; both cards are listed", async () => {
    await dragAcross(s, join(mine, "gros.iso"));
    await s.waitFor(async () => (await states(s, "gros.iso")).includes("en_cours"), { timeout: 20000 });
    const both = await cards(s);
    assert.deepEqual(both.map((c) => c.name).sort(), ["gros.iso", "projet"], "the finished card is still shown");
    assert.equal(both[0].name, "gros.iso", "newest first");
    const x = await s.find(`#transfers .tr-card[data-id="${both[0].id}"] .tr-x`);
    await s.click(x);
    await s.waitFor(async () => (await states(s, "gros.iso")).includes("annule"), { timeout: 20000 });
    const card = (await cards(s)).find((c) => c.name === "gros.iso");
    assert.ok(card.ended && !card.error);
    assert.equal(card.info, await s.script(`return velmorUi.translate("Annulé");`));
    await s.screenshot("transfers-card-annule");
    // finished cards leave by themselves after a few seconds
    await s.waitFor(async () => (await cards(s)).length === 0, { timeout: 12000 });
    assert.equal(await s.script(`return document.getElementById("transfers").classList.contains("hidden");`), true);
  });

  await t.test("the tab's refresh shows the upload; a clash asks before replacing", async () => {
    await s.click((await s.findAll(".xfer .xfer-col:nth-child(2) .xfer-btn")).at(-1));
    await s.waitFor(async () => (await rowsOf(s, 1)).includes(join(srv.served, "projet")));
    await dragAcross(s, join(mine, "deja.txt"));
    await s.waitFor(() => s.script(`return !!document.querySelector(".overlay .dialog");`));
    const question = await s.script(`return document.querySelector(".overlay .dialog p").textContent;`);
    assert.ok(question.includes("« deja.txt »") || question.includes("deja.txt"), question);
    assert.ok(question.includes(`Atelier · ${srv.served}`), question);
    // Annuler: nothing is copied
    await s.click((await s.findAll(".overlay .dialog-actions button"))[0]);
    await new Promise((r) => setTimeout(r, 800));
    assert.equal(readFileSync(join(srv.served, "deja.txt"), "utf8"), "sur le serveur\n");
    assert.deepEqual(await states(s, "deja.txt"), []);
    // Remplacer: it is uploaded
    await dragAcross(s, join(mine, "deja.txt"));
    await s.waitFor(() => s.script(`return !!document.querySelector(".overlay .dialog");`));
    await s.click((await s.findAll(".overlay .dialog-actions button"))[1]);
    await s.waitFor(async () => (await states(s, "deja.txt")).includes("fini"), { timeout: 20000 });
    assert.equal(readFileSync(join(srv.served, "deja.txt"), "utf8"), "ici\n");
  });

});
