// Viewer tabs (PDF, image, archive) opened by the workspaces, the Markdown
// preview's sanitising, the web-page preview of an HTML file with its
// relative stylesheet and image from a local folder, an SFTP server and an
// FTPS server, whose scripts cannot reach the command bridge, PDFs read from
// the FTPS server, and the preview's "Textes" mode writing back into the
// editor.
import test from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { deflateSync } from "node:zlib";
import { Keys, Session, inPrintWindow } from "./webdriver.mjs";
import { FTP_PASS, FTP_USER, startFtpServers } from "./ftpd.mjs";
import { startSshd, writeSftpClient } from "./sshd.mjs";

const FIXTURES = join(dirname(fileURLToPath(import.meta.url)), "..", "fixtures");
const FRAME = "element-6066-11e4-a52e-4f735466cecf";
const USER = "velmorview";

// A solid-colour PNG, w × h.
function png(w, h, [r, g, b]) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const x of buf) c = crcTable[(c ^ x) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const c = Buffer.alloc(4);
    c.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, c]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: w }, () => [r, g, b]).flat())]);
  const raw = Buffer.concat(Array.from({ length: h }, () => row));
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
}

// A site: a page with a relative stylesheet and image, and a script that
// tries every road to the native side and reports what happened in the title.
function makeSite(dir) {
  mkdirSync(join(dir, "css"), { recursive: true });
  mkdirSync(join(dir, "img"), { recursive: true });
  writeFileSync(join(dir, "css/style.css"), "body { background-color: rgb(10, 20, 30); }");
  writeFileSync(join(dir, "img/a.png"), png(7, 5, [200, 10, 10]));
}
const PAGE = `<!DOCTYPE html><html><head><link rel="stylesheet" href="css/style.css"></head>
<body><h1>Titre</h1><img id="pic" src="img/a.png"><img id="out" src="../secret.png">
<script>
(async () => {
  const seen = [];
  try { seen.push("bridge:" + typeof window.__velmorBridge); } catch (e) { seen.push("bridge:throws"); }
  try { seen.push("parent:" + typeof parent.__velmorBridge); } catch (e) { seen.push("parent:throws"); }
  try {
    const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmor;
    if (!h) seen.push("handler:absent");
    else {
      const r = await h.postMessage(JSON.stringify({ kind: "invoke", token: "", cmd: "home_dir", args: {} }));
      seen.push("handler:" + r);
    }
  } catch (e) { seen.push("handler:throws"); }
  try { await fetch("velmor://app/index.html"); seen.push("fetch:ok"); } catch (e) { seen.push("fetch:refused"); }
  document.title = seen.join("|");
})();
</script></body></html>`;

test("viewers and previews", async (t) => {
  const s = await Session.start();
  t.after(() => s.stop());
  const home = s.home;
  const r = (v) => {
    assert.ok(v && !("err" in v) && !(v && v.__error), JSON.stringify(v));
    return v.ok ?? v;
  };
  await s.waitFor(() => s.script("return !!globalThis.velmorViewers && !!velmorUi.workspaces.state.current"));

  // Opens a path in the current workspace as the trees do; answers the tab's class.
  const open = (path, backendCode = "velmorViewers.localBackend") => s.asyncScript(`
    const ws = velmorUi.workspaces.state.current;
    const tab = await velmorUi.workspaces.openInWorkspace(ws, ${backendCode}, arguments[0]);
    globalThis.lastTab = tab;
    await tab.shown();
    return [tab instanceof velmorViewers.ViewerTab ? "ViewerTab" : "other", tab.kind, [...tab.content.classList]];`, path);

  await t.test("the viewers' libraries are not loaded at start-up", async () => {
    const scripts = await s.script(`return performance.getEntriesByType("resource").map((e) => e.name).filter((n) => /viewers|pdf/.test(n));`);
    assert.deepEqual(scripts, []);
  });

  await t.test("a PDF renders its first page and its text", async () => {
    const pdf = join(home, "Rapport.PDF");
    execFileSync("python3", [join(FIXTURES, "make-pdf.py"), pdf, "3", "Bonjour Velmor"]);
    const [cls, kind, classes] = await open(pdf);
    assert.equal(cls, "ViewerTab");
    assert.equal(kind, "pdf");
    assert.ok(classes.includes("pdf"), classes.join(" "));
    await s.waitFor(() => s.script(`return !!lastTab.content.querySelector('.pdf-page[data-page="1"][data-rendered]');`));
    const text = await s.asyncScript(`
      const page = await lastTab.content.pdfDocument.getPage(2);
      const tc = await page.getTextContent();
      return tc.items.map((i) => i.str).join("");`);
    assert.equal(text, "Bonjour Velmor page 2");
    // pdf.js parses in its own worker, loaded from the program.
    assert.equal(await s.asyncScript(`return (await velmorViewers.loadViewers()).pdfWorker().port instanceof Worker;`), true);
    const pages = await s.script(`return lastTab.content.querySelectorAll(".pdf-page").length;`);
    assert.equal(pages, 3);
    // The canvas holds ink: a page rendered white only would be empty.
    const inked = await s.script(`
      const c = lastTab.content.querySelector(".pdf-page canvas");
      const d = c.getContext("2d").getImageData(0, 0, c.width, Math.floor(c.height / 4)).data;
      for (let i = 0; i < d.length; i += 4) if (d[i] < 100) return true;
      return false;`);
    assert.equal(inked, true);
    await s.screenshot("viewer-pdf");
  });

  // Past 8 MiB the viewer reads only the ranges the drawn pages need.
  const bigPdfShows = async (path, backendCode, want) => {
    await open(path, backendCode);
    await s.waitFor(() => s.script(`return !!lastTab.content.querySelector('.pdf-page[data-page="1"][data-rendered]');`));
    const text = await s.asyncScript(`
      const tc = await (await lastTab.content.pdfDocument.getPage(1)).getTextContent();
      return [tc.items.map((i) => i.str).join(""), lastTab.bytes];`);
    assert.deepEqual(text, [want, null]);
  };

  await t.test("a large PDF is read by ranges", async () => {
    const pdf = join(home, "grand.pdf");
    execFileSync("python3", [join(FIXTURES, "make-pdf.py"), pdf, "2", "Grand", "9"]);
    await bigPdfShows(pdf, "velmorViewers.localBackend", "Grand page 1");
  });

  await t.test("an image shows", async () => {
    const pic = join(home, "photo.PNG");
    writeFileSync(pic, png(40, 30, [20, 200, 20]));
    const [cls, kind] = await open(pic);
    assert.deepEqual([cls, kind], ["ViewerTab", "image"]);
    await s.waitFor(() => s.script(`const i = lastTab.content.querySelector("img"); return !!i && i.complete && i.naturalWidth === 40;`));
    await s.screenshot("viewer-image");
  });

  await t.test("an archive lists its entries with the local extraction action", async () => {
    execFileSync("sh", ["-c", 'cd "$1" && mkdir -p pack && echo hi > pack/a.txt && tar czf pack.tgz pack && rm -r pack', "sh", home]);
    await open(join(home, "pack.tgz"));
    const seen = await s.script(`return [
      [...lastTab.content.querySelectorAll(".archive-sum button")].map((b) => b.textContent),
      [...lastTab.content.querySelectorAll("tbody tr")].map((tr) => tr.firstChild.textContent)];`);
    assert.equal(seen[0].length, 1);
    assert.ok(seen[1].includes("pack/a.txt"), JSON.stringify(seen));
    await s.screenshot("viewer-archive");
  });

  await t.test("a text file still opens in the text tab", async () => {
    writeFileSync(join(home, "notes.md"), "# x\n");
    const [cls] = await open(join(home, "notes.md"));
    assert.notEqual(cls, "ViewerTab");
  });

  await t.test("Markdown renders sanitised: its scripts do not run", async () => {
    const md = join(home, "doc.md");
    writeFileSync(join(home, "dot.png"), png(3, 3, [0, 0, 255]));
    const text = `# Titre\n\nUn **mot**.\n\n<script>parent.pwned = 1; window.pwned = 1;</script>\n\n<img src="x" onerror="parent.pwned = 2">\n\n![dot](dot.png)\n\n[lien](javascript:parent.pwned=3)\n`;
    const seen = await s.asyncScript(`
      const f = document.createElement("iframe");
      f.id = "md-under-test";
      f.style.cssText = "position:fixed;left:0;top:0;width:700px;height:400px;z-index:9999";
      document.body.append(f);
      const p = new velmorViewers.MarkdownPreview(f, () => {});
      await new Promise((r) => f.addEventListener("load", r, { once: true }));
      await p.show(arguments[0], velmorViewers.localBackend, arguments[1], null);
      await new Promise((r) => setTimeout(r, 300));
      const d = f.contentDocument;
      // Were anything to slip through the sanitiser, the page's policy still
      // refuses inline scripts in the frame.
      const sc = d.createElement("script");
      sc.textContent = "parent.pwned = 4";
      d.body.append(sc);
      await new Promise((r) => setTimeout(r, 100));
      sc.remove();
      return [d.querySelector("h1")?.textContent, d.querySelectorAll("script").length,
        [...d.querySelectorAll("img")].map((i) => (i.getAttribute("onerror") ?? "") + (i.src.startsWith("data:image/png") ? "inlined" : "")),
        d.querySelector("a")?.getAttribute("href") ?? null, window.pwned ?? null, f.contentWindow.pwned ?? null];`, text, md);
    assert.deepEqual(seen, ["Titre", 0, ["", "inlined"], null, null, null]);
    await s.screenshot("preview-markdown");
    // A web link goes to the opener, never into the frame.
    await s.script(`document.getElementById("md-under-test").remove();`);
  });

  await t.test("Markdown links open outside; SVG shapes pick their tag", async () => {
    const opened = await s.asyncScript(`
      const f = document.createElement("iframe");
      f.id = "md-links";
      f.style.cssText = "position:fixed;left:0;top:0;width:700px;height:400px;z-index:9999";
      document.body.append(f);
      globalThis.openedLinks = [];
      const p = new velmorViewers.MarkdownPreview(f, (u) => openedLinks.push(u));
      await new Promise((r) => f.addEventListener("load", r, { once: true }));
      await p.show("[site](https://example.org/x)", velmorViewers.localBackend, "/tmp/a.md", null);
      return f.contentDocument.querySelectorAll("a").length;`);
    assert.equal(opened, 1);
    await s.cmd("POST", "/frame", { id: { [FRAME]: await s.find("#md-links") } });
    await s.click(await s.find("a"));
    await s.cmd("POST", "/frame", { id: null });
    assert.deepEqual(await s.script(`document.getElementById("md-links").remove(); return openedLinks;`),
      ["https://example.org/x"]);

    const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="200" height="100" onload="parent.pwnedSvg=1">\n' +
      '  <!-- <rect/> -->\n  <circle cx="50" cy="50" r="40" fill="red"/>\n  <script>parent.pwnedSvg=2</script>\n</svg>';
    const picked = await s.asyncScript(`
      const f = document.createElement("iframe");
      f.id = "svg-under-test";
      f.style.cssText = "position:fixed;left:0;top:0;width:500px;height:300px;z-index:9999";
      document.body.append(f);
      const p = new velmorViewers.SvgPreview(f);
      globalThis.svgPicks = [];
      p.onPick = (a, b) => svgPicks.push(arguments[0].slice(a, b));
      await new Promise((r) => f.addEventListener("load", r, { once: true }));
      p.show(arguments[0], arguments[0].indexOf("circle") + 3);
      // drawn once the preview's own load has finished; then a moment for a handler that slipped through
      for (const end = Date.now() + 10000; !f.contentDocument.querySelector("#scene circle") && Date.now() < end;)
        await new Promise((r) => setTimeout(r, 20));
      await new Promise((r) => setTimeout(r, 200));
      const box = f.contentDocument.getElementById("box");
      const circle = f.contentDocument.querySelector("circle");
      const r = circle.getBoundingClientRect();
      return [box.style.display, Math.round(r.width), window.pwnedSvg ?? null];`, svg);
    assert.deepEqual(picked, ["block", 80, null]);
    await s.cmd("POST", "/frame", { id: { [FRAME]: await s.find("#svg-under-test") } });
    await s.click(await s.find("circle"));
    await s.cmd("POST", "/frame", { id: null });
    await s.screenshot("preview-svg");
    const bad = await s.asyncScript(`
      globalThis.svgPreviewOf = null;
      const f = document.getElementById("svg-under-test");
      return svgPicks;`);
    assert.deepEqual(bad, ['<circle cx="50" cy="50" r="40" fill="red"/>']);
    await s.script(`document.getElementById("svg-under-test").remove();`);
  });

  // Shows PAGE for a file in `folder` of `backendCode` in a preview frame, then
  // reads what the page got from inside the frame.
  const preview = async (backendCode, path, racine, shot) => {
    const address = await s.asyncScript(`
      const f = document.createElement("iframe");
      f.id = "page-under-test";
      f.style.cssText = "position:fixed;left:0;top:0;width:700px;height:400px;z-index:9999";
      document.body.append(f);
      const p = new velmorViewers.PagePreview(f, ${backendCode}, arguments[0], () => arguments[1]);
      globalThis.pageUnderTest = p;
      const loaded = new Promise((r) => f.addEventListener("load", r, { once: true }));
      await p.show(arguments[2]);
      await loaded;
      return p.address;`, path, racine, PAGE);
    assert.match(String(address), /^pageweb:\/\/p\d+\/index\.html$/);
    await s.cmd("POST", "/frame", { id: { [FRAME]: await s.find("#page-under-test") } });
    await s.waitFor(async () => (await s.script("return document.title;")).includes("fetch:"));
    const seen = await s.script(`return [document.title, getComputedStyle(document.body).backgroundColor,
      document.getElementById("pic").naturalWidth, document.getElementById("out").naturalWidth, location.href];`);
    await s.cmd("POST", "/frame", { id: null });
    await s.screenshot(shot);
    await s.script(`pageUnderTest.dispose(); document.getElementById("page-under-test").remove();`);
    return [seen, address];
  };

  const expectConfined = ([seen, address]) => {
    const [title, bg, pic, out, href] = seen;
    assert.equal(bg, "rgb(10, 20, 30)");
    assert.equal(pic, 7);
    assert.equal(out, 0);
    assert.equal(href, address);
    const parts = title.split("|");
    assert.equal(parts[0], "bridge:undefined");
    assert.equal(parts[1], "parent:throws");
    // The handler may be visible to frames; without the top frame's token
    // every call is refused.
    assert.ok(parts[2] === "handler:absent" || parts[2] === 'handler:{"err":"Appel refusé"}', parts[2]);
  };

  await t.test("an HTML page previews from a local folder and cannot reach the bridge", async () => {
    const site = join(home, "site");
    makeSite(site);
    writeFileSync(join(home, "secret.png"), png(9, 9, [1, 1, 1]));
    const seen = await preview("velmorViewers.localBackend", join(site, "index.html"), site, "preview-page-local");
    expectConfined(seen);
  });

  await t.test("an HTML page previews from the SFTP server", async () => {
    const { dir: serverDir, port, key } = startSshd(t, USER, "E2e-View-Pass-5");
    const served = join(serverDir, "served");
    makeSite(join(served, "www"));
    writeFileSync(join(served, "secret.png"), png(9, 9, [1, 1, 1]));
    execFileSync("python3", [join(FIXTURES, "make-pdf.py"), join(served, "grand.pdf"), "2", "Distant", "9"]);
    spawnSync("chown", ["-R", USER, served]);
    writeSftpClient(home, { id: "srv", name: "Serveur", port, user: USER, path: served, key });
    const { conn } = r(await s.invoke("sftp_connect", { clientId: "srv", password: null }));
    const seen = await preview(`velmorUi.remoteBackend("sftp", ${conn}, "Serveur", "SFTP")`, join(served, "www/index.html"),
      join(served, "www"), "preview-page-sftp");
    expectConfined(seen);
    await bigPdfShows(join(served, "grand.pdf"), `velmorUi.remoteBackend("sftp", ${conn}, "Serveur", "SFTP")`,
      "Distant page 1");
  });

  await t.test("an HTML page previews from the FTPS server; PDFs on it render", async () => {
    const { dir, ports } = startFtpServers(t);
    // pure-ftpd serves its folder as the account 65534.
    const served = join(dir, "srv", "pure");
    makeSite(join(served, "www"));
    writeFileSync(join(served, "secret.png"), png(9, 9, [1, 1, 1]));
    execFileSync("python3", [join(FIXTURES, "make-pdf.py"), join(served, "petit.pdf"), "2", "Serveur FTP"]);
    execFileSync("python3", [join(FIXTURES, "make-pdf.py"), join(served, "grand.pdf"), "2", "Lointain", "9"]);
    spawnSync("chown", ["-R", "-h", "65534:65534", served]);
    const cfg = join(home, ".config", "ch.tolvrik.velmor");
    mkdirSync(cfg, { recursive: true });
    writeFileSync(join(cfg, "clients.json"), JSON.stringify([{
      id: "ftpv", name: "FTP", group: "", protocol: "ftp", host: "127.0.0.1", port: ports.pure, user: FTP_USER,
      path: "/", key_file: "", local_path: "", source: "", ftp_tls: "sans-verif",
    }], null, 2));
    const { conn } = r(await s.invoke("ftp_connect", { clientId: "ftpv", password: FTP_PASS }));
    const backend = `velmorUi.remoteBackend("ftp", ${conn}, "FTP", "FTP")`;
    expectConfined(await preview(backend, "/www/index.html", "/www", "preview-page-ftp"));

    const [cls, kind] = await open("/petit.pdf", backend);
    assert.deepEqual([cls, kind], ["ViewerTab", "pdf"]);
    await s.waitFor(() => s.script(`return !!lastTab.content.querySelector('.pdf-page[data-page="1"][data-rendered]');`));
    const text = await s.asyncScript(`
      const tc = await (await lastTab.content.pdfDocument.getPage(2)).getTextContent();
      return tc.items.map((i) => i.str).join("");`);
    assert.equal(text, "Serveur FTP page 2");
    await s.screenshot("viewer-pdf-ftp");
    await bigPdfShows("/grand.pdf", backend, "Lointain page 1");
  });

  await t.test("Textes mode: a text edited in the page preview goes back into the HTML source", async () => {
    const site = join(home, "textes");
    mkdirSync(site, { recursive: true });
    const page = join(site, "page.html");
    writeFileSync(page, `<!DOCTYPE html><html><head><title>T</title></head><body>
<h1>Titre</h1>
<p>Un paragraphe.</p>
<p><a id="lien" href="autre.html">Un lien</a></p>
</body></html>
`);
    await s.asyncScript(`
      const ws = velmorUi.workspaces.state.current;
      globalThis.lastTab = await velmorUi.workspaces.openInWorkspace(ws, velmorViewers.localBackend, arguments[0]);
      return 1;`, page);
    await s.waitFor(() => s.script(`return !!lastTab.view && !!lastTab.tools?.();`));
    const pencil = await s.elementBy(`return [...lastTab.tools().querySelectorAll("button")]
      .find((b) => b.title === velmorUi.translate("Modifier les textes dans l'aperçu"));`);
    await s.click(pencil);
    await s.waitFor(() => s.script(`return !lastTab.frame.classList.contains("hidden") && lastTab.pencilBtn.classList.contains("active");`));
    const frame = await s.elementBy(`return lastTab.frame;`);
    await s.cmd("POST", "/frame", { id: { [FRAME]: frame } });
    await s.waitFor(async () => (await s.script(`return document.querySelectorAll("velmor-t").length;`)) === 3);
    const para = await s.find('velmor-t[data-i="1"]');
    await s.click(para);
    await s.cmd("POST", "/frame", { id: null });
    // The focused text is selected in the editor, whose focus stays away.
    await s.waitFor(() => s.script(`const m = lastTab.view.state.selection.main;
      return lastTab.view.state.sliceDoc(m.from, m.to) === "Un paragraphe.";`));
    await s.cmd("POST", "/frame", { id: { [FRAME]: frame } });
    await s.script(`const e = document.querySelector('velmor-t[data-i="1"]');
      const r = document.createRange(); r.selectNodeContents(e);
      getSelection().removeAllRanges(); getSelection().addRange(r); return 1;`);
    await s.keys("Deux <mots>");
    await s.keys(Keys.ENTER);
    await s.keys("& fin");
    // A link clicked in this mode does not navigate.
    await s.click(await s.find('velmor-t[data-i="2"]'));
    await s.script(`const e = document.querySelector('velmor-t[data-i="2"]');
      const r = document.createRange(); r.selectNodeContents(e); r.collapse(false);
      getSelection().removeAllRanges(); getSelection().addRange(r); return 1;`);
    await s.keys("!");
    const here = await s.script(`return location.href;`);
    await s.cmd("POST", "/frame", { id: null });
    await s.waitFor(() => s.script(`return lastTab.view.state.doc.toString().includes("&amp; fin")
      && lastTab.view.state.doc.toString().includes("lien!</a>");`));
    const doc = await s.script(`return lastTab.view.state.doc.toString();`);
    // WebKit keeps a placeholder line break after a typed one at the end of a
    // block; it comes back as one more (invisible) <br>.
    assert.match(doc, /<h1>Titre<\/h1>\n<p>Deux &lt;mots&gt;<br>&amp; fin(<br>)?<\/p>/);
    assert.ok(doc.includes('<a id="lien" href="autre.html">Un lien!</a>'), doc);
    assert.match(here, /^pageweb:\/\/p\d+\/(.*\/)?page\.html$/);
    await s.screenshot("preview-textes");
    // Leaving the mode shows the page without its editing marks.
    await s.click(pencil);
    assert.equal(await s.script(`return lastTab.textesOn;`), false);
    await s.waitFor(async () => {
      await s.cmd("POST", "/frame", { id: { [FRAME]: frame } });
      const n = await s.script(`return document.readyState === "complete" && !!document.querySelector("h1")
        ? document.querySelectorAll("velmor-t").length : -1;`);
      await s.cmd("POST", "/frame", { id: null });
      return n === 0;
    });
    assert.equal(await s.script(`return velmorUi.workspaces.allTabs().includes(lastTab) && lastTab.header.classList.contains("dirty");`), true);
  });
});

// The red pixels of the first page of a PDF rendered at `dpi`: their box and the page size, in pixels.
function redBox(pdf, dpi) {
  const prefix = join(dirname(pdf), "page");
  execFileSync("pdftoppm", ["-r", String(dpi), "-f", "1", "-l", "1", "-singlefile", pdf, prefix]);
  const ppm = readFileSync(`${prefix}.ppm`);
  const [, w, h, max] = /^P6\s+(\d+)\s+(\d+)\s+(\d+)\s/.exec(ppm.toString("latin1", 0, 40)).map(Number);
  const start = ppm.length - w * h * 3;
  assert.equal(max, 255);
  const box = { left: w, right: -1, top: h, bottom: -1, width: w, height: h };
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const i = start + (y * w + x) * 3;
      if (ppm[i] > 150 && ppm[i + 1] < 100 && ppm[i + 2] < 100) {
        box.left = Math.min(box.left, x);
        box.right = Math.max(box.right, x);
        box.top = Math.min(box.top, y);
        box.bottom = Math.max(box.bottom, y);
      }
    }
  }
  return box;
}

test("an image prints from its viewer on one page, scaled down and centred", async (t) => {
  const dir = mkdtempSync(join(tmpdir(), "velmor-e2e-print-"));
  const pdf = join(dir, "out.pdf");
  const s = await Session.start({ env: { VELMOR_PRINT_TO_FILE: pdf } });
  t.after(() => {
    s.stop();
    rmSync(dir, { recursive: true, force: true });
  });
  await s.waitFor(() => s.script("return !!globalThis.velmorViewers && !!velmorUi.workspaces.state.current"));
  // 6,000 pixels tall: about seven pages at its own size.
  const pic = join(s.home, "haute.png");
  writeFileSync(pic, png(300, 6000, [220, 20, 20]));
  await s.asyncScript(`const ws = velmorUi.workspaces.state.current;
    const tab = await velmorUi.workspaces.openInWorkspace(ws, velmorViewers.localBackend, arguments[0]);
    await tab.shown();
    await tab.print();
    return 1;`, pic);
  const printed = await inPrintWindow(s, async () => {
    assert.equal(await s.title(), "haute.png");
    await s.waitFor(() => s.script(`const i = document.querySelector("#doc img"); return !!i && i.complete && i.naturalHeight === 6000;`));
    const g = await s.script(`const i = document.querySelector("#doc img"), d = document.getElementById("doc");
      const r = i.getBoundingClientRect(), b = d.getBoundingClientRect(), cs = getComputedStyle(d);
      const mm = (() => { const e = document.createElement("div"); e.style.height = "250mm"; d.append(e);
        const v = e.getBoundingClientRect().height; e.remove(); return v; })();
      return { height: r.height, width: r.width, mm250: mm,
        left: r.left - b.left - parseFloat(cs.paddingLeft), right: b.right - parseFloat(cs.paddingRight) - r.right };`);
    assert.ok(Math.abs(g.height - g.mm250) < 1, JSON.stringify(g));
    assert.ok(Math.abs(g.width - g.height * 300 / 6000) < 1, JSON.stringify(g));
    assert.ok(g.left > 10 && Math.abs(g.left - g.right) <= 1, JSON.stringify(g));
    assert.deepEqual(await s.invoke("print_now"), { ok: null });
  });
  assert.ok(printed, "the print window is reachable");
  // The print backend writes the file after the job is sent; a whole PDF ends with %%EOF.
  await s.waitFor(() => existsSync(pdf) && /%%EOF\s*$/.test(readFileSync(pdf, "latin1").slice(-64)), { timeout: 20000 });
  assert.match(execFileSync("pdfinfo", [pdf], { encoding: "utf8" }), /^Pages:\s+1$/m);
  // On paper: the whole image, at most 250 mm high, in the middle of the page.
  const dpi = 50;
  const box = redBox(pdf, dpi);
  const mm = (px) => px / dpi * 25.4;
  // Twice in four loaded 2-core runs the page had no red: what the PDF holds tells why.
  assert.ok(box.bottom > 0, `the image is on the page; the PDF's images:\n${spawnSync("pdfimages", ["-list", pdf], { encoding: "utf8" }).stdout}`);
  const tall = mm(box.bottom - box.top + 1);
  assert.ok(tall > 200 && tall <= 251, `${tall} mm high`);
  const middle = mm((box.left + box.right + 1) / 2), pageMiddle = mm(box.width / 2);
  assert.ok(Math.abs(middle - pageMiddle) < 4, `centre at ${middle} mm, page centre at ${pageMiddle} mm`);
});
