// The command API and file backends: null for omitted optional values, the
// backends' identity, errors passed through untouched, path helpers.
import test from "node:test";
import assert from "node:assert/strict";
import { makeApi, makeLocalBackend, makeRemoteBackend, dirname, basename, joinPath } from "../../ui/js/api.js";

function recorder() {
  const calls = [];
  const call = async (cmd, args) => {
    calls.push([cmd, JSON.stringify(args)]);
    return "ok";
  };
  return { calls, call };
}

// Which command each method sends with which keys is checked against the
// native table by contract.test.mjs; here, what the page itself promises.

test("an omitted optional argument travels as null, never as a missing key", async () => {
  const r = recorder();
  const api = makeApi(r.call);
  const local = makeLocalBackend(r.call);
  const remote = makeRemoteBackend(r.call, "sftp", 7, "site", "SFTP");
  await api.ptySpawn(80, 24, "/w");
  await local.write("/f", "x", "utf-8");
  await remote.write("/f", "x", "utf-8");
  await local.openExternal("/a");
  await remote.archiveExtract("/z");
  assert.deepEqual(r.calls, [
    ["pty_spawn", JSON.stringify({ cols: 80, rows: 24, cwd: "/w", program: null, args: null })],
    ["write_file", JSON.stringify({ path: "/f", content: "x", encoding: "utf-8", expectedMtime: null })],
    ["sftp_write", JSON.stringify({ conn: 7, path: "/f", content: "x", encoding: "utf-8", expectedMtime: null })],
    ["open_external", JSON.stringify({ protocol: "local", conn: null, label: "local", path: "/a", appPath: null })],
    ["archive_extract", JSON.stringify({ protocol: "sftp", conn: 7, label: "site", path: "/z", into: null })],
  ]);
});

test("backends name their place and cannot be changed", () => {
  const call = async () => "ok";
  const local = makeLocalBackend(call);
  const remote = makeRemoteBackend(call, "sftp", 7, "site", "SFTP");
  const ftp = makeRemoteBackend(call, "ftp", 3, "site", "FTPS");
  assert.deepEqual([local.id, local.remote, local.label, local.kind], ["local", false, "local", "Local"]);
  assert.deepEqual([remote.id, remote.remote, remote.label, remote.kind], ["sftp:7", true, "site", "SFTP"]);
  assert.equal(ftp.id, "ftp:3");
  assert.notEqual(makeRemoteBackend(call, "ftp", 4, "site", "FTPS").id, ftp.id);
  assert.ok(Object.isFrozen(local) && Object.isFrozen(ftp) && Object.isFrozen(makeApi(call)));
});

test("native error texts reach the caller unchanged", async () => {
  for (const err of ["CONFLIT", "TROP_GROS:123", "MOT_DE_PASSE", "CERTIFICAT:sha256 ab", "Connexion fermée"]) {
    const call = async () => {
      throw err;
    };
    await assert.rejects(makeLocalBackend(call).write("/f", "x", "utf-8", 1), (e) => e === err);
    await assert.rejects(makeApi(call).connect("sftp", "c", null), (e) => e === err);
  }
});

test("path helpers", () => {
  const cases = [
    [dirname, ["/a"], "/"],
    [dirname, ["/a/b/"], "/a/b"],
    [dirname, ["/a/b"], "/a"],
    [dirname, ["/"], "/"],
    [basename, ["/a/b"], "b"],
    [basename, ["/a/b/"], ""],
    [basename, ["name"], "name"],
    [joinPath, ["/", "x"], "/x"],
    [joinPath, ["/a", "x"], "/a/x"],
    [joinPath, ["/a/", "x"], "/a/x"],
  ];
  for (const [fn, args, want] of cases) assert.equal(fn(...args), want, `${fn.name}(${args})`);
});
