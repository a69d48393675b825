// node:test for the page and window tests: `test` gives each test a time limit of its own, so that
// a wedged browser or display fails the test it stalls, by name (the runner limits each file).
// A file whose process is ended (a stray process.exit(0), in a test, a hook, a describe or at its
// top level) before its tests and hooks have run to their end fails: node:test would count it as
// one passing test. The runner (./runner.mjs) reads what this module saw of each file and fails
// a file that did not take its tests from here.
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { test as nodeTest } from 'node:test';

export { after, afterEach, before, beforeEach, describe } from 'node:test';

// The slowest test takes about a minute on two busy cores.
export const TEST_MS = 300000;

// The tests declared here, and whether the event loop ran dry: node:test ends a file's run when
// nothing is left to do, and process.exit() skips that ('beforeExit' never comes).
let declared = 0;
let drained = false;
process.on('beforeExit', () => (drained = true));
process.on('exit', () => {
  if (!drained) {
    console.error(`the file's process was ended before its tests and hooks had run to their end`);
    process.exitCode = 1;
  }
  // Where the runner asked for it: one file per process, named by its id.
  const dir = process.env.QM_TEST_ACCOUNTS;
  if (dir) writeFileSync(path.join(dir, `${process.pid}.json`), JSON.stringify({ file: process.argv[1], declared, drained }));
});

export function test(name, options, fn) {
  if (typeof options === 'function') [options, fn] = [{}, options];
  declared++;
  return nodeTest(name, { timeout: TEST_MS, ...options }, fn);
}
