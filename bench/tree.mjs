// A folder of 10,000 entries in the file tree, measured in the page: from the
// expand to the first rows drawn (two animation frames later, so painted), and a
// scripted scroll to the last row, one screenful per frame. The peer is the
// same listing drawn the plain way, every row in the page at once.
// usage: bench/tree [entries] [runs]
import { mkdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";

process.env.VELMOR_BINARY ??= resolve(process.argv[2] ?? "build/velmor");
const N = Number(process.argv[3] ?? 10000);
const RUNS = Number(process.argv[4] ?? 5);
const { Session } = await import("../tests/e2e/webdriver.mjs");

const s = await Session.start();
try {
  await s.cmd("POST", "/timeouts", { script: 600000 });
  const root = join(s.home, "bench");
  const big = join(root, "grand");
  mkdirSync(big, { recursive: true });
  for (let i = 0; i < N; i++) {
    if (i % 10 === 0) mkdirSync(join(big, `dossier-${String(i).padStart(5, "0")}`));
    else writeFileSync(join(big, `fichier-${String(i).padStart(5, "0")}.txt`), "");
  }
  const run = () => s.asyncScript(`
    const [root, big] = arguments;
    const tree = velmorUi.localTree;
    const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    await tree.setRoot(root);
    await frames();
    // the listing alone, through the bridge
    let t = performance.now();
    await velmorTest.invoke("list_dir", { path: big });
    const listMs = performance.now() - t;
    // expand to first rows drawn; the listing inside it is timed apart
    const backend = tree.backend;
    let innerList = 0;
    tree.backend = { ...backend, list: async (p) => { const t0 = performance.now(); try { return await backend.list(p); } finally { innerList = performance.now() - t0; } } };
    t = performance.now();
    const done = tree.activate(tree.visible.find((e) => e.path === big));
    await done;
    await frames();
    const firstMs = performance.now() - t;
    const ownMs = firstMs - innerList;
    tree.backend = backend;
    const drawn = tree.win.children.length;
    // scroll to the end, one screenful per frame
    const el = tree.el;
    // the tree's own share of each frame: drawing the rows that came into view
    let drawMs = 0;
    const draw = tree.draw;
    tree.draw = function (...a) { const t0 = performance.now(); try { return draw.apply(this, a); } finally { drawMs += performance.now() - t0; } };
    t = performance.now();
    let last = t, worst = 0, steps = 0;
    while (el.scrollTop + el.clientHeight < el.scrollHeight - 1) {
      el.scrollTop += el.clientHeight;
      await new Promise((r) => requestAnimationFrame(r));
      const now = performance.now();
      worst = Math.max(worst, now - last);
      last = now;
      steps++;
    }
    await frames();
    const scrollMs = performance.now() - t;
    delete tree.draw;
    const lastRow = tree.win.lastElementChild?.dataset.path ?? "";
    // the peer: every row in the page at once
    const entries = tree.children.get(big);
    t = performance.now();
    const box = document.createElement("div");
    box.style.cssText = "position:fixed;left:0;top:0;width:300px;overflow:auto;z-index:100;background:#222";
    box.style.height = el.clientHeight + "px";
    for (const e of entries) {
      const row = document.createElement("div");
      row.className = "row";
      row.style.height = "26px";
      const n = document.createElement("span");
      n.textContent = e.name;
      row.append(n);
      box.append(row);
    }
    document.body.append(box);
    await frames();
    const plainMs = performance.now() - t;
    t = performance.now();
    while (box.scrollTop + box.clientHeight < box.scrollHeight - 1) {
      box.scrollTop += el.clientHeight;
      await new Promise((r) => requestAnimationFrame(r));
    }
    await frames();
    const plainScrollMs = performance.now() - t;
    box.remove();
    tree.collapse(big);
    return { listMs, ownMs, firstMs, drawn, scrollMs, worst, steps, lastRow, plainMs, drawMs, plainScrollMs };`, root, big);
  const results = [];
  for (let i = 0; i < RUNS; i++) results.push(await run());
  const med = (k) => {
    const v = results.map((r) => r[k]).sort((a, b) => a - b);
    return v[Math.floor(v.length / 2)];
  };
  const fmt = (k) => `${med(k).toFixed(0)} ms   [${results.map((r) => r[k].toFixed(0)).join(", ")}]`;
  const r0 = results[0];
  console.log(`file tree, folder of ${N} entries, ${RUNS} runs (median)`);
  console.log(`  list_dir through the bridge:           ${fmt("listMs")}`);
  console.log(`  expand to first rows drawn (velmor):   ${fmt("firstMs")}   rows in the page: ${r0.drawn}`);
  console.log(`    of which the tree's own (render, two frames): ${fmt("ownMs")}`);
  console.log(`  every row drawn at once (plain peer):  ${fmt("plainMs")}`);
  console.log(`  ratio velmor / plain: ${(med("firstMs") / med("plainMs")).toFixed(2)}`);
  console.log(`  scroll to the end, ${r0.steps} screenfuls: ${fmt("scrollMs")}   worst frame ${med("worst").toFixed(0)} ms`);
  console.log(`  plain peer, same scroll:             ${fmt("plainScrollMs")}`);
  console.log(`  ratio velmor / plain: ${(med("scrollMs") / med("plainScrollMs")).toFixed(2)}`);
  console.log(`  of which drawing rows (script):   ${fmt("drawMs")}   per screenful ${(med("drawMs") / r0.steps).toFixed(2)} ms`);
  console.log(`  last row drawn: ${r0.lastRow.split("/").pop()}`);
} finally {
  await s.stop();
}
