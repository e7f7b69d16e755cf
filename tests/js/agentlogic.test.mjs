// The assistants' menus, default plugged assistant and the dialog's edits.
import test from "node:test";
import assert from "node:assert/strict";
import {
  BRANCHEMENTS, addEmpty, assistantButton, available, defaultPlugged, findAgent, installedSet, isMissing,
  moveUp, removeAt, workingCopy,
} from "../../ui/js/agentlogic.js";
import { describeAgent } from "../../ui/js/termcore.js";

const t = (key, ...v) => { let i = 0; return key.replace(/\{\}/g, () => String(v[i++])); };
const claude = { id: "claude", name: "Claude Code", command: "claude", branchement: "claude" };
const opencode = { id: "opencode", name: "OpenCode", command: "opencode", branchement: "opencode" };
const local = { id: "agent:17:0", name: "Aider", command: "aider", branchement: "" };
const opus = { id: "agent:17:1", name: "Opus", command: "claude --model opus", branchement: "claude" };

test("menus offer the installed assistants; the default plugged one needs a branchement", () => {
  const list = [local, claude, opencode, opus];
  const cases = [
    // probe answers, available ids, default plugged id
    [[true, true, true, false], ["agent:17:0", "claude", "opencode"], "claude"],
    [[false, false, true, false], ["opencode"], "opencode"], // only the second default installed
    [[true, false, false, false], ["agent:17:0"], null], // a local-only assistant is never the plugged one
    [[true, false, false, true], ["agent:17:0", "agent:17:1"], "agent:17:1"],
    [[], [], null], // a failed probe: nothing installed
  ];
  for (const [answers, ids, plugged] of cases) {
    const set = installedSet(list, answers);
    assert.deepEqual(available(list, set).map((a) => a.id), ids, JSON.stringify(answers));
    assert.equal(defaultPlugged(list, set)?.id ?? null, plugged, JSON.stringify(answers));
    const button = assistantButton(list, set, t);
    assert.equal(button.hidden, plugged === null);
    if (plugged) assert.equal(button.title, `${findAgent(list, plugged).name} branché sur ce client`);
  }
});

test("an identifier holding ':' is found whole", () => {
  assert.equal(findAgent([claude, local], "agent:17:0"), local);
  assert.equal(findAgent([claude, local], "agent:17"), null);
});

test("a command not found is marked missing, an empty one is not", () => {
  const set = new Set(["claude"]);
  assert.equal(isMissing(claude, set), false);
  assert.equal(isMissing(opus, set), true);
  assert.equal(isMissing({ ...local, command: "" }, set), false);
});

test("the dialog edits a copy: move up, remove, add", () => {
  const list = [claude, opencode, local];
  const copy = workingCopy(list);
  copy[0].name = "changé";
  assert.equal(claude.name, "Claude Code");
  assert.deepEqual(moveUp(list, 2).map((a) => a.id), ["claude", "agent:17:0", "opencode"]);
  assert.deepEqual(moveUp(list, 0).map((a) => a.id), ["claude", "opencode", "agent:17:0"]);
  assert.deepEqual(removeAt(list, 1).map((a) => a.id), ["claude", "agent:17:0"]);
  assert.deepEqual(addEmpty([]), [{ id: "", name: "", command: "", branchement: "" }]);
  assert.deepEqual(BRANCHEMENTS.map((b) => b.value), ["claude", "opencode", ""]);
});

test("a launch types the command with each argument as one quoted shell word", () => {
  const launch = {
    cwd: "/home/u/.cache/ch.tolvrik.velmor/assistants/l_équipe",
    args: ["--mcp-config", "/home/u/it's here/mcp.json", "--allowedTools", "mcp__distant__lister", "$(rm -rf ~)"],
  };
  const spec = describeAgent(opus, { name: "l'équipe" }, launch);
  assert.equal(spec.cwd, launch.cwd);
  assert.equal(spec.remote, true);
  assert.equal(spec.title, "claude · l'équipe");
  assert.equal(spec.command,
    "claude --model opus '--mcp-config' '/home/u/it'\\''s here/mcp.json' '--allowedTools' 'mcp__distant__lister' '$(rm -rf ~)'");
  assert.equal(describeAgent(opencode, { name: "x" }, { cwd: "/c", args: [] }).command, "opencode");
});
