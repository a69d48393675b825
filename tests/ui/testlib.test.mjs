// The tests' own soundness: what would let a failure pass as success. A child program that did
// not end by itself with status 0 fails the test that stops it, and the file of one that nobody
// stopped; a test file whose process is ended before its tests and hooks have run to their end,
// one with a test or hook that never settles (even when something ends the process with status 0
// as its event loop runs dry), one that declares no test, or that does not take its tests from
// lib/test.mjs fails the run, with a name pattern or without; in CI mode a test that skips fails
// the run unless it is an expected skip, for its reason; a file whose page harness fails at its
// exit fails at once, naming it, not at the runner's limit.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { promisify } from 'node:util';
import { build, root, start } from './lib/process.mjs';
import { describe, test } from './lib/test.mjs';

// The runner as tests/ui/run starts it, on `args` (name patterns and files), outside CI mode
// unless `env` says otherwise: its status and report.
async function run(args, env = {}) {
  // Not as a file of this run: node:test tells its files so through the environment.
  const all = { ...process.env, QM_CI: '0', ...env };
  delete all.NODE_TEST_CONTEXT;
  const runner = path.join(root, 'tests/ui/lib/runner.mjs');
  try {
    const { stdout, stderr } = await promisify(execFile)(process.execPath, [runner, ...args], { env: all });
    return { code: 0, out: stdout + stderr };
  } catch (e) {
    return { code: e.code, out: e.stdout + e.stderr };
  }
}

// Test files for the runner, made in a scratch folder; those that import lib/test.mjs import this
// checkout's.
const lib = JSON.stringify(pathToFileURL(path.join(root, 'tests/ui/lib/test.mjs')).href);
const processLib = JSON.stringify(pathToFileURL(path.join(root, 'tests/ui/lib/process.mjs')).href);
// The skip that the runner expects of window.test.mjs, with its reason.
const expectedSkip = `test('stops with status 101 when it has no data directory', { skip: 'needs root to run as a user without a passwd entry' }, () => {})`;
const plants = {
  'passes.mjs': `import { describe, test } from ${lib};
    describe('a suite', () => {
      test('passes', () => {});
      test('is skipped', { skip: 'as it says' }, () => {});
    });
    test('passes after a turn', async () => new Promise((resolve) => setTimeout(resolve, 10)));`,
  'exits-in-a-test.mjs': `import { test } from ${lib};
    test('ends the process', () => process.exit(0));
    test('never runs', () => {});`,
  'exits-at-top.mjs': `import { test } from ${lib};
    process.exit(0);
    test('is never declared', () => {});`,
  'exits-in-a-describe.mjs': `import { describe, test } from ${lib};
    describe('a suite', () => {
      process.exit(0);
      test('is never declared', () => {});
    });`,
  'exits-in-an-after-hook.mjs': `import assert from 'node:assert/strict';
    import { after, describe, test } from ${lib};
    describe('a suite', () => {
      after(() => {
        process.exit(0);
        assert.fail('the hook fails');
      });
      test('passes', () => {});
    });`,
  'declares-none.mjs': `import { TEST_MS } from ${lib};`,
  'on-node-test.mjs': `import { test } from 'node:test';
    test('passes', () => {});`,
  'takes-one-from-node-test.mjs': `import { test as nodeTest } from 'node:test';
    import { test } from ${lib};
    test('passes', () => {});
    nodeTest('passes too', () => {});`,
  'skips-as-it-runs.mjs': `import { test } from ${lib};
    test('skips as it runs', (t) => t.skip('found no display'));`,
  // Named as the file whose skip is expected, with that skip, and with another.
  'expected/window.test.mjs': `import { test } from ${lib};
    ${expectedSkip};`,
  'unexpected/window.test.mjs': `import { test } from ${lib};
    ${expectedSkip.replace('needs root', 'needs more')};`,
  'leaves-a-child.mjs': `import { start } from ${processLib};
    import { test } from ${lib};
    // As a program that a leak report ends at its exit, some time after its test passed.
    test('starts a child and passes', () => void start('sh', ['-c', 'sleep 0.2; exit 23']));`,
  'never-settles.mjs': `import { test } from ${lib};
    process.on('beforeExit', () => process.exit(0));
    test('never settles', () => new Promise(() => {}));`,
  'hook-never-settles.mjs': `import { before, describe, test } from ${lib};
    process.on('beforeExit', () => process.exit(0));
    describe('a suite', () => {
      before(() => new Promise(() => {}));
      test('waits for its hook', () => {});
    });`,
};
const scratch = mkdtempSync(path.join(tmpdir(), 'qm-runner-'));
for (const [name, text] of Object.entries(plants)) {
  mkdirSync(path.dirname(path.join(scratch, name)), { recursive: true });
  writeFileSync(path.join(scratch, name), text);
}
const plant = (name) => path.join(scratch, name);

describe('stop()', () => {
  test('answers once a child ends by itself with status 0 at the end of its input', async () => {
    await start('sh', ['-c', 'cat >/dev/null']).stop();
  });

  test('fails for a child that crashed, ended with another status or had to be killed', async () => {
    const cases = [
      ['kill -SEGV $$', /"signal":"SIGSEGV"/],
      // As LeakSanitizer ends a program at its exit.
      ['cat >/dev/null; exit 23', /"code":23/],
      // Standard input ends it no more than the test mailbox would if it hung.
      ['exec sleep 60 </dev/null', /"signal":"SIGKILL"/],
    ];
    await Promise.all(
      cases.map(async ([script, expected]) => {
        await assert.rejects(start('sh', ['-c', script]).stop(), expected, script);
      }),
    );
  });

  test('fails for a child that ended before it was stopped', async () => {
    const p = start('sh', ['-c', 'exit 1']);
    await p.exit;
    await assert.rejects(p.stop(), /"code":1/);
  });
});

describe('the runner', () => {
  // Each case: the runner's arguments, what it says of the failing file, and the environment.
  const ended = 'its process was ended before its tests and hooks had run to their end';
  const ci = { QM_CI: '1' };
  const failing = {
    'a process.exit(0) in a test': [[plant('exits-in-a-test.mjs')], ended],
    'a process.exit(0) at the top level': [[plant('exits-at-top.mjs')], ended],
    'a process.exit(0) in a describe, before its tests': [[plant('exits-in-a-describe.mjs')], ended],
    'a process.exit(0) in an after hook, before its failing assertion': [[plant('exits-in-an-after-hook.mjs')], ended],
    'no test declared': [[plant('declares-none.mjs')], 'it declared no test'],
    'its tests from node:test': [[plant('on-node-test.mjs')], 'it did not take them from tests/ui/lib/test.mjs'],
    'one of its tests from node:test': [
      [plant('takes-one-from-node-test.mjs')],
      'its test "passes too" was not declared through tests/ui/lib/test.mjs',
    ],
    'a name pattern that names a test that ends the process': [
      ['--test-name-pattern=ends the process', plant('exits-in-a-test.mjs')],
      ended,
    ],
    'a name pattern that names no test': [['--test-name-pattern=nothing is named so', plant('passes.mjs')], 'no test ran'],
    'a child never stopped that ends with status 23': [[plant('leaves-a-child.mjs')], 'sh ended with {"code":23,"signal":null} and was never stopped'],
    'a test that never settles, behind an exit(0) as the loop runs dry': [
      [plant('never-settles.mjs'), plant('passes.mjs')],
      'never-settles.mjs: its test "never settles" never settled',
    ],
    'a hook that never settles, behind an exit(0) as the loop runs dry': [
      [plant('hook-never-settles.mjs'), plant('passes.mjs')],
      'hook-never-settles.mjs: its before hook never settled',
    ],
    'a skip in CI': [[plant('passes.mjs')], 'its test "is skipped" skipped (as it says)', ci],
    'a skip as it runs in CI': [[plant('skips-as-it-runs.mjs')], 'its test "skips as it runs" skipped (found no display)', ci],
    'an expected skip in CI, for another reason': [[plant('unexpected/window.test.mjs')], 'skipped (needs more to run as a user without a passwd entry)', ci],
  };

  test('fails a file that ends early, leaves a failed child or an unsettled test, reports no test or takes its tests from elsewhere, or skips in CI', async () => {
    await Promise.all(
      Object.entries(failing).map(async ([what, [args, says, env]]) => {
        const { code, out } = await run(args, env);
        assert.equal(code, 1, `${what}: ${out}`);
        assert.ok(out.includes(says), `${what}: ${out}`);
      }),
    );
  });

  test('passes a file whose tests pass, with a skipped one outside CI, and in CI its expected skip or one a name pattern leaves out', async () => {
    for (const [args, env, pass, skipped] of [
      [[plant('passes.mjs')], {}, 2, 1],
      [['--test-name-pattern=passes|stops with status', plant('expected/window.test.mjs'), plant('passes.mjs')], ci, 2, 2],
    ]) {
      const { code, out } = await run(args, env);
      assert.equal(code, 0, out);
      assert.match(out, new RegExp(`ℹ pass ${pass}\n`), out);
      assert.match(out, new RegExp(`ℹ skipped ${skipped}\n`), out);
    }
  });

  test('runs just the tests that a name pattern names, or whose describe it names', async () => {
    for (const [pattern, pass] of [
      ['after a turn', 1],
      ['^a suite$', 1],
    ]) {
      const { code, out } = await run([`--test-name-pattern=${pattern}`, plant('passes.mjs')]);
      assert.equal(code, 0, out);
      assert.match(out, new RegExp(`ℹ pass ${pass}\\n`), out);
      assert.match(out, /ℹ skipped 2\n/, out);
    }
  });

  test('fails a file whose page harness ends with status 23 at its exit, at once and by name', async () => {
    // A build folder whose page harness is the real one followed by status 23, as LeakSanitizer
    // ends a program at its exit.
    const folder = mkdtempSync(path.join(tmpdir(), 'qm-build-'));
    mkdirSync(path.join(folder, 'tests'));
    const harness = JSON.stringify(path.join(build, 'tests/quenmarrow_page_harness'));
    writeFileSync(path.join(folder, 'tests/quenmarrow_page_harness'), `#!/bin/sh\n${harness} "$@"\nexit 23\n`, { mode: 0o755 });
    const began = Date.now();
    const file = path.join(root, 'tests/ui/call-worker.test.mjs');
    const { code, out } = await run(['--test-name-pattern=cannot be exported', file], { QM_BUILD_DIR: folder });
    const seconds = (Date.now() - began) / 1000;
    assert.equal(code, 1, out);
    assert.match(out, /quenmarrow_page_harness ended with \{"code":23,/);
    // Not the runner's limit of 900 s for a file that something left open holds.
    assert.ok(seconds < 60, `${seconds} s: ${out}`);
  });
});
