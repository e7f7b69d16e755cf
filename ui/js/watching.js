// Folder watching for the whole window: one list of folders gathered from
// every part that shows files, handed to the native watcher when it changes,
// and change events gathered into sets of changed folders.
import { dirname } from "./api.js";

export function createWatching({ watchDirs, listen, onError, period = 1000, gather = 200 }) {
  const sources = new Set();
  const consumers = new Set();
  let sent = null;
  let pending = null;
  let timer = null;
  let ticker = null;

  const tick = async () => {
    const all = new Set();
    for (const source of sources) for (const d of source()) if (d) all.add(d);
    const list = [...all].sort();
    const key = JSON.stringify(list);
    if (key === sent) return;
    sent = key;
    try {
      await watchDirs(list);
    } catch (e) {
      sent = null; // try again at the next tick
      onError?.(e);
    }
  };

  const changed = (e) => {
    const paths = Array.isArray(e?.payload) ? e.payload : [];
    if (!paths.length) return;
    pending ??= new Set();
    for (const p of paths) pending.add(dirname(String(p)));
    if (timer) return;
    timer = setTimeout(() => {
      const dirs = pending;
      pending = null;
      timer = null;
      for (const c of consumers) c(dirs);
    }, gather);
  };

  return {
    // source: () => folders to watch now
    addSource(source) { sources.add(source); },
    // consumer: (Set of changed folders) => void
    onChange(consumer) { consumers.add(consumer); },
    tick,
    async start() {
      await listen("fs-changed", changed);
      ticker = setInterval(tick, period);
      tick();
    },
    stop() {
      clearInterval(ticker);
      ticker = null;
    },
  };
}
