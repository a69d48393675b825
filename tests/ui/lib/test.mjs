// node:test for the page and window tests: `test` gives each test a time limit of its own, so that
// a wedged browser or display fails the test it stalls, by name (the runner limits each file).
// A file whose process ends before all of its tests have ended (a stray process.exit(0), say)
// fails: the runner would otherwise count it as one passing test.
import { test as nodeTest } from 'node:test';

export { after, afterEach, before, beforeEach, describe } from 'node:test';

// The slowest test takes about a minute on two busy cores.
export const TEST_MS = 300000;

// The tests declared to run (not skipped) and those of them that have ended.
let declared = 0;
let ended = 0;
process.on('exit', () => {
  if (ended === declared) return;
  console.error(`the file's process ended after ${ended} of its ${declared} tests`);
  process.exitCode = 1;
});

export function test(name, options, fn) {
  if (typeof options === 'function') [options, fn] = [{}, options];
  if (options.skip) return nodeTest(name, { timeout: TEST_MS, ...options }, fn);
  declared++;
  // No named parameters: node:test takes a function of two for one that calls back.
  async function counted(...args) {
    try {
      return await fn.apply(this, args);
    } finally {
      ended++;
    }
  }
  return nodeTest(name, { timeout: TEST_MS, ...options }, counted);
}
