// The contract between the page and the native command table: every command
// the interface sends that the program registers must carry exactly the
// argument keys the native side decodes, and every command the page sends is
// registered: the interface never checks whether a command exists.
//
// The native table comes from the real registration, printed by the
// native_commands program (ctest hands its path in VELMOR_NATIVE_COMMANDS).
import test from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { makeApi, makeLocalBackend, makeRemoteBackend } from "../../ui/js/api.js";

const root = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
// The connection kinds whose commands the page names as `${protocol}_...`.
const PROTOCOLS = ["sftp", "ftp"];

function nativeTable() {
  const bin = process.env.VELMOR_NATIVE_COMMANDS || join(root, "build", "tests", "native_commands");
  if (!existsSync(bin)) return null;
  const list = JSON.parse(execFileSync(bin, { encoding: "utf8" }));
  return new Map(list.map((c) => [c.name, c]));
}

// Parameter names of an arrow function or method, from its source.
function params(fn) {
  const src = fn.toString();
  const m = src.match(/^\s*(?:async\s*)?\(([^)]*)\)\s*=>/) || src.match(/^\s*(?:async\s*)?([\w$]+)\s*=>/);
  if (!m) throw new Error(`cannot read the parameters of ${src.slice(0, 60)}`);
  return m[1].split(",").map((p) => p.trim()).filter(Boolean);
}

// Every (command, keys) the api objects of api.js send, each method called
// with all its arguments (one call per protocol where the name depends on it).
function pageCallsFromApi() {
  const sent = [];
  const call = async (cmd, args) => {
    sent.push({ cmd, keys: Object.keys(args ?? {}), from: "api.js" });
  };
  const objects = [makeApi(call), makeLocalBackend(call)];
  for (const p of PROTOCOLS) objects.push(makeRemoteBackend(call, p, 1, "site", "Site"));
  for (const obj of objects) {
    for (const [name, fn] of Object.entries(obj)) {
      if (typeof fn !== "function") continue;
      const before = sent.length;
      const names = params(fn);
      const runs = names[0] === "protocol" ? PROTOCOLS.map((p) => [p]) : [[]];
      for (const head of runs) {
        const args = [...head, ...names.slice(head.length).map((n) => `<${n}>`)];
        fn(...args);
      }
      if (sent.length === before) throw new Error(`${name} sent nothing`);
    }
  }
  return sent;
}

// Splits "a, b: f(x, y), c" at the commas outside brackets.
function topLevelParts(text) {
  const parts = [];
  let depth = 0;
  let cur = "";
  for (const ch of text) {
    if ("([{".includes(ch)) depth++;
    if (")]}".includes(ch)) depth--;
    if (ch === "," && depth === 0) {
      parts.push(cur);
      cur = "";
    } else cur += ch;
  }
  if (cur.trim()) parts.push(cur);
  return parts;
}

// Direct calls elsewhere in the interface: invoke("name") or
// invoke("name", { key, other: value }); invoke("name", args) with arguments
// built elsewhere is checked for the name alone (keys null).
function pageCallsFromModules() {
  const sent = [];
  const dir = join(root, "ui", "js");
  const files = readdirSync(dir, { recursive: true }).filter((f) => f.endsWith(".js") && f !== "api.js");
  const literal = /\binvoke\(\s*["']([\w:-]+)["']\s*(?:,\s*\{((?:[^{}]|\{[^{}]*\})*)\})?\s*\)/g;
  const built = /\binvoke\(\s*["']([\w:-]+)["']\s*,\s*(?!\{)/g;
  for (const file of files) {
    const text = readFileSync(join(dir, file), "utf8");
    for (const m of text.matchAll(literal)) {
      const keys = m[2] === undefined ? [] : topLevelParts(m[2]).map((p) => p.split(":")[0].trim());
      sent.push({ cmd: m[1], keys, from: file });
    }
    for (const m of text.matchAll(built)) sent.push({ cmd: m[1], keys: null, from: file });
  }
  return sent;
}

const table = nativeTable();

test("the page sends only registered commands, with exactly the keys each decodes", { skip: !table && "native_commands not built" }, (t) => {
  const sent = [...pageCallsFromApi(), ...pageCallsFromModules()];
  assert.ok(sent.length > 40, "the scan found the page's calls");
  const mismatches = [];
  const missing = new Map();
  for (const { cmd, keys, from } of sent) {
    const native = table.get(cmd);
    if (!native) {
      if (!missing.has(cmd)) missing.set(cmd, from);
      continue;
    }
    if (keys === null) continue;
    const want = [...native.keys].sort();
    const got = [...new Set(keys)].sort();
    if (JSON.stringify(want) !== JSON.stringify(got))
      mismatches.push(`${cmd} (${from}): page sends {${got}}, native decodes {${want}}`);
  }
  const unused = [...table.keys()].filter((name) => !sent.some((s) => s.cmd === name));
  t.diagnostic(`native commands the page does not send (${unused.length}): ${unused.join(" ")}`);
  const unregistered = [...missing].map(([cmd, from]) => `${cmd} (${from})`);
  assert.deepEqual(unregistered, [], `the page sends commands no module registers: ${unregistered.join(" ")}`);
  assert.deepEqual(mismatches, [], mismatches.join("\n"));
});

test("the native table is well formed", { skip: !table && "native_commands not built" }, () => {
  for (const [name, c] of table) {
    assert.match(name, /^[a-z][a-z0-9_]*$/, name);
    assert.ok(c.runs === "main" || c.runs === "runtime", `${name}: ${c.runs}`);
    assert.equal(new Set(c.keys).size, c.keys.length, `${name} decodes a key twice`);
  }
});
