// A small WebDriver client for the real program under WebKitWebDriver.
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, rmSync, readFileSync, readdirSync, existsSync, chmodSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import net from "node:net";

export const BINARY = process.env.VELMOR_BINARY;
export const XWIN = process.env.VELMOR_XWIN;
export const SHOTS = process.env.VELMOR_SHOTS || join(tmpdir(), "velmor-shots");

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

// WebDriver key codes.
export const Keys = Object.freeze({
  ENTER: "\uE007", ESCAPE: "\uE00C", DELETE: "\uE017", SHIFT: "\uE008", CONTROL: "\uE009", ALT: "\uE00A",
  DOWN: "\uE015", UP: "\uE013", LEFT: "\uE012", RIGHT: "\uE014", F2: "\uE032",
});

async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on("error", reject);
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// How long the program may take to show its page: a start beside other
// suites on a loaded 2-core machine took more than 15 s.
const START_MS = 60000;

// The number a shell wrote on a line of its own, or null while the file is
// missing or not yet written (`echo N > f` creates f before writing N).
function numberLine(f) {
  if (!existsSync(f)) return null;
  const m = /^(\d+)\n$/.exec(readFileSync(f, "utf8"));
  return m ? Number(m[1]) : null;
}

// True once the session's own driver answers on its port (not some other
// process that took the port first).
async function driverAnswers(s) {
  // A loaded machine may take long to start it: a deadline, not a count.
  for (const end = Date.now() + 30000; Date.now() < end && s.driver.exitCode === null;) {
    try {
      const r = await fetch(`http://127.0.0.1:${s.port}/status`);
      if (r.ok) {
        await sleep(100);
        return s.driver.exitCode === null;
      }
    } catch {}
    await sleep(100);
  }
  return false;
}

export class Session {
  // Starts WebKitWebDriver and the program in a private HOME.
  // wrap: run the program through a script that records its exit status in
  // `exitStatus()`.
  static async start({ env = {}, home, wrap = false } = {}) {
    if (!BINARY) throw new Error("VELMOR_BINARY not set");
    const s = new Session();
    s.home = home ?? mkdtempSync(join(tmpdir(), "velmor-e2e-"));
    s.ownHome = !home;
    for (const d of [".config", ".cache", ".local/share"]) mkdirSync(join(s.home, d), { recursive: true });
    let binary = BINARY;
    if (wrap) {
      binary = join(s.home, "velmor-wrapper.sh");
      writeFileSync(binary, `#!/bin/sh\n"${BINARY}" "$@" &\necho $! > "${join(s.home, "pid")}"\nwait $!\necho $? > "${join(s.home, "exit-status")}"\n`);
      chmodSync(binary, 0o755);
    }
    // A port picked free may be taken before the driver binds it: a driver
    // that exits instead of answering is started again on another port.
    s.log = "";
    const driverEnv = { ...process.env, HOME: s.home, XDG_CONFIG_HOME: join(s.home, ".config"),
      XDG_CACHE_HOME: join(s.home, ".cache"), XDG_DATA_HOME: join(s.home, ".local/share"),
      // No accessibility bus: GTK's bridge, the web processes' and WebKit's
      // lookup of one (which starts it through the session bus) are all off.
      NO_AT_BRIDGE: "1", WEBKIT_A11Y_BUS_ADDRESS: "", AT_SPI_BUS_ADDRESS: "unix:path=/nonexistent",
      ...env };
    // The driver and the program get a D-Bus session of their own, in the
    // driver's process group, unless the test brings one: services it starts
    // (the keyring) keep their files in the private HOME, and it ends with
    // the session. Without one GLib would autolaunch a bus on the X display
    // that outlives the session.
    const ownBus = env.DBUS_SESSION_BUS_ADDRESS ? [] : ["dbus-run-session", "--"];
    for (let attempt = 1; ; attempt++) {
      s.port = await freePort();
      const [command, ...args] = [...ownBus, "WebKitWebDriver", `--port=${s.port}`, "--host=127.0.0.1"];
      s.driver = spawn(command, args, {
        env: driverEnv,
        stdio: ["ignore", "pipe", "pipe"],
        // its own process group, so stop() can end the program it started
        // even when the session's deletion did not
        detached: true,
      });
      s.driver.stdout.on("data", (d) => (s.log += d));
      s.driver.stderr.on("data", (d) => (s.log += d));
      if (await driverAnswers(s)) break;
      s.endDriverGroup();
      if (attempt === 5) throw new Error(`WebKitWebDriver did not start\n${s.log.slice(-2000)}`);
    }
    // A failed start must not leave the driver and the program behind.
    try {
      const created = await s.raw("POST", "/session", {
        capabilities: { alwaysMatch: { browserName: "velmor",
          "webkitgtk:browserOptions": { binary, args: ["--automation"] } } },
      });
      s.id = created.sessionId;
      s.base = `/session/${s.id}`;
      await s.waitReady("velmorTest");
    } catch (e) {
      await s.stop();
      throw e;
    }
    return s;
  }

  async raw(method, path, body, signal) {
    const r = await fetch(`http://127.0.0.1:${this.port}${path}`, {
      method, headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body), signal,
    });
    const j = await r.json();
    if (!r.ok) throw new Error(`${method} ${path}: ${JSON.stringify(j.value)}\n${this.log.slice(-2000)}`);
    return j.value;
  }

  cmd(method, path, body) { return this.raw(method, `${this.base}${path}`, body); }

  // Runs a synchronous script in the page and returns its value.
  script(code, ...args) { return this.cmd("POST", "/execute/sync", { script: code, args }); }

  // Runs an async script: the code gets `done` as its last argument.
  async asyncScript(code, ...args) {
    return this.cmd("POST", "/execute/async", {
      script: `const done = arguments[arguments.length - 1]; (async () => { ${code} })().then(done, (e) => done({ __error: String(e) }));`,
      args,
    });
  }

  // Invokes a command through the page's own bridge; returns {ok} or {err}.
  async invoke(cmd, args) {
    return this.asyncScript(
      `try { return { ok: await velmorTest.invoke(arguments[0], arguments[1]) }; } catch (e) { return { err: String(e) }; }`,
      cmd, args ?? {});
  }

  // True when the page leaves a script unanswered for `ms` (it hangs); the
  // request stays with the driver until the page answers or goes.
  async unanswered(ms) {
    try {
      await fetch(`http://127.0.0.1:${this.port}${this.base}/execute/sync`, {
        method: "POST", headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ script: "return 1", args: [] }), signal: AbortSignal.timeout(ms),
      });
      return false;
    } catch (e) {
      if (e.name === "TimeoutError") return true;
      throw e;
    }
  }

  async title() { return this.cmd("GET", "/title"); }
  async find(css) { return (await this.cmd("POST", "/element", { using: "css selector", value: css }))[ELEMENT]; }
  async findAll(css) { return (await this.cmd("POST", "/elements", { using: "css selector", value: css })).map((e) => e[ELEMENT]); }
  async text(el) { return this.cmd("GET", `/element/${el}/text`); }
  async click(el) { return this.cmd("POST", `/element/${el}/click`, {}); }
  async type(el, text) { return this.cmd("POST", `/element/${el}/value`, { text }); }
  async windowRect() { return this.cmd("GET", "/window/rect"); }

  // Real input through WebDriver actions, as the user would produce it.
  // Pointer steps: {move: element | [x, y] (from the viewport), dx, dy, ms}, "down", "up", {pause: ms}.
  async pointer(steps) {
    const acts = [];
    for (const st of steps) {
      if (st === "down" || st === "up") acts.push({ type: st === "down" ? "pointerDown" : "pointerUp", button: 0 });
      else if (st.pause !== undefined) acts.push({ type: "pause", duration: st.pause });
      else if (Array.isArray(st.move)) acts.push({ type: "pointerMove", origin: "viewport", x: Math.round(st.move[0]), y: Math.round(st.move[1]), duration: st.ms ?? 0 });
      else acts.push({ type: "pointerMove", origin: { [ELEMENT]: st.move }, x: st.dx ?? 0, y: st.dy ?? 0, duration: st.ms ?? 0 });
    }
    await this.cmd("POST", "/actions", { actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: acts }] });
    await this.cmd("DELETE", "/actions");
  }

  // Keys typed into whatever has the focus; `held` keys (e.g. Keys.CONTROL) wrap the text.
  async keys(text, held = []) {
    const acts = [];
    for (const k of held) acts.push({ type: "keyDown", value: k });
    for (const ch of text) acts.push({ type: "keyDown", value: ch }, { type: "keyUp", value: ch });
    for (const k of [...held].reverse()) acts.push({ type: "keyUp", value: k });
    await this.cmd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions: acts }] });
  }

  // An element found by a script (e.g. one whose selector would need quoting).
  async elementBy(code, ...args) {
    const v = await this.script(code, ...args);
    return v?.[ELEMENT] ?? null;
  }

  // A new workspace starts with a terminal tab; tests of the tab machinery
  // start from an empty layout instead.
  async closeTabs() {
    return this.asyncScript(`
      for (const g of velmorUi.layout.groups()) for (const t of [...g.tabs]) await g.close(t);
      return velmorUi.layout.tabs().length;`);
  }

  // Runs `code` (an async script) inside a frame sandboxed with scripts only,
  // an opaque origin as the previews of server pages get, showing the app's
  // own page; the frame is removed afterwards.
  async inHostileFrame(code, ...args) {
    await this.script(`
      const frame = document.createElement("iframe");
      frame.id = "hostile";
      frame.setAttribute("sandbox", "allow-scripts");
      frame.src = "velmor://app/index.html";
      document.body.appendChild(frame);`);
    const frame = await this.find("#hostile");
    await this.cmd("POST", "/frame", { id: { [ELEMENT]: frame } });
    try {
      return await this.asyncScript(code, ...args);
    } finally {
      await this.cmd("POST", "/frame", { id: null });
      await this.script(`document.getElementById("hostile").remove()`);
    }
  }

  async screenshot(name) {
    // let the page paint what the test just changed
    await this.asyncScript(`await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      await new Promise((r) => setTimeout(r, 150)); return 1;`).catch(() => {});
    const b64 = await this.cmd("GET", "/screenshot");
    mkdirSync(SHOTS, { recursive: true });
    const file = join(SHOTS, `${name}.png`);
    writeFileSync(file, Buffer.from(b64, "base64"));
    return file;
  }

  async waitFor(pred, { timeout = 15000, interval = 100 } = {}) {
    const end = Date.now() + timeout;
    let last;
    while (Date.now() < end) {
      try {
        last = await pred();
        if (last) return last;
      } catch (e) {
        last = e;
      }
      await sleep(interval);
    }
    throw new Error(`condition not met in ${timeout} ms (last: ${last})\n${this.log.slice(-2000)}`);
  }

  // The page shown has started (after a start, a reload or in a new window)
  // and, unless null, its test global is there.
  waitReady(global = "velmorUi") {
    return this.waitFor(() => this.script(`return document.documentElement.dataset.ready === "1"
      && (!arguments[0] || !!window[arguments[0]]);`, global), { timeout: START_MS });
  }

  // The wrapped program's exit status, or null while it runs.
  exitStatus() {
    return numberLine(join(this.home, "exit-status"));
  }

  // The wrapped program's process id.
  pid() {
    return numberLine(join(this.home, "pid"));
  }

  // True once a process of this session (the driver's process group) holds
  // an inotify watch on `dir`: a change made from outside is seen from then on.
  watches(dir) {
    const ino = statSync(dir).ino.toString(16);
    const group = spawnSync("pgrep", ["-g", String(this.driver.pid)], { encoding: "utf8" }).stdout;
    for (const pid of group.split("\n").filter(Boolean)) {
      // a process or descriptor may go while it is read
      const read = (f) => { try { return f(); } catch { return null; } };
      for (const fd of read(() => readdirSync(`/proc/${pid}/fdinfo`)) ?? []) {
        const info = read(() => readFileSync(`/proc/${pid}/fdinfo/${fd}`, "utf8")) ?? "";
        if (info.split("\n").some((l) => l.startsWith("inotify ") && l.includes(` ino:${ino} `))) return true;
      }
    }
    return false;
  }

  // Ends the driver, the program it started and the driver's private bus.
  endDriverGroup() {
    if (this.driver?.pid) { try { process.kill(-this.driver.pid, "SIGKILL"); } catch {} }
  }

  async stop() {
    // a hung page may hold the driver: the group is ended below anyway
    try { if (this.id) await this.raw("DELETE", this.base, undefined, AbortSignal.timeout(20000)); } catch {}
    const pid = this.pid();
    if (pid && this.exitStatus() === null) { try { process.kill(pid, "SIGKILL"); } catch {} }
    this.driver?.kill("SIGTERM");
    // A program left behind (a quit that waited on a question) keeps the
    // driver's output open and this process alive: end the whole group.
    this.endDriverGroup();
    this.driver?.stdout?.destroy();
    this.driver?.stderr?.destroy();
    // the program's helper processes may still be writing their caches
    if (this.ownHome) {
      try { rmSync(this.home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 }); } catch {}
    }
  }
}

// A private OpenSSH server for one test (the fixture binds a port of its own
// choosing), stopped and removed when the test ends. Answers {dir, port}; the
// client key is dir/client_ed25519.
// The private sshd fixture lives in sshd.mjs; older tests import it from here.
export { startSshd } from "./sshd.mjs";

// Stores preferences and loads the page again, as a new start would.
export async function restartWith(s, prefs) {
  await s.script(`for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, v);
    document.documentElement.dataset.ready = ""; location.reload(); return 1;`, prefs);
  await s.waitReady();
}

// Runs fn with the session switched to the print window, once its page is
// ready; answers whether there was one.
export async function inPrintWindow(s, fn) {
  let found = false;
  for (const h of await s.cmd("GET", "/window/handles")) {
    await s.cmd("POST", "/window", { handle: h });
    if ((await s.cmd("GET", "/url")) !== "velmor://app/print.html") continue;
    await s.waitReady(null);
    await fn();
    found = true;
  }
  return found;
}

// The text of a PDF once it is whole (pdftotext reads it), else "".
export function pdfText(pdf, args = []) {
  if (!existsSync(pdf)) return "";
  const r = spawnSync("pdftotext", [...args, pdf, "-"], { encoding: "utf8" });
  return r.status === 0 ? r.stdout : "";
}
