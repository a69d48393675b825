// Runs page and window test files with node:test's run(), each in its own process and limited as
// a whole (each test has its own limit, from ./test.mjs): the calls first and alone, then the
// rest two at a time. Prints a readable report, test by test; exits non-zero when a test or a
// file fails, or when no test ran. A file also fails when it declared no test, when it did not
// take its tests from ./test.mjs, when its process was ended before its tests and hooks had run
// to their end, or when one of them never settled: node:test would count any such file as
// passing. In CI mode (QM_CI=1) a test that skips fails the run too, but for the expected skips
// below, as scripts/run-ctest has it for CTest.
//   node tests/ui/lib/runner.mjs [--test-name-pattern=REGEXP]... FILE...
// A name pattern runs only the tests whose names (or whose describe's names) it matches; the rest
// are reported as skipped, and are no skips of their own.
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { run } from 'node:test';
import { spec } from 'node:test/reporters';
import { finished } from 'node:stream/promises';
import { fileURLToPath } from 'node:url';

// The slowest file takes about three minutes on two busy cores.
const FILE_MS = 900000;

// Calls run in real time against the page's own limits (45 s to answer, 30 s to connect), with
// two pages encoding and decoding video in software: beside another file on two busy cores they
// miss those limits.
const ALONE = new Set(['calls.test.mjs']);

// Tests that may skip in CI, by file and name, each with the reason it gives when it does: a skip
// for another reason fails.
const EXPECTED_SKIPS = {
  'window.test.mjs': {
    'stops with status 101 when it has no data directory': 'needs root to run as a user without a passwd entry',
  },
};
const ci = process.env.QM_CI === '1';

const PATTERN = '--test-name-pattern=';
const args = process.argv.slice(2);
const testNamePatterns = args.filter((a) => a.startsWith(PATTERN)).map((a) => a.slice(PATTERN.length));
const files = args.filter((a) => !a.startsWith(PATTERN)).map((f) => path.resolve(f));
const filter = testNamePatterns.length > 0 ? { testNamePatterns } : {};
if (files.length === 0) {
  console.error('usage: runner.mjs [--test-name-pattern=REGEXP]... FILE...');
  process.exit(2);
}

// What each file's process tells of itself through ./test.mjs: one JSON file per process here.
const accounts = mkdtempSync(path.join(tmpdir(), 'qm-test-accounts-'));
process.env.QM_TEST_ACCOUNTS = accounts;

// node:test names where each test was declared: lib/test.mjs for those taken from there.
const here = path.dirname(fileURLToPath(import.meta.url));
const testLib = path.join(here, 'test.mjs');
const shown = (file) => (file ? path.relative(process.cwd(), file) : 'a file');
const foreign = [];
// The tests that skipped, as [name, reason] in JSON: a test that a name pattern leaves out is
// reported with a reason of node:test's own.
const skipped = new Set();
let ran = 0;
let failed = 0;
function count(event, fails) {
  if (fails) failed++;
  // A file's own result names it by path; a test's place is a URL on Node 18.
  const file = event.file?.startsWith('file:') ? fileURLToPath(event.file) : event.file;
  if ((event.nesting === 0 && event.name === file) || event.details?.type === 'suite') return;
  if (file !== testLib) foreign.push(`${shown(file)}: its test "${event.name}" was not declared through tests/ui/lib/test.mjs`);
  if (!event.skip && !event.todo) ran++;
  if (event.skip) skipped.add(JSON.stringify([event.name, event.skip]));
}

async function runFiles(group, concurrency) {
  if (group.length === 0) return;
  const stream = run({ files: group, concurrency, timeout: FILE_MS, ...filter });
  stream.on('test:pass', (e) => count(e, false));
  stream.on('test:fail', (e) => count(e, true));
  const report = stream.compose(new spec());
  report.pipe(process.stdout, { end: false });
  await finished(report);
}

const alone = files.filter((f) => ALONE.has(path.basename(f)));
await runFiles(alone, 1);
await runFiles(files.filter((f) => !alone.includes(f)), 2);

const seen = new Map();
for (const name of readdirSync(accounts)) {
  const account = JSON.parse(readFileSync(path.join(accounts, name), 'utf8'));
  seen.set(path.resolve(account.file), account);
}
rmSync(accounts, { recursive: true, force: true });
const problems = [...foreign];
for (const file of files) {
  const account = seen.get(file);
  const problem =
    (!account && 'it left no account of its tests: it did not take them from tests/ui/lib/test.mjs, or its process was killed') ||
    (!account.drained && 'its process was ended before its tests and hooks had run to their end') ||
    (account.unsettled.length > 0 && `${account.unsettled.join(', ')} never settled`) ||
    (account.declared === 0 && 'it declared no test');
  if (problem) problems.push(`${shown(file)}: ${problem}`);
  for (const [name, reason] of ci && account ? account.skips : []) {
    if (!skipped.has(JSON.stringify([name, reason]))) continue;
    if (EXPECTED_SKIPS[path.basename(file)]?.[name] === reason) continue;
    const why = reason === true ? 'no reason given' : reason;
    problems.push(`${shown(file)}: its test "${name}" skipped (${why}); in CI every test runs but the expected skips in tests/ui/lib/runner.mjs`);
  }
}
if (ran === 0) problems.push('no test ran');
for (const p of problems) console.error(`✖ ${p}`);
if (failed > 0 || problems.length > 0) process.exitCode = 1;
