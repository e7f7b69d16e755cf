// Tabs, groups and splits in the real page: open, drag between groups, split,
// close, and the rules for emptied groups.
import test from "node:test";
import assert from "node:assert/strict";
import { Session } from "./webdriver.mjs";

const HELPERS = `
  window.T = {
    ui: velmorUi,
    open(name, opts = {}) {
      const t = new velmorUi.Tab(!!opts.remote);
      t.setTitle(name);
      t.content.textContent = "contenu " + name;
      if (opts.refuse) t.confirmClose = () => Promise.resolve(false);
      if (opts.dirty) { t.dirty = () => true; }
      velmorUi.layout.add(t, opts.group);
      return t;
    },
    byName(name) { return velmorUi.layout.tabs().find((t) => t.labelEl.textContent === name); },
    shape() {
      return velmorUi.layout.groups().map((g) => g.tabs.map((t) => t.labelEl.textContent + (g.active === t ? "*" : "")));
    },
    drag(name, target, fx, fy) {
      const tab = T.byName(name);
      const r = target.getBoundingClientRect();
      const x = r.left + r.width * fx, y = r.top + r.height * fy;
      const dt = new DataTransfer();
      tab.header.dispatchEvent(new DragEvent("dragstart", { bubbles: true, dataTransfer: dt }));
      const over = new DragEvent("dragover", { bubbles: true, cancelable: true, clientX: x, clientY: y, dataTransfer: dt });
      target.dispatchEvent(over);
      const zone = target.closest(".group")?.querySelector(".drop-zone")?.className;
      target.dispatchEvent(new DragEvent("drop", { bubbles: true, cancelable: true, clientX: x, clientY: y, dataTransfer: dt }));
      document.dispatchEvent(new DragEvent("dragend", { bubbles: true }));
      return { accepted: over.defaultPrevented, zone };
    },
  };
  return 1;`;

test("tabs open, move between groups by drag, split and close", async (t) => {
  const s = await Session.start();
  t.after(() => s.stop());
  await s.script(HELPERS);
  assert.equal(await s.closeTabs(), 0);
  const shape = () => s.script("return T.shape()");

  // an empty group shows its empty state
  assert.equal(await s.script("return document.querySelector('.group .empty').classList.contains('hidden')"), false);
  await s.script(`T.open("a.txt"); T.open("b.txt", { remote: true }); T.open("c.txt"); return 1;`);
  assert.deepEqual(await shape(), [["a.txt", "b.txt", "c.txt*"]]);
  assert.equal(await s.script("return T.byName('b.txt').header.querySelector('.dot').className"), "dot remote");
  assert.equal(await s.script("return T.byName('a.txt').header.querySelector('.dot').className"), "dot local");
  assert.equal(await s.script("return document.querySelector('.group .empty').classList.contains('hidden')"), true);

  // drop on the right edge of the group's body: split to the right
  let r = await s.script("return T.drag('c.txt', document.querySelector('.group-body'), 0.9, 0.5)");
  assert.equal(r.accepted, true);
  assert.match(r.zone, /zone-right/);
  assert.deepEqual(await shape(), [["a.txt", "b.txt*"], ["c.txt*"]]);
  assert.equal(await s.script("return document.querySelectorAll('.split.split-row').length"), 1);
  assert.equal(await s.script("return document.querySelectorAll('.group.focused').length"), 1);
  await s.screenshot("tabs-split");

  // drop b on the second group's bar, before c
  await s.script(`const g = velmorUi.layout.groups()[1];
    const h = g.tabs[0].header; const r = h.getBoundingClientRect();
    const dt = new DataTransfer();
    T.byName("b.txt").header.dispatchEvent(new DragEvent("dragstart", { bubbles: true, dataTransfer: dt }));
    h.dispatchEvent(new DragEvent("dragover", { bubbles: true, cancelable: true, clientX: r.left + 2, clientY: r.top + 2, dataTransfer: dt }));
    h.dispatchEvent(new DragEvent("drop", { bubbles: true, cancelable: true, clientX: r.left + 2, clientY: r.top + 2, dataTransfer: dt }));
    return 1;`);
  assert.deepEqual(await shape(), [["a.txt*"], ["b.txt*", "c.txt"]]);

  // a group's only tab dropped on its own group changes nothing
  await s.script("return T.drag('a.txt', velmorUi.layout.groups()[0].body, 0.9, 0.5)");
  await s.script("return T.drag('a.txt', velmorUi.layout.groups()[0].body, 0.5, 0.5)");
  assert.deepEqual(await shape(), [["a.txt*"], ["b.txt*", "c.txt"]]);

  // the bottom edge of the second group: a column split inside it
  await s.script("return T.drag('c.txt', velmorUi.layout.groups()[1].body, 0.5, 0.95)");
  assert.deepEqual(await shape(), [["a.txt*"], ["b.txt*"], ["c.txt*"]]);
  assert.equal(await s.script("return document.querySelectorAll('.split.split-col').length"), 1);

  // moving a's only tab into c's group centre: a's group disappears, its sibling takes the space
  await s.script("return T.drag('a.txt', velmorUi.layout.groups()[2].body, 0.5, 0.5)");
  assert.deepEqual(await shape(), [["b.txt*"], ["c.txt", "a.txt*"]]);
  assert.equal(await s.script("return document.querySelectorAll('.split.split-row').length"), 0);
  assert.equal(await s.script("return document.querySelectorAll('.split.split-col').length"), 1);

  // closing with the close button; the emptied group goes, the last one stays
  await s.click(await s.find(`.tab[data-tab] .close`)); // b.txt, first in tree order
  assert.deepEqual(await shape(), [["c.txt", "a.txt*"]]);
  await s.script("T.byName('a.txt').closeBtn.click(); return 1;");
  await s.waitFor(async () => JSON.stringify(await shape()) === JSON.stringify([["c.txt*"]]));
  await s.script("T.byName('c.txt').closeBtn.click(); return 1;");
  await s.waitFor(async () => JSON.stringify(await shape()) === JSON.stringify([[]]));
  assert.equal(await s.script("return document.querySelector('.group .empty').classList.contains('hidden')"), false);
  await s.screenshot("tabs-empty");
});

test("context menu, close refusals and the dirty count", async (t) => {
  const s = await Session.start();
  t.after(() => s.stop());
  await s.script(HELPERS);
  assert.equal(await s.closeTabs(), 0);
  const shape = () => s.script("return T.shape()");
  await s.script(`T.open("seul.txt"); return 1;`);
  const menu = await s.script(`
    const tab = T.byName("seul.txt");
    tab.header.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 5000, clientY: 5000 }));
    const ctx = document.getElementById("ctx");
    const r = ctx.getBoundingClientRect();
    return { items: [...ctx.querySelectorAll("button")].map((b) => [b.textContent, b.disabled]),
             right: innerWidth - r.right, bottom: innerHeight - r.bottom };`);
  const tr = (text) => s.script("return velmorUi.translate(arguments[0])", text);
  assert.deepEqual(menu.items, [[await tr("Diviser à droite"), true], [await tr("Diviser en bas"), true],
    [await tr("Fermer"), false], [await tr("Fermer les autres"), true]]);
  assert.ok(menu.right >= 8 && menu.bottom >= 8, JSON.stringify(menu));

  // "Fermer les autres" stops at the first refusal
  await s.script(`T.open("x1"); T.open("bloque", { refuse: true }); T.open("x3");
    velmorUi.layout.reveal(T.byName("seul.txt")); return 1;`);
  await s.script(`
    const tab = T.byName("seul.txt");
    tab.header.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 10, clientY: 10 }));
    [...document.querySelectorAll("#ctx button")].find((b) => b.textContent === velmorUi.translate("Fermer les autres")).click();
    return 1;`);
  await s.waitFor(async () => (await shape())[0].length === 3);
  assert.deepEqual((await shape())[0].map((n) => n.replace("*", "")), ["seul.txt", "bloque", "x3"]);

  // closing a tab still dirty fires kel-dirty; a refused close changes nothing
  const fired = await s.asyncScript(`
    let n = 0; addEventListener("kel-dirty", () => n++);
    T.open("modifie", { dirty: true });
    await T.byName("modifie").host.close(T.byName("modifie"));
    const refused = await T.byName("bloque").host.close(T.byName("bloque"));
    return { n, refused };`);
  assert.deepEqual(fired, { n: 1, refused: false });

  // the split menu item with several tabs
  await s.script(`
    const tab = T.byName("x3");
    tab.header.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 10, clientY: 10 }));
    [...document.querySelectorAll("#ctx button")].find((b) => b.textContent === velmorUi.translate("Diviser en bas")).click();
    return 1;`);
  assert.deepEqual((await shape()).map((g) => g.length), [2, 1]);
  // splitter ratio is clamped
  const ratios = await s.asyncScript(`
    const sp = document.querySelector(".splitter-col");
    const box = sp.parentElement.getBoundingClientRect();
    sp.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, clientX: box.left + 5, clientY: box.top + 5 }));
    dispatchEvent(new MouseEvent("mousemove", { clientX: box.left + 5, clientY: box.top - 500 }));
    const low = sp.previousElementSibling.style.flexGrow;
    dispatchEvent(new MouseEvent("mousemove", { clientX: box.left + 5, clientY: box.bottom + 500 }));
    const high = sp.previousElementSibling.style.flexGrow;
    dispatchEvent(new MouseEvent("mouseup", {}));
    return [low, high];`);
  assert.deepEqual(ratios.map(Number), [0.1, 0.9]);
  const closed = await s.asyncScript(`return await velmorUi.layout.closeAll();`);
  assert.equal(closed, false, "the refusing tab stops closeAll");
});

test("the tab areas follow the theme: computed colours and sizes", async (t) => {
  const s = await Session.start();
  t.after(() => s.stop());
  await s.script(HELPERS);
  assert.equal(await s.closeTabs(), 0);
  await s.script(`T.open("local.txt"); T.open("distant.txt", { remote: true }); T.open("sale.txt", { dirty: true });
    T.byName("sale.txt").setDirtyMark(true); return 1;`);
  const got = await s.script(`
    const css = (el, prop, pseudo) => getComputedStyle(el, pseudo ?? null).getPropertyValue(prop);
    const dot = (name) => T.byName(name).header.querySelector(".dot");
    const bar = document.querySelector(".group-bar");
    const out = {
      "local dot": css(dot("local.txt"), "background-color"),
      "remote dot": css(dot("distant.txt"), "background-color"),
      "dot size": css(dot("local.txt"), "width") + " " + css(dot("local.txt"), "height"),
      "tab bar height": bar.getBoundingClientRect().height + "px",
      "tab bar": css(bar, "background-color"),
      "dirty mark": css(T.byName("sale.txt").closeBtn, "color", "::before"),
      "active tab line": css(T.byName("sale.txt").header, "box-shadow"),
      "splitter width": "",
    };
    // the drop zone while a tab is held over a group
    const tab = T.byName("local.txt"), body = tab.host.body, r = body.getBoundingClientRect();
    const dt = new DataTransfer();
    tab.header.dispatchEvent(new DragEvent("dragstart", { bubbles: true, dataTransfer: dt }));
    body.dispatchEvent(new DragEvent("dragover", { bubbles: true, cancelable: true, clientX: r.left + r.width / 2,
      clientY: r.top + r.height / 2, dataTransfer: dt }));
    out["drop zone border"] = css(tab.host.zone, "border-top-color");
    document.dispatchEvent(new DragEvent("dragend", { bubbles: true }));
    // the tab menu's separators
    tab.header.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 10, clientY: 10 }));
    const sep = document.querySelector("#ctx .menu-sep");
    out["menu separator"] = sep ? css(sep, "background-color") + " " + sep.getBoundingClientRect().height + "px" : "none";
    document.getElementById("ctx").classList.add("hidden");
    velmorUi.layout.split(velmorUi.layout.groups()[0], "row");
    out["splitter width"] = document.querySelector(".splitter").getBoundingClientRect().width + "px";
    return out;`);
  const accent = "rgb(233, 162, 59)";
  assert.deepEqual(got, {
    "local dot": "rgb(143, 184, 255)",
    "remote dot": "rgb(76, 208, 106)",
    "dot size": "7px 7px",
    "tab bar height": "35px",
    "tab bar": "rgb(35, 36, 40)",
    "dirty mark": accent,
    "active tab line": `${accent} 0px 2px 0px 0px inset`,
    "splitter width": "4px",
    "drop zone border": accent,
    "menu separator": "rgb(46, 48, 53) 1px",
  });

  // Every variable the style sheets use without a fallback is one the theme
  // defines (those with a fallback may be set on the element itself).
  const missing = await s.script(`
    const used = new Set();
    for (const sheet of document.styleSheets)
      for (const rule of sheet.cssRules)
        for (const m of rule.cssText.matchAll(/var\\((--[\\w-]+)\\)/g)) used.add(m[1]);
    const root = getComputedStyle(document.documentElement);
    return [...used].filter((v) => root.getPropertyValue(v).trim() === "");`);
  assert.deepEqual(missing, []);
  await s.screenshot("tabs-theme");
});
