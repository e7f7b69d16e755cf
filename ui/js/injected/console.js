// With VELMOR_DEBUG, injected by the shell into every frame at document start:
// the page's console, its uncaught errors and unhandled rejections go to the
// shell, which writes them on standard error.
/* global webkit */
(() => {
  const post = (level, args) => {
    try {
      const text = args.map((a) => (a instanceof Error ? a.stack || String(a) : typeof a === "string" ? a : (() => {
        try { return JSON.stringify(a); } catch { return String(a); } })())).join(" ");
      webkit.messageHandlers.velmorConsole.postMessage(level + ": " + text);
    } catch {
      // A value that cannot be written out: the page's own console still gets it.
    }
  };
  for (const level of ["log", "info", "warn", "error", "debug"]) {
    const original = console[level].bind(console);
    console[level] = (...args) => { post(level, args); original(...args); };
  }
  addEventListener("error", (e) => post("uncaught", [e.error ?? e.message]));
  addEventListener("unhandledrejection", (e) => post("unhandled", [e.reason]));
})();
