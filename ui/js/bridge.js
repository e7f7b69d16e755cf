// The shell's script interface: invoke, listen, emit. The native side injects
// `__velmorBridge` into the app's top frame only.

const bridge = globalThis.__velmorBridge;

async function readTicket(url, size) {
  const res = await fetch(url);
  if (!res.ok) throw "Lecture des octets impossible";
  const out = new Uint8Array(size);
  const reader = res.body.getReader();
  let at = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    out.set(value, at);
    at += value.length;
  }
  if (at !== size) throw "Lecture des octets incomplète";
  return out;
}

// A large answer the native side put into the page before replying. Native
// code filled it, so WebKit will not let it be transferred (postMessage with
// a transfer list): give a copy to whatever transfers it.
function takeArray(id, size) {
  const array = bridge.take(id);
  if (!(array instanceof Uint8Array)) throw "Lecture des octets impossible";
  if (array.length !== size) throw "Lecture des octets incomplète";
  return array;
}

// No time limit: copies, extractions, searches and open dialogs may take as
// long as they take, and the native side answers every call it receives.
// A large result: the same JSON text, fetched once instead of copied through
// the reply.
async function readJsonTicket(url) {
  const res = await fetch(url);
  if (!res.ok) throw "Lecture des octets impossible";
  return JSON.parse(await res.text());
}

// A long text comes as its UTF-8 bytes beside its record, which holds null in
// its place. A leading byte order mark is part of the text, as the native
// side read it.
const utf8 = new TextDecoder("utf-8", { ignoreBOM: true });
async function withText(record, t) {
  const bytes = "buf" in t ? takeArray(t.buf, t.size) : await readTicket(t.bytes, t.size);
  record[t.field] = utf8.decode(bytes);
  return record;
}

export async function invoke(cmd, args = {}) {
  if (!bridge) throw "Pont natif absent";
  const env = JSON.parse(await bridge.invoke(cmd, args));
  if ("err" in env) throw env.err;
  if ("text" in env) return withText(env.ok, env.text);
  if ("buf" in env) return takeArray(env.buf, env.size);
  if ("jsonbuf" in env) return JSON.parse(new TextDecoder().decode(takeArray(env.jsonbuf, env.size)));
  if ("bytes" in env) return await readTicket(env.bytes, env.size);
  if ("json" in env) return await readJsonTicket(env.json);
  return env.ok;
}

export async function listen(event, handler) {
  if (!bridge) throw "Pont natif absent";
  return bridge.listen(event, handler);
}

export async function emit(event, payload) {
  if (!bridge) throw "Pont natif absent";
  const env = JSON.parse(await bridge.emit(event, payload));
  if ("err" in env) throw env.err;
}

// For end-to-end tests only: the shell says whether it runs under automation.
if (bridge?.automation) globalThis.velmorTest = Object.freeze({ invoke, listen, emit });
