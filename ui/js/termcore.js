// Terminal tabs without a DOM: their descriptions, the key rule, and the
// routing of output events to tabs (with the output that comes before a tab).

// One word for a POSIX shell: single quotes, each inner quote as '\''.
export function shellQuote(text) {
  return `'${String(text).replaceAll("'", "'\\''")}'`;
}

// What a remote login shell runs to start in a folder (none: the default one).
export function remoteStart(dir) {
  const start = dir ? `cd ${shellQuote(dir)} 2>/dev/null; ` : "";
  return `${start}exec "$SHELL" -l`;
}

const lastComponent = (path) => String(path).slice(String(path).lastIndexOf("/") + 1);
const firstWord = (line) => String(line).trim().split(/\s+/)[0];

// Without a command line the tab runs the user's shell (its path, or its name).
export function describeLocal(folder = null, command = undefined, shell = "sh") {
  const title = `${command ? firstWord(command) : lastComponent(shell)} · ${folder ? lastComponent(folder) : "~"}`;
  const spec = { cwd: folder ?? null, title, remote: false };
  if (command) spec.command = command;
  return spec;
}

export function describeSshIntegrated(client, conn, dir) {
  return { cwd: null, ssh: { conn, dir: dir ?? null }, title: `ssh · ${client.name}`, remote: true };
}

// The system's OpenSSH client in a local terminal.
export function describeSsh(client, dir) {
  const target = client.user ? `${client.user}@${client.host}` : client.host;
  return {
    cwd: null,
    program: "ssh",
    args: ["-t", "-p", String(client.port), target, remoteStart(dir)],
    title: `ssh · ${client.name}`,
    remote: true,
  };
}

export function describeAgent(assistant, client, launch) {
  const command = [assistant.command, ...(launch.args ?? []).map(shellQuote)].join(" ");
  return { cwd: launch.cwd, command, title: `${firstWord(assistant.command)} · ${client.name}`, remote: true };
}

// Shift+Enter alone: the terminal gets ESC CR instead (a new line in programs
// that read Enter as "send").
export function isShiftEnter(e) {
  return e.key === "Enter" && e.shiftKey && !e.metaKey && !e.ctrlKey && !e.altKey;
}

// Ctrl+Shift+C and Ctrl+Shift+V: copy and paste as Linux terminals do, never
// a control character for the shell.
export function clipboardKey(e) {
  if (!e.ctrlKey || !e.shiftKey || e.altKey || e.metaKey) return null;
  const k = String(e.key).toLowerCase();
  return k === "c" ? "copy" : k === "v" ? "paste" : null;
}

export function decodeBase64(text) {
  if (typeof Uint8Array.fromBase64 === "function") return Uint8Array.fromBase64(text);
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// Output waiting for the emulator, as views on the arrays it arrived in, each
// with the function that lets its array go (or null). A write takes adjacent
// views on one array as one view, no copy; pieces that are not adjacent are
// copied into one array only while what is taken is small (output arriving a
// little at a time), so a flood never allocates per write.
export class OutputQueue {
  constructor() {
    this.pieces = [];
    this.size = 0;  // bytes queued
  }

  push(bytes, release = null) {
    if (!bytes.length) return release?.();
    this.pieces.push({ bytes, release });
    this.size += bytes.length;
  }

  // One write of at most `max` bytes (a larger first piece is cut): its bytes
  // and the functions to call once the emulator has parsed them.
  take(max, join = 64 << 10) {
    const ps = this.pieces;
    let view = ps[0].bytes;
    const releases = [];
    if (view.length > max) {
      ps[0].bytes = view.subarray(max);
      view = view.subarray(0, max);
    } else {
      releases.push(ps.shift().release);
      while (ps.length && view.length < max) {
        const next = ps[0].bytes;
        if (next.buffer !== view.buffer || next.byteOffset !== view.byteOffset + view.length) break;
        const n = Math.min(next.length, max - view.length);
        view = new Uint8Array(view.buffer, view.byteOffset, view.length + n);
        if (n < next.length) {
          ps[0].bytes = next.subarray(n);
          break;
        }
        releases.push(ps.shift().release);
      }
      let size = view.length, k = 0;
      while (k < ps.length && size < join && size + ps[k].bytes.length <= max) size += ps[k++].bytes.length;
      if (k) {
        const out = new Uint8Array(size);
        out.set(view);
        let at = view.length;
        for (const p of ps.splice(0, k)) {
          out.set(p.bytes, at);
          at += p.bytes.length;
          releases.push(p.release);
        }
        view = out;
        // copied: the arrays go at once
        for (const r of releases.splice(0)) r?.();
      }
    }
    this.size -= view.length;
    return { bytes: view, releases };
  }

  clear() {
    for (const p of this.pieces.splice(0)) p.release?.();
    this.size = 0;
  }
}

// How much output one write to the emulator takes. The emulator parses a
// write without a break and the page paints between its turns: under a flood
// each frame costs the page about as much as parsing, so writes are sized to
// take about `ms` of parsing each (few frames, the page still answers between
// them), from the rate the emulator last showed on output of that kind.
export class WriteSizer {
  constructor({ ms = 50, min = 64 << 10, max = 4 << 20 } = {}) {
    this.ms = ms;
    this.min = min;
    this.max = max;
    this.rate = 0;  // bytes per ms, 0 until measured
  }

  size() {
    return Math.max(this.min, Math.min(this.max, Math.floor(this.rate * this.ms)));
  }

  // One write of `bytes` parsed in `ms`. Small writes say little about the
  // rate (their time is mostly fixed costs) and are left out.
  parsed(bytes, ms) {
    if (bytes < this.min / 2 || !(ms > 0)) return;
    const rate = bytes / ms;
    this.rate = this.rate ? 0.5 * this.rate + 0.5 * rate : rate;
  }
}

// Spaces the emulator's repaints while its tab is far behind the output: each
// repaint costs the page about as much as parsing a write, and nobody reads a
// screen that scrolls a thousand lines between frames. `paint(start, end,
// count)` repaints rows start..end of count; requests made while held are
// merged and painted at most once per `every` ms, and at once when released.
export class PaintThrottle {
  constructor(paint, { every = 250, now = () => performance.now(), later = setTimeout, cancel = clearTimeout } = {}) {
    this.paint = paint;
    this.every = every;
    this.now = now;
    this.later = later;
    this.cancel = cancel;
    this.held = false;
    this.pending = null;  // {start, end, count} merged while held
    this.timer = null;
    this.last = -Infinity;  // when the last repaint went through
  }

  request(start, end, count) {
    if (!this.held) return this.forward(start, end, count);
    const p = this.pending;
    this.pending = p
      ? { start: Math.min(p.start, start), end: Math.max(p.end, end), count }
      : { start, end, count };
    this.timer ??= this.later(() => {
      this.timer = null;
      this.flush();
    }, Math.max(0, this.last + this.every - this.now()));
  }

  hold(on) {
    if (on === this.held) return;
    this.held = on;
    if (!on) this.flush();
  }

  flush() {
    if (this.timer !== null) this.cancel(this.timer);
    this.timer = null;
    const p = this.pending;
    this.pending = null;
    if (p) this.forward(p.start, p.end, p.count);
  }

  // The tab goes: what waits is dropped, nothing is held any more.
  stop() {
    if (this.timer !== null) this.cancel(this.timer);
    this.timer = null;
    this.pending = null;
    this.held = false;
  }

  forward(start, end, count) {
    this.last = this.now();
    this.paint(start, end, count);
  }
}

// Under a flood every line scrolled off a full scrollback is recycled: the
// emulator copies a blank line into it with two fresh maps for the cells'
// combined characters and extended attributes, most of the page's garbage
// (its memory grows by hundreds of MiB in seconds). The copy of a line that
// has neither reuses the recycled line's maps, emptied only when they hold
// something. Patches the line class of `line` once; answers whether it could.
const recycled = new WeakSet();
export function recycleLinesInPlace(line) {
  const proto = line && Object.getPrototypeOf(line);
  if (typeof proto?.copyFrom !== "function" || !("_combined" in line) || !("_extendedAttrs" in line)) return false;
  if (recycled.has(proto)) return true;
  const copyFrom = proto.copyFrom;
  const empty = (o) => {
    for (const _ in o) return false;
    return true;
  };
  proto.copyFrom = function (src) {
    if (this.length !== src.length || !empty(src._combined) || !empty(src._extendedAttrs)) return copyFrom.call(this, src);
    this._data.set(src._data);
    if (!empty(this._combined)) this._combined = {};
    if (!empty(this._extendedAttrs)) this._extendedAttrs = {};
    this.isWrapped = src.isWrapped;
  };
  recycled.add(proto);
  return true;
}

// Cuts text into pieces of at most `max` UTF-16 units, never between the two
// halves of a surrogate pair (each piece must stay valid text).
export function splitText(text, max) {
  const out = [];
  for (let at = 0; at < text.length;) {
    let end = Math.min(text.length, at + max);
    const c = text.charCodeAt(end - 1);
    if (end < text.length && end - at > 1 && c >= 0xd800 && c <= 0xdbff) end--;
    out.push(text.slice(at, end));
    at = end;
  }
  return out;
}

const PASTE_END = "\x1b[201~";

// Input to one terminal, in order. Typing goes at once; a long input (a
// paste) goes in pieces, each once the terminal has taken all but a piece of
// what came before, so input of any size waits here, not in memory natively.
// Ctrl+C during such a paste drops what has not gone yet.
export class InputWriter {
  constructor(write, drain, piece = 128 << 10) {
    this.write = write;
    this.drain = drain;
    this.piece = piece;
    this.pieces = [];
    this.running = false;
  }

  send(text) {
    if (!this.running && text.length <= this.piece) {
      this.write(text).catch(() => {});
      return;
    }
    if (text === "\x03" && this.pieces.length) {
      // a bracketed paste cut short still ends, or the shell stays in it
      this.pieces = this.pieces[this.pieces.length - 1] === PASTE_END ? [PASTE_END] : [];
    }
    const bracketed = text.length > this.piece && text.endsWith(PASTE_END);
    this.pieces.push(...splitText(bracketed ? text.slice(0, -PASTE_END.length) : text, this.piece));
    if (bracketed) this.pieces.push(PASTE_END);
    if (!this.running) this.run();
  }

  async run() {
    this.running = true;
    try {
      // What the terminal holds natively: as it last said, plus what went
      // since. Pieces go without waiting for each other's answer while that
      // stays under three, so a paste costs a round trip per few pieces, not
      // two per piece (slow when the machine is busy).
      let ahead = 0;
      while (this.pieces.length) {
        const sent = [];
        while (this.pieces.length && ahead < 3 * this.piece) {
          const p = this.pieces.shift();
          sent.push(this.write(p));
          ahead += p.length;
        }
        await Promise.all(sent);
        if (this.pieces.length) ahead = await this.drain(2 * this.piece);
      }
    } catch {
      this.pieces = [];  // the terminal is gone
    } finally {
      this.running = false;
    }
  }
}

// A table per kind of terminal (the two kinds are numbered apart). A tab is
// anything with feed(bytes) and ended().
export function makeRouting(api) {
  const table = (ops) => ({
    ...ops,
    tabs: new Map(),
    early: new Map(),
    register(id, tab) {
      this.tabs.set(id, tab);
      const early = this.early.get(id);
      this.early.delete(id);
      for (const chunk of early ?? []) tab.feed(chunk);
    },
    unregister(id) {
      this.tabs.delete(id);
      this.early.delete(id);
    },
    data(payload) {
      const id = payload?.id;
      // raw from the bridge when it can (lent: kept until parsed), else base64
      const raw = payload?.bytes instanceof Uint8Array;
      const bytes = raw ? payload.bytes : decodeBase64(payload?.data ?? "");
      const tab = this.tabs.get(id);
      if (tab) tab.feed(bytes, (raw && payload.keep?.()) || null);
      else {
        let list = this.early.get(id);
        if (!list) this.early.set(id, (list = []));
        list.push(raw ? bytes.slice() : bytes);
      }
    },
    exit(id) {
      this.tabs.get(id)?.ended();
    },
  });
  return {
    local: table({
      kind: "local",
      write: (id, data) => api.ptyWrite(id, data),
      resize: (id, cols, rows) => api.ptyResize(id, cols, rows),
      close: (id) => api.ptyKill(id),
      busy: (id) => api.ptyBusy(id),
      ack: (id, bytes) => api.ptyAck(id, bytes),
      drain: (id, below) => api.ptyDrain(id, below),
    }),
    ssh: table({
      kind: "ssh",
      write: (id, data) => api.sshTermWrite(id, data),
      resize: (id, cols, rows) => api.sshTermResize(id, cols, rows),
      close: (id) => api.sshTermClose(id),
      busy: () => Promise.resolve(null),
      ack: (id, bytes) => api.sshTermAck(id, bytes),
      drain: (id, below) => api.sshTermDrain(id, below),
    }),
  };
}

// Listens to the four output events; `listen` is the bridge's.
export async function installRouting(routing, listen) {
  await listen("pty-data", (e) => routing.local.data(e.payload));
  await listen("pty-exit", (e) => routing.local.exit(e.payload));
  await listen("ssh-data", (e) => routing.ssh.data(e.payload));
  await listen("ssh-exit", (e) => routing.ssh.exit(e.payload));
}
