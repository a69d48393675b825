// Runs page and window test files with node:test's run(), two files at a time, each in its own
// process and limited as a whole (each test has its own limit, from ./test.mjs). Prints a
// readable report, test by test; exits non-zero when a test or a file fails, or when no test ran.
//   node tests/ui/lib/runner.mjs FILE...
import { run } from 'node:test';
import { spec } from 'node:test/reporters';
import path from 'node:path';

// The slowest file takes about three minutes on two busy cores.
const FILE_MS = 900000;

const files = process.argv.slice(2).map((f) => path.resolve(f));
if (files.length === 0) {
  console.error('usage: runner.mjs FILE...');
  process.exit(2);
}

let ran = 0;
let failed = 0;
const stream = run({ files, concurrency: 2, timeout: FILE_MS });
stream.on('test:pass', () => ran++);
stream.on('test:fail', () => {
  ran++;
  failed++;
});
stream.on('end', () => {
  if (failed > 0 || ran === 0) process.exitCode = 1;
});
stream.compose(new spec()).pipe(process.stdout);
