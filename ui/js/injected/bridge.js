// The page's only way to the shell, injected by the shell at document start
// into the top frame of the app's own pages. The shell writes this run's
// token and whether it runs under automation into the two quoted markers
// below. The token lives in this closure: frames of other origins cannot read
// it, and the page's own code reaches the native side only through the frozen
// object below (see bridge.js for its use).
(() => {
  if (window.top !== window || location.origin !== "velmor://app") return;
  const token = "@TOKEN@";
  const handler = window.webkit.messageHandlers.velmor;
  const post = (msg) => handler.postMessage(JSON.stringify(msg));
  const listeners = new Map();
  // Large answers put into the page by the shell's page-process extension,
  // kept until the call that asked for them takes them.
  const arrived = new Map();
  const isBytes = (v) => v instanceof ArrayBuffer || ArrayBuffer.isView(v);
  const bridge = Object.freeze({
    automation: "@AUTO@" === "true",
    invoke(cmd, args) {
      if (isBytes(args)) return post({ kind: "invoke", token, cmd: String(cmd), raw: true });
      return post({ kind: "invoke", token, cmd: String(cmd), args: args ?? {} });
    },
    emit(name, payload) {
      return post({ kind: "emit", token, name: String(name), payload: payload ?? null });
    },
    take(id) {
      const buffer = arrived.get(id);
      arrived.delete(id);
      return buffer;
    },
    listen(name, fn) {
      let set = listeners.get(name);
      if (!set) listeners.set(name, (set = new Set()));
      set.add(fn);
      return () => set.delete(fn);
    },
  });
  // Answers how many listeners got the batch: the shell asks it of `quitter`
  // to know whether the page will handle a close request.
  const deliver = (batch) => {
    let reached = 0;
    for (const [name, payload] of batch) {
      const set = listeners.get(name);
      if (!set) continue;
      for (const fn of [...set]) {
        reached++;
        try { fn({ event: name, payload }); } catch (e) { console.error(e); }
      }
    }
    return reached;
  };
  // Output carried raw by the page-process extension: an output event is
  // [name, id, offset, length] into the batch's bytes. Its payload holds the
  // bytes as a Uint8Array and, for whoever asks, the base64 text as well.
  // The bytes are the listener's during its call: the array they lie in is
  // lent again for a later batch unless the listener keeps them (keep()
  // answers the function that lets them go).
  const base64 = (b) => {
    if (typeof b.toBase64 === "function") return b.toBase64();
    let bin = "";
    for (let i = 0; i < b.length; i += 0x8000) bin += String.fromCharCode(...b.subarray(i, i + 0x8000));
    return btoa(bin);
  };
  // Arrays by size, in powers of two from 64 KiB, some kept spare once let
  // go: a flood reuses them instead of allocating, zeroing and faulting in
  // fresh memory per batch.
  const spare = new Map();
  let spareBytes = 0;
  const SPARE_MAX = 16 << 20;
  const sizeFor = (n) => Math.max(1 << 16, 2 ** Math.ceil(Math.log2(n)));
  const lend = (size) => {
    const bytes = spare.get(sizeFor(size))?.pop();
    if (!bytes) return new Uint8Array(sizeFor(size));
    spareBytes -= bytes.length;
    return bytes;
  };
  const giveBack = (bytes) => {
    if (spareBytes + bytes.length > SPARE_MAX) return;
    spareBytes += bytes.length;
    if (!spare.has(bytes.length)) spare.set(bytes.length, []);
    spare.get(bytes.length).push(bytes);
  };
  const output = (id, bytes, lease) => {
    let data = null;
    return {
      id, bytes,
      get data() { return (data ??= base64(bytes)); },
      keep() {
        lease.kept++;
        let kept = true;
        return () => {
          if (!kept) return;
          kept = false;
          if (--lease.kept === 0 && lease.done) giveBack(lease.bytes);
        };
      },
    };
  };
  const deliverBytes = (text, bytes) => {
    const lease = { bytes, kept: 0, done: false };
    try {
      return deliver(JSON.parse(text).map((e) =>
        e.length === 4 ? [e[0], output(e[1], bytes.subarray(e[2], e[2] + e[3]), lease)] : e));
    } finally {
      lease.done = true;
      if (lease.kept === 0) giveBack(bytes);
    }
  };
  Object.defineProperty(window, "__velmorBridge", { value: bridge });
  Object.defineProperty(window, "__velmorDeliver", { value: deliver });
  Object.defineProperty(window, "__velmorDeliverBytes", { value: deliverBytes });
  Object.defineProperty(window, "__velmorLendBytes", { value: lend });
  Object.defineProperty(window, "__velmorReceive", { value: (id, buffer) => void arrived.set(String(id), buffer) });
})();
