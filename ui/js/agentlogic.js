// The assistants without a DOM: which ones the menus offer, the default one
// plugged into a client, and the edits of the dialog's working copy.

// The branchement choices of the dialog, in order (labels to translate).
export const BRANCHEMENTS = [
  { label: "Claude Code", value: "claude" },
  { label: "OpenCode", value: "opencode" },
  { label: "Local seul", value: "" },
];

// The commands found installed, from the probe's answers (one per assistant).
export function installedSet(list, answers) {
  const out = new Set();
  list.forEach((a, i) => {
    if (answers?.[i] === true) out.add(a.command);
  });
  return out;
}

export const available = (list, installed) => list.filter((a) => installed.has(a.command));

// The first available assistant that can be plugged into a client, or null.
export const defaultPlugged = (list, installed) => available(list, installed).find((a) => a.branchement) ?? null;

export const findAgent = (list, id) => list.find((a) => a.id === id) ?? null;

// A command the probe did not find: marked in the dialog, kept in the list.
export const isMissing = (agent, installed) => agent.command !== "" && !installed.has(agent.command);

// The dialog edits copies: the registry changes only once a save succeeds.
export const workingCopy = (list) => list.map((a) => ({ ...a }));

export function moveUp(list, i) {
  if (i <= 0 || i >= list.length) return list;
  const out = list.slice();
  [out[i - 1], out[i]] = [out[i], out[i - 1]];
  return out;
}

export const removeAt = (list, i) => list.filter((_, j) => j !== i);

export const addEmpty = (list) => [...list, { id: "", name: "", command: "", branchement: "" }];

// The remote-claude button: hidden without a plugged assistant, else titled after it.
export function assistantButton(list, installed, translate) {
  const a = defaultPlugged(list, installed);
  return a ? { hidden: false, title: translate("{} branché sur ce client", a.name), agent: a } : { hidden: true };
}
