import test from "node:test";
import assert from "node:assert/strict";
import { createWatching } from "../../ui/js/watching.js";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test("the watched list is sent when it changes, and again after a failure", async () => {
  const sent = [];
  const errors = [];
  let fail = false;
  const w = createWatching({
    watchDirs: async (dirs) => {
      sent.push(dirs);
      if (fail) throw "refusé";
    },
    listen: async () => {},
    onError: (e) => errors.push(e),
  });
  let a = ["/b", "/a"];
  w.addSource(() => a);
  w.addSource(() => ["/a", "", "/c"]);
  await w.tick();
  await w.tick();
  assert.deepEqual(sent, [["/a", "/b", "/c"]]);
  a = ["/d"];
  fail = true;
  await w.tick();
  assert.deepEqual(errors, ["refusé"]);
  fail = false;
  await w.tick();
  await w.tick();
  assert.deepEqual(sent.slice(1), [["/a", "/c", "/d"], ["/a", "/c", "/d"]]);
});

test("changes are gathered into one set of folders", async () => {
  let handler = null;
  const calls = [];
  const w = createWatching({
    watchDirs: async () => {},
    listen: async (name, fn) => {
      assert.equal(name, "fs-changed");
      handler = fn;
    },
    period: 60_000,
    gather: 50,
  });
  w.onChange((dirs) => calls.push([...dirs].sort()));
  await w.start();
  try {
    handler({ payload: ["/p/a.json", "/p/b.json"] });
    handler({ payload: ["/home/u/j.log"] });
    handler({ payload: [] });
    await sleep(20);
    assert.equal(calls.length, 0);
    await sleep(80);
    assert.deepEqual(calls, [["/home/u", "/p"]]);
    handler({ payload: ["/x"] });
    await sleep(100);
    assert.deepEqual(calls[1], ["/"]);
    assert.equal(calls.length, 2);
  } finally {
    w.stop();
  }
});
