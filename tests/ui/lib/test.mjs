// node:test for the page and window tests: `test` gives each test a time limit of its own, so that
// a wedged browser or display fails the test it stalls, by name (the runner limits each file).
import { test as nodeTest } from 'node:test';

export { after, afterEach, before, beforeEach, describe } from 'node:test';

// The slowest test takes about a minute on two busy cores.
export const TEST_MS = 300000;

export function test(name, options, fn) {
  if (typeof options === 'function') return nodeTest(name, { timeout: TEST_MS }, options);
  return nodeTest(name, { timeout: TEST_MS, ...options }, fn);
}
