// node:test for the page and window tests: `test` gives each test a time limit of its own, so that
// a wedged browser or display fails the test it stalls, by name (the runner limits each file).
// A file whose process is ended (a stray process.exit(0), in a test, a hook, a describe or at its
// top level) before its tests and hooks have run to their end fails: node:test would count it as
// one passing test. So does a file with a test or hook that never settled: node:test fails one
// only when the event loop has run dry ('beforeExit'), and something that ends the process there
// with status 0 would pass it. The runner (./runner.mjs) reads what this module saw of each file
// and fails a file that did not take its tests from here.
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  after as nodeAfter,
  afterEach as nodeAfterEach,
  before as nodeBefore,
  beforeEach as nodeBeforeEach,
  test as nodeTest,
} from 'node:test';

export { describe } from 'node:test';

// The slowest test takes about a minute on two busy cores.
export const TEST_MS = 300000;

// The tests declared here, whether the event loop ran dry (node:test ends a file's run when
// nothing is left to do, and process.exit() skips that: 'beforeExit' never comes), the tests and
// hooks that have started and not yet settled, and the tests that skip, declared so or skipping
// as they run: [name, reason], the reason as node:test reports it.
let declared = 0;
let drained = false;
const running = new Map();
const skips = [];
process.on('beforeExit', () => (drained = true));
process.on('exit', () => {
  if (!drained) {
    console.error(`the file's process was ended before its tests and hooks had run to their end`);
    process.exitCode = 1;
  }
  const unsettled = [...running.values()];
  if (unsettled.length > 0) {
    console.error(`${unsettled.join(', ')} never settled`);
    process.exitCode = 1;
  }
  // Where the runner asked for it: one file per process, named by its id.
  const dir = process.env.QM_TEST_ACCOUNTS;
  if (dir) {
    const account = { file: process.argv[1], declared, drained, unsettled, skips };
    writeFileSync(path.join(dir, `${process.pid}.json`), JSON.stringify(account));
  }
});

// `fn`, which node:test calls with its context alone, kept in `running` from its start until it
// settles; a test's skip as it runs is kept in `skips`.
function watched(what, fn, testName) {
  if (typeof fn !== 'function') return fn;
  return async function (context) {
    const token = {};
    running.set(token, what);
    if (testName) {
      const skip = context.skip;
      context.skip = (message) => {
        skips.push([testName, message ?? true]);
        return skip.call(context, message);
      };
    }
    try {
      return await fn.call(this, context);
    } finally {
      running.delete(token);
    }
  };
}

export function test(name, options, fn) {
  if (typeof options === 'function') [options, fn] = [{}, options];
  declared++;
  if (options.skip) skips.push([name, options.skip]);
  return nodeTest(name, { timeout: TEST_MS, ...options }, watched(`its test "${name}"`, fn, name));
}

const hook = (kind, nodeHook) => (fn, options) => nodeHook(watched(`its ${kind} hook`, fn), options);
export const before = hook('before', nodeBefore);
export const after = hook('after', nodeAfter);
export const beforeEach = hook('beforeEach', nodeBeforeEach);
export const afterEach = hook('afterEach', nodeAfterEach);
