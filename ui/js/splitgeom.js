// Pure rules of the split layout: drop zones, ratios, index moves, the tree of
// groups and menu placement. No DOM here, so node --test covers them.

export const MIN_RATIO = 0.1;
export const MAX_RATIO = 0.9;

// The drop zone for a pointer at (x, y), fractions of the group body's size.
export function dropZone(x, y) {
  if (x > 0.7 && x - 0.7 > y - 0.7) return "right";
  if (y > 0.7) return "bottom";
  return "center";
}

export function clampRatio(r) {
  if (!Number.isFinite(r)) return 0.5;
  return Math.min(MAX_RATIO, Math.max(MIN_RATIO, r));
}

// Ratio from a pointer position along a split element's extent.
export function ratioAt(pos, start, size) {
  return clampRatio(size > 0 ? (pos - start) / size : 0.5);
}

// Index a tab lands at when moved within its own group, or null when the move
// changes nothing. `target` is the index before which it is dropped.
export function moveWithin(current, target, length) {
  let to = target ?? length;
  if (to > current) to -= 1;
  to = Math.min(Math.max(0, to), length - 1);
  return to === current ? null : to;
}

export const groupNode = (group) => ({ kind: "group", group });
export const splitNode = (dir, a, b, ratio = 0.5) => ({ kind: "split", dir, a, b, ratio });

// Groups in tree order, a before b.
export function groupsOf(node, out = []) {
  if (!node) return out;
  if (node.kind === "group") out.push(node.group);
  else {
    groupsOf(node.a, out);
    groupsOf(node.b, out);
  }
  return out;
}

// Replaces the node holding `group` by `replacement`; returns the new root.
export function replaceGroup(root, group, replacement) {
  if (root.kind === "group") return root.group === group ? replacement : root;
  const a = replaceGroup(root.a, group, replacement);
  const b = a === root.a ? replaceGroup(root.b, group, replacement) : root.b;
  if (a === root.a && b === root.b) return root;
  root.a = a;
  root.b = b;
  return root;
}

// Removes `group`: its parent split gives way to the sibling's subtree. The
// root group never goes.
export function removeGroup(root, group) {
  if (root.kind === "group") return root;
  if (root.a.kind === "group" && root.a.group === group) return root.b;
  if (root.b.kind === "group" && root.b.group === group) return root.a;
  root.a = removeGroup(root.a, group);
  root.b = removeGroup(root.b, group);
  return root;
}

// Where a menu of size (w, h) opens for a pointer at (x, y) so that it keeps
// 8 pixels from the right and bottom edges of the window.
export function menuPosition(x, y, w, h, winW, winH, margin = 8) {
  return {
    left: Math.max(0, Math.min(x, winW - w - margin)),
    top: Math.max(0, Math.min(y, winH - h - margin)),
  };
}

// Arrow states of an overflowing tab list.
export function arrowState(scrollLeft, scrollWidth, clientWidth) {
  const overflow = scrollWidth > clientWidth + 1;
  return {
    overflow,
    prevDisabled: scrollLeft <= 0,
    nextDisabled: scrollLeft + clientWidth >= scrollWidth - 1,
  };
}

export const arrowStep = (clientWidth) => Math.max(120, clientWidth * 0.7);
