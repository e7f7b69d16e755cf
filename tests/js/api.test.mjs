// The command API and file backends: command names, argument keys in order,
// null for omitted optional values, errors passed through untouched.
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

// [method, arguments, command, argument object as sent (key order matters)]
const API = [
  ["homeDir", [], "home_dir", {}],
  ["listDir", ["/p"], "list_dir", { path: "/p" }],
  ["ptySpawn", [80, 24, "/w"], "pty_spawn", { cols: 80, rows: 24, cwd: "/w", program: null, args: null }],
  ["ptySpawn", [80, 24, "/w", "vim", ["-u"]], "pty_spawn", { cols: 80, rows: 24, cwd: "/w", program: "vim", args: ["-u"] }],
  ["ptyWrite", [1, "ls\n"], "pty_write", { id: 1, data: "ls\n" }],
  ["ptyResize", [1, 100, 30], "pty_resize", { id: 1, cols: 100, rows: 30 }],
  ["ptyBusy", [1], "pty_busy", { id: 1 }],
  ["ptyKill", [1], "pty_kill", { id: 1 }],
  ["ptyAck", [1, 1048576], "pty_ack", { id: 1, bytes: 1048576 }],
  ["sshTermOpen", [2, 80, 24, "/srv"], "ssh_term_open", { conn: 2, cols: 80, rows: 24, dir: "/srv" }],
  ["sshTermWrite", [3, "x"], "ssh_term_write", { id: 3, data: "x" }],
  ["sshTermResize", [3, 90, 20], "ssh_term_resize", { id: 3, cols: 90, rows: 20 }],
  ["sshTermClose", [3], "ssh_term_close", { id: 3 }],
  ["sshKeysList", [], "ssh_keys_list", {}],
  ["sshKeyImport", ["/k", "pw"], "ssh_key_import", { path: "/k", passphrase: "pw" }],
  ["sshKeyDelete", ["k1"], "ssh_key_delete", { id: "k1" }],
  ["sshKeyPublic", ["k1"], "ssh_key_public", { id: "k1" }],
  ["clientsList", [], "clients_list", {}],
  ["watchDirs", [["/a", "/b"]], "watch_dirs", { dirs: ["/a", "/b"] }],
  ["importSources", [], "import_sources", {}],
  ["importFile", ["/f"], "import_file", { path: "/f" }],
  ["clientsExport", ["/o"], "clients_export", { path: "/o" }],
  ["connect", ["sftp", "c1", "pw"], "sftp_connect", { clientId: "c1", password: "pw" }],
  ["connect", ["ftp", "c2", null], "ftp_connect", { clientId: "c2", password: null }],
  ["setFtpTls", ["c2", "aucun"], "client_set_ftp_tls", { clientId: "c2", mode: "aucun" }],
  ["clientSave", [{ id: "c" }, "pw"], "client_save", { client: { id: "c" }, password: "pw" }],
  ["clientDelete", ["c"], "client_delete", { clientId: "c" }],
  ["clientHasPassword", ["c"], "client_has_password", { clientId: "c" }],
  ["disconnect", ["ftp", 4], "ftp_disconnect", { conn: 4 }],
  ["printOpen", ["T", "<p>"], "print_open", { title: "T", html: "<p>" }],
  ["mcpSession", ["b", "sftp", 1, "/r", "L", "h"], "mcp_session",
    { branchement: "b", protocol: "sftp", conn: 1, root: "/r", label: "L", host: "h" }],
  ["agentsList", [], "agents_list", {}],
  ["openedTake", [], "opened_take", {}],
  ["appsFor", ["/f", true], "apps_for", { path: "/f", remote: true }],
  ["agentsSave", [[1]], "agents_save", { agents: [1] }],
  ["agentsInstalled", [["claude"]], "agents_installed", { commands: ["claude"] }],
  ["panneauxListe", [], "panneaux_liste", {}],
  ["panneauxDossier", [], "panneaux_dossier", {}],
  ["panneauCreer", ["n", "t"], "panneau_creer", { nom: "n", texte: "t" }],
  ["panneauLancer", ["/d", "c", { A: "1" }, "in", 5], "panneau_lancer",
    { dossier: "/d", commande: "c", env: { A: "1" }, stdin: "in", delaiS: 5 }],
  ["panneauLire", ["/d", "f", 10], "panneau_lire", { dossier: "/d", fichier: "f", lignes: 10 }],
  ["panneauChemin", ["/d", "f"], "panneau_chemin", { dossier: "/d", fichier: "f" }],
];

test("every api method sends its command with its keys in order", async () => {
  const r = recorder();
  const api = makeApi(r.call);
  assert.equal(Object.keys(api).length, 40);
  const covered = new Set();
  for (const [method, args, cmd, sent] of API) {
    r.calls.length = 0;
    assert.equal(await api[method](...args), "ok");
    assert.deepEqual(r.calls, [[cmd, JSON.stringify(sent)]], method);
    covered.add(method);
  }
  assert.deepEqual([...covered].sort(), Object.keys(api).sort());
});

// [operation, arguments, local command and object, remote command and object (sftp, conn 7)]
const OPS = [
  ["list", ["/d"], ["list_dir", { path: "/d" }], ["sftp_list", { conn: 7, path: "/d" }]],
  ["read", ["/f"], ["read_file", { path: "/f" }], ["sftp_read", { conn: 7, path: "/f" }]],
  ["readBytes", ["/f"], ["read_bytes", { path: "/f" }], ["sftp_read_bytes", { conn: 7, path: "/f" }]],
  ["readPart", ["/f", true], ["read_part", { path: "/f", fin: true }], ["sftp_read_part", { conn: 7, path: "/f", fin: true }]],
  ["write", ["/f", "x", "utf-8", 12], ["write_file", { path: "/f", content: "x", encoding: "utf-8", expectedMtime: 12 }],
    ["sftp_write", { conn: 7, path: "/f", content: "x", encoding: "utf-8", expectedMtime: 12 }]],
  ["write", ["/f", "x", "utf-8"], ["write_file", { path: "/f", content: "x", encoding: "utf-8", expectedMtime: null }],
    ["sftp_write", { conn: 7, path: "/f", content: "x", encoding: "utf-8", expectedMtime: null }]],
  ["createFile", ["/n"], ["create_file", { path: "/n" }], ["sftp_create_file", { conn: 7, path: "/n" }]],
  ["createDir", ["/n"], ["create_dir", { path: "/n" }], ["sftp_create_dir", { conn: 7, path: "/n" }]],
  ["rename", ["/a", "/b"], ["rename_path", { from: "/a", to: "/b" }], ["sftp_rename", { conn: 7, from: "/a", to: "/b" }]],
  ["remove", ["/a"], ["delete_path", { path: "/a" }], ["sftp_delete", { conn: 7, path: "/a" }]],
  ["info", ["/a"], ["file_info", { protocol: "local", conn: null, path: "/a" }],
    ["file_info", { protocol: "sftp", conn: 7, path: "/a" }]],
  ["openExternal", ["/a"], ["open_external", { protocol: "local", conn: null, label: "local", path: "/a", appPath: null }],
    ["open_external", { protocol: "sftp", conn: 7, label: "site", path: "/a", appPath: null }]],
  ["openExternal", ["/a", "/usr/bin/gedit"],
    ["open_external", { protocol: "local", conn: null, label: "local", path: "/a", appPath: "/usr/bin/gedit" }],
    ["open_external", { protocol: "sftp", conn: 7, label: "site", path: "/a", appPath: "/usr/bin/gedit" }]],
  ["quicklook", ["/a"], ["quicklook", { protocol: "local", conn: null, label: "local", path: "/a" }],
    ["quicklook", { protocol: "sftp", conn: 7, label: "site", path: "/a" }]],
  ["archiveList", ["/z"], ["archive_list", { protocol: "local", conn: null, label: "local", path: "/z" }],
    ["archive_list", { protocol: "sftp", conn: 7, label: "site", path: "/z" }]],
  ["archiveExtract", ["/z"], ["archive_extract", { protocol: "local", conn: null, label: "local", path: "/z", into: null }],
    ["archive_extract", { protocol: "sftp", conn: 7, label: "site", path: "/z", into: null }]],
];

test("file backends send their commands with their keys in order", async () => {
  const r = recorder();
  const local = makeLocalBackend(r.call);
  const remote = makeRemoteBackend(r.call, "sftp", 7, "site", "SFTP");
  for (const [op, args, [lc, la], [rc, ra]] of OPS) {
    r.calls.length = 0;
    await local[op](...args);
    await remote[op](...args);
    assert.deepEqual(r.calls, [[lc, JSON.stringify(la)], [rc, JSON.stringify(ra)]], op);
  }
  assert.deepEqual([local.id, local.remote, local.label, local.kind], ["local", false, "local", "Local"]);
  assert.deepEqual([remote.id, remote.remote, remote.label, remote.kind], ["sftp:7", true, "site", "SFTP"]);
  const ftp = makeRemoteBackend(r.call, "ftp", 3, "site", "FTPS");
  r.calls.length = 0;
  await ftp.rename("/a", "/b");
  assert.deepEqual(r.calls, [["ftp_rename", JSON.stringify({ conn: 3, from: "/a", to: "/b" })]]);
  assert.equal(ftp.id, "ftp:3");
  assert.notEqual(makeRemoteBackend(r.call, "ftp", 4, "site", "FTPS").id, ftp.id);
  assert.ok(Object.isFrozen(local) && Object.isFrozen(ftp));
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
