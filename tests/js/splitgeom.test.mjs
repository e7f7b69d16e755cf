import test from "node:test";
import assert from "node:assert/strict";
import {
  arrowState, clampRatio, dropZone, groupNode, groupsOf, menuPosition, moveWithin, ratioAt, removeGroup,
  replaceGroup, splitNode,
} from "../../ui/js/splitgeom.js";

test("drop zone from the pointer's place in the body", () => {
  const cases = [
    [0.5, 0.5, "center"], [0.71, 0.1, "right"], [0.95, 0.5, "right"], [0.1, 0.71, "bottom"],
    [0.7, 0.9, "bottom"], // x not beyond 0.7
    [0.9, 0.9, "bottom"], // equal excess: bottom wins
    [0.95, 0.8, "right"], [0.8, 0.95, "bottom"], [0.7, 0.7, "center"], [0, 0, "center"], [1, 1, "bottom"],
  ];
  for (const [x, y, zone] of cases) assert.equal(dropZone(x, y), zone, `${x},${y}`);
});

test("ratios stay within 10 % and 90 %", () => {
  assert.equal(clampRatio(0.05), 0.1);
  assert.equal(clampRatio(0.95), 0.9);
  assert.equal(clampRatio(0.42), 0.42);
  assert.equal(clampRatio(NaN), 0.5);
  assert.equal(ratioAt(-50, 0, 400), 0.1);
  assert.equal(ratioAt(1000, 0, 400), 0.9);
  assert.equal(ratioAt(300, 100, 400), 0.5);
  assert.equal(ratioAt(10, 0, 0), 0.5);
});

test("moving within a group", () => {
  // [current, target, length] -> new index or null (no change)
  const cases = [
    [0, 2, 3, 1], // dropped before the third: lands second
    [0, 1, 3, null], // just after its own header: unchanged
    [0, 0, 3, null],
    [2, 0, 3, 0],
    [1, undefined, 3, 2], // to the end
    [2, undefined, 3, null], // already last
    [0, undefined, 1, null], // alone
    [0, 99, 3, 2],
  ];
  for (const [cur, target, len, want] of cases) assert.equal(moveWithin(cur, target, len), want, `${cur}->${target}/${len}`);
});

test("split tree: groups in order, removal promotes the sibling subtree", () => {
  const [g1, g2, g3] = ["g1", "g2", "g3"];
  let root = groupNode(g1);
  root = replaceGroup(root, g1, splitNode("row", groupNode(g1), groupNode(g2)));
  root = replaceGroup(root, g2, splitNode("col", groupNode(g2), groupNode(g3), 0.3));
  assert.deepEqual(groupsOf(root), [g1, g2, g3]);
  // removing g1: the right subtree (a col split with its ratio) becomes the root
  const after = removeGroup(structuredClone(root), g1);
  assert.equal(after.kind, "split");
  assert.equal(after.dir, "col");
  assert.equal(after.ratio, 0.3);
  assert.deepEqual(groupsOf(after), [g2, g3]);
  // removing g3: g2 takes the place of the inner split
  const after2 = removeGroup(structuredClone(root), g3);
  assert.deepEqual(groupsOf(after2), [g1, g2]);
  assert.equal(after2.b.kind, "group");
  // the last group never goes
  assert.deepEqual(removeGroup(groupNode(g1), g1), groupNode(g1));
});

test("menus keep 8 pixels from the right and bottom edges", () => {
  assert.deepEqual(menuPosition(100, 100, 200, 150, 1400, 900), { left: 100, top: 100 });
  assert.deepEqual(menuPosition(1350, 850, 200, 150, 1400, 900), { left: 1192, top: 742 });
  assert.deepEqual(menuPosition(5, 5, 2000, 2000, 1400, 900), { left: 0, top: 0 });
});

test("tab bar arrows", () => {
  assert.deepEqual(arrowState(0, 500, 500), { overflow: false, prevDisabled: true, nextDisabled: true });
  assert.deepEqual(arrowState(0, 501, 500), { overflow: false, prevDisabled: true, nextDisabled: true });
  assert.deepEqual(arrowState(0, 800, 500), { overflow: true, prevDisabled: true, nextDisabled: false });
  assert.deepEqual(arrowState(299.5, 800, 500), { overflow: true, prevDisabled: false, nextDisabled: true });
});
