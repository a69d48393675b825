// Runs page and window test files with node:test's run(), each in its own process and limited as
// a whole (each test has its own limit, from ./test.mjs): the calls first and alone, then the
// rest two at a time. Prints a readable report, test by test; exits non-zero when a test or a
// file fails, or when no test ran.
//   node tests/ui/lib/runner.mjs FILE...
import { run } from 'node:test';
import { spec } from 'node:test/reporters';
import { finished } from 'node:stream/promises';
import path from 'node:path';

// The slowest file takes about three minutes on two busy cores.
const FILE_MS = 900000;

// Calls run in real time against the page's own limits (45 s to answer, 30 s to connect), with
// two pages encoding and decoding video in software: beside another file on two busy cores they
// miss those limits.
const ALONE = new Set(['calls.test.mjs']);

const files = process.argv.slice(2).map((f) => path.resolve(f));
if (files.length === 0) {
  console.error('usage: runner.mjs FILE...');
  process.exit(2);
}

let ran = 0;
let failed = 0;
async function runFiles(group, concurrency) {
  if (group.length === 0) return;
  const stream = run({ files: group, concurrency, timeout: FILE_MS });
  stream.on('test:pass', () => ran++);
  stream.on('test:fail', () => {
    ran++;
    failed++;
  });
  const report = stream.compose(new spec());
  report.pipe(process.stdout, { end: false });
  await finished(report);
}

const alone = files.filter((f) => ALONE.has(path.basename(f)));
await runFiles(alone, 1);
await runFiles(files.filter((f) => !alone.includes(f)), 2);
if (failed > 0 || ran === 0) process.exitCode = 1;
