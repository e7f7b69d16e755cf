// The terminal tab: an emulator (loaded on first use, so start-up never parses
// it) on a local or SSH terminal of the native side.
import { api, invoke, listen } from "./api.js";
import { translate } from "./i18n.js";
import { confirmDialog, showStatus } from "./frame.js";
import { Tab } from "./tabs.js";
import { printPlain } from "./printpage.js";
import {
  clipboardKey, describeLocal, InputWriter, installRouting, isShiftEnter, makeRouting, OutputQueue,
  PaintThrottle, recycleLinesInPlace, WriteSizer,
} from "./termcore.js";

export const routing = makeRouting(api);

let routingReady = null;
export function startRouting() {
  routingReady ??= installRouting(routing, listen).catch(() => {});
  userShell();
  return routingReady;
}

// The shell a local tab without a command runs, asked once: tabs are titled after it.
let shellName = null;
let shellAsked = null;
function userShell() {
  shellAsked ??= api.ptyShell().then((name) => (shellName = String(name || "sh")), () => (shellName = "sh"));
  return shellAsked;
}

// The start-up workspace shows a terminal: its emulator is fetched and parsed
// once the page has painted, so the first frame never waits for it. A window
// that gets no frames (hidden) goes on after a short while.
const painted = new Promise((resolve) => {
  if (typeof requestAnimationFrame === "function")
    requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 0)));
  setTimeout(resolve, 250);
});

let emulator = null;
function loadEmulator() {
  if (!emulator) {
    const css = document.createElement("link");
    css.rel = "stylesheet";
    css.href = "xterm.css";
    document.head.appendChild(css);
    emulator = import("./xterm-entry.js");
  }
  return emulator;
}

const SETTINGS = {
  fontFamily: "Menlo, 'DejaVu Sans Mono', 'Liberation Mono', monospace",
  fontSize: 13,
  lineHeight: 1.15,
  cursorBlink: true,
  scrollback: 5000,
  macOptionIsMeta: false,
  allowProposedApi: true,  // the Unicode version switch
  theme: {
    background: "#141518", foreground: "#d6d7dc", cursor: "#e9a23b", cursorAccent: "#141518",
    selectionBackground: "#4a3d26", black: "#2a2b30", red: "#ff7b72", green: "#4cd06a", yellow: "#e9a23b",
    blue: "#8fb8ff", magenta: "#d59bf6", cyan: "#7fd6c2", white: "#d6d7dc", brightBlack: "#6f7480",
    brightRed: "#ffa198", brightGreen: "#7ee08f", brightYellow: "#f2c46d", brightBlue: "#b8d1ff",
    brightMagenta: "#e4bdfb", brightCyan: "#a8e8d9", brightWhite: "#ffffff",
  },
};

// Writes handed to the emulator and not parsed yet: the one it parses and the
// next, ready when it is done. What arrives meanwhile waits in the tab and
// makes the write after a whole one, not a write per delivery (each write
// costs a frame).
const WRITES_AHEAD = 2;
// The native side keeps a few MiB undrawn at most (what an interrupt waits
// behind: a fraction of a second of parsing); acknowledged in steps well under
// that, so reading never stalls. A smaller window halved the throughput.
const ACK_EVERY = 256 << 10;
// A paste longer than this (characters) asks first.
const PASTE_ASK = 1 << 20;
// The emulator parses one write without a break: a write takes about this
// long (ms), at least a small piece, so the page answers within a frame or so
// even under a flood, while painting once per write instead of once per 64
// KiB leaves most of the page's time to parsing.
const WRITE_MS = 50;
// With more output than this (bytes) waiting for the emulator, the tab is far
// behind: it repaints a few times a second, not every frame.
const PAINT_BEHIND = 512 << 10;

// The emulator has no public way to space its repaints: its render service's
// debouncer (one repaint per animation frame) and its scroll bar's update (run
// for every line scrolled: about a third of its parsing time under a flood)
// are wrapped, when the emulator has them, so that while held both go through
// a PaintThrottle. Answers what holds or releases them, and stops them when
// the tab goes (or null).
function throttlePaints(term) {
  const core = term._core;
  const debouncer = core?._renderService?._renderDebouncer;
  if (typeof debouncer?.refresh !== "function") return null;
  const refresh = debouncer.refresh.bind(debouncer);
  const viewport = core._viewport;
  const sync = typeof viewport?._sync === "function" ? viewport._sync : null;
  let unsynced = false;
  const syncNow = () => {
    if (!unsynced) return;
    unsynced = false;
    sync.call(viewport);
  };
  const throttle = new PaintThrottle((start, end, count) => {
    syncNow();
    refresh(start, end, count);
  });
  debouncer.refresh = (start, end, count) => throttle.request(start ?? 0, end ?? count - 1, count);
  if (sync) {
    // Called without a line for each line scrolled, in the middle of parsing:
    // done once the emulator has parsed what it has, or at the next repaint
    // while held.
    viewport._sync = (ydisp) => {
      if (ydisp !== undefined) return sync.call(viewport, ydisp);
      if (unsynced) return;
      unsynced = true;
      if (!throttle.held) queueMicrotask(syncNow);
    };
  }
  return {
    hold(on) {
      throttle.hold(on);
      if (!on) syncNow();
    },
    stop: () => throttle.stop(),
  };
}

// The native menu leaves every key to a focused terminal.
let focusedTab = null;
function setFocused(tab, on) {
  if (on) focusedTab = tab;
  else if (focusedTab === tab) focusedTab = null;
  else return;
  invoke("set_terminal_focus", { focused: on }).catch(() => {});
}

const encoder = new TextEncoder();
const EMPTY = new Uint8Array(0);

export class TerminalTab extends Tab {
  constructor(spec) {
    super(!!spec.remote);
    this.spec = Object.freeze({ ...spec });
    this.io = spec.ssh ? routing.ssh : routing.local;
    this.pty = null;
    this.term = null;
    this.fit = null;
    this.starting = null;
    this.disposed = false;
    this.queue = new OutputQueue();  // output waiting for the emulator
    this.inEmulator = 0;  // bytes written to the emulator, not parsed yet
    this.writes = 0;      // and in how many writes
    this.received = 0;    // every byte of output that reached the tab
    this.drawn = 0;       // parsed by the emulator, not yet acknowledged
    this.pumpQueued = false;
    this.paints = null;   // holds the emulator's repaints while far behind
    this.behind = false;
    // a write is acknowledged whole: a quarter of the window keeps the native side reading
    this.sizer = new WriteSizer({ ms: WRITE_MS, max: 1 << 20 });
    this.content.classList.add("term");
    this.header.classList.add("term");
    this.setTitle(spec.title);
    if (shellName) this.nameShell(shellName);
    let timer = null;
    if (typeof ResizeObserver !== "undefined") {
      new ResizeObserver(() => {
        clearTimeout(timer);
        timer = setTimeout(() => this.resized(), 30);
      }).observe(this.content);
    }
    // a very long paste is asked about before the emulator sees it
    this.content.addEventListener("paste", (e) => {
      const text = e.clipboardData?.getData("text/plain") ?? "";
      if (text.length <= PASTE_ASK || !this.term) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      this.paste(text);
    }, true);
    this.content.addEventListener("focusin", () => setFocused(this, true));
    this.content.addEventListener("focusout", (e) => {
      if (!this.content.contains(e.relatedTarget)) setFocused(this, false);
    });
  }

  cwd() { return this.spec.remote ? null : this.spec.cwd; }

  // A local tab without a command is titled after the shell that runs in it.
  nameShell(name) {
    const s = this.spec;
    if (s.ssh || s.command || s.program) return;
    const { title } = describeLocal(s.cwd, undefined, name);
    if (title === s.title) return;
    this.spec = Object.freeze({ ...s, title });
    this.setTitle(title);
  }

  async makeEmulator() {
    await painted;
    const { Terminal, FitAddon, Unicode11Addon } = await loadEmulator();
    if (this.term) return;
    this.term = new Terminal(SETTINGS);
    this.fit = new FitAddon();
    this.term.loadAddon(this.fit);
    // wide characters take two cells, as the shell counts them
    this.term.loadAddon(new Unicode11Addon());
    this.term.unicode.activeVersion = "11";
    recycleLinesInPlace(this.term._core?.buffer?.lines?.get(0));
    this.term.attachCustomKeyEventHandler((e) => {
      const clip = clipboardKey(e);
      if (clip) {
        // the paste itself comes from the native side, through the emulator's paste handling
        if (clip === "copy" && e.type === "keydown" && this.term.hasSelection())
          navigator.clipboard.writeText(this.term.getSelection()).catch(() => {});
        return false;
      }
      if (!isShiftEnter(e)) return true;
      if (e.type === "keydown" && this.pty !== null) this.io.write(this.pty, "\x1b\r").catch(() => {});
      return false;
    });
  }

  fitNow() {
    const r = this.content.getBoundingClientRect();
    if (r.width > 0 && r.height > 0) {
      try { this.fit.fit(); } catch { /* not laid out yet */ }
    }
  }

  start() {
    this.starting ??= this.run();
    return this.starting;
  }

  async run() {
    await this.makeEmulator();
    if (this.disposed) return;
    if (!this.term.element) {
      this.term.open(this.content);
      this.paints = throttlePaints(this.term);
    }
    this.fitNow();
    const { cols, rows } = this.term;
    const s = this.spec;
    let id;
    try {
      await startRouting();
      this.nameShell(await userShell());
      id = s.ssh
        ? await api.sshTermOpen(s.ssh.conn, cols, rows, s.ssh.dir || null)
        : await api.ptySpawn(cols, rows, s.cwd ?? null, s.program ?? null, s.args ?? null);
    } catch (e) {
      const text = translate("Terminal impossible : {}", translate(String(e)));
      this.term.write(`\x1b[31m${text}\x1b[0m\r\n`);
      showStatus(text, true);
      return;
    }
    if (this.disposed) {
      this.io.close(id).catch(() => {});
      return;
    }
    this.pty = id;
    this.io.register(id, this);
    this.input = new InputWriter((d) => this.io.write(id, d), (below) => this.io.drain(id, below));
    this.term.onData((d) => this.input.send(d));
    this.term.onResize(({ cols: c, rows: r }) => this.io.resize(id, c, r).catch(() => {}));
    // the grid may have changed while the terminal started
    if (this.term.cols !== cols || this.term.rows !== rows)
      this.io.resize(id, this.term.cols, this.term.rows).catch(() => {});
    if (s.command) this.io.write(id, `${s.command}\r`).catch(() => {});
  }

  // Pastes text as the emulator would (bracketed when the program asks); a
  // very long one only once the user agrees.
  async paste(text) {
    if (!this.term || this.disposed) return;
    if (text.length > PASTE_ASK) {
      const size = `${(text.length / (1 << 20)).toFixed(1)}`;
      const ok = await confirmDialog(translate("Coller {} Mio de texte dans ce terminal ?", size), translate("Coller"));
      if (!ok || this.disposed) return;
    }
    this.term.paste(text);
    this.takeFocus();
  }

  // Output from the routing table, in order, with the function that lets its
  // array go once parsed (or null). The pieces of one delivery go to the
  // emulator as one write (a microtask later), and while the emulator is busy
  // what arrives meanwhile waits for the next write: few large writes, never
  // one per piece.
  feed(bytes, release = null) {
    this.received += bytes.length;
    this.queue.push(bytes, release);
    if (!this.pumpQueued) {
      this.pumpQueued = true;
      queueMicrotask(() => {
        this.pumpQueued = false;
        this.pump();
      });
    }
  }

  pump() {
    while (this.queue.size && this.writes < WRITES_AHEAD && this.term && !this.disposed) {
      const size = this.sizer.size();
      // while the emulator has a write to parse, the next one waits to be whole
      if (this.writes && this.queue.size < size) break;
      const { bytes: chunk, releases } = this.queue.take(size);
      this.inEmulator += chunk.length;
      this.writes++;
      // an empty write ahead tells when the emulator starts on this one
      let start = 0;
      this.term.write(EMPTY, () => (start = performance.now()));
      this.term.write(chunk, () => {
        this.sizer.parsed(chunk.length, performance.now() - start);
        for (const r of releases) r?.();
        this.inEmulator -= chunk.length;
        this.writes--;
        this.drawn += chunk.length;
        // the native side keeps reading while the tab keeps up
        if (this.pty !== null && (this.drawn >= ACK_EVERY || this.settled())) {
          this.io.ack(this.pty, this.drawn).catch(() => {});
          this.drawn = 0;
        }
        this.pump();
      });
    }
    // far behind from the moment the waiting output passes the mark until all of it is parsed
    this.behind = this.settled() ? false : this.behind || this.queue.size + this.inEmulator > PAINT_BEHIND;
    this.paints?.hold(this.behind);
  }

  // Everything received has been drawn into the emulator's buffer.
  settled() { return this.queue.size === 0 && this.inEmulator === 0; }

  ended() {
    this.header.classList.add("ended");
    this.feed(encoder.encode(`\r\n\x1b[2m[${translate("processus terminé")}]\x1b[0m\r\n`));
  }

  shown() {
    if (this.term?.element) this.resized();
    else {
      // The emulator and the shell may come seconds later on a loaded
      // machine: by then the user may be typing elsewhere (the search field,
      // a name in the tree), and the keys must not go to the shell.
      const before = document.activeElement;
      this.start().then(() => {
        if (this.host?.active === this && this.focusStayed(before)) this.takeFocus();
      });
    }
    this.takeFocus();
  }

  // Nothing else took the focus since `before`: it is still there, nowhere,
  // or already inside this tab.
  focusStayed(before) {
    const now = document.activeElement;
    return now === before || !now || now === document.body || this.content.contains(now);
  }

  takeFocus() { this.term?.focus(); }

  resized() {
    if (this.term?.element) this.fitNow();
  }

  hasFocus() { return this.content.contains(document.activeElement); }

  status() {
    return { where: { remote: !!this.spec.remote, text: this.spec.title }, lang: translate("Terminal"), enc: "", pos: "" };
  }

  canPrint() { return true; }

  print() {
    const lines = [];
    const buf = this.term?.buffer.active;
    for (let i = 0; buf && i < buf.length; i++) lines.push(buf.getLine(i)?.translateToString(true).replace(/\s+$/, "") ?? "");
    while (lines.length && lines[lines.length - 1] === "") lines.pop();
    const html = printPlain(lines.join("\n"), this.spec.title);
    return api.printOpen(this.spec.title, html);
  }

  async busy() {
    if (this.pty === null) return null;
    try {
      return await this.io.busy(this.pty);
    } catch {
      return null;
    }
  }

  async confirmClose() {
    const name = await this.busy();
    if (!name) return true;
    this.host?.activate(this);
    return confirmDialog(translate("« {} » tourne encore dans ce terminal : le fermer l'arrêtera.", name),
      translate("Fermer et arrêter"), true);
  }

  dispose() {
    this.disposed = true;
    setFocused(this, false);
    if (this.pty !== null) {
      this.io.unregister(this.pty);
      this.io.close(this.pty).catch(() => {});
    }
    this.queue.clear();
    this.paints?.stop();
    this.term?.dispose();
  }
}

// A local terminal tab in the layout's active group.
export function openLocalTerminal(layout, folder = null, command = undefined) {
  const tab = new TerminalTab(describeLocal(folder, command));
  layout.add(tab);
  return tab;
}
