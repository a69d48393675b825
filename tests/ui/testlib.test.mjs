// The tests' own soundness: what would let a failure pass as success. A child program that did
// not end by itself with status 0 fails the test that stops it; a test file whose process is
// ended before its tests and hooks have run to their end, that declares no test, or that does not
// take its tests from lib/test.mjs fails the run, with a name pattern or without; a file whose
// page harness fails at its exit fails at once, naming it, not at the runner's limit.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { promisify } from 'node:util';
import { build, root, start } from './lib/process.mjs';
import { describe, test } from './lib/test.mjs';

// The runner as tests/ui/run starts it, on `args` (name patterns and files): its status and
// report.
async function run(args, env = {}) {
  // Not as a file of this run: node:test tells its files so through the environment.
  const all = { ...process.env, ...env };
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
};
const scratch = mkdtempSync(path.join(tmpdir(), 'qm-runner-'));
for (const [name, text] of Object.entries(plants)) writeFileSync(path.join(scratch, name), text);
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
  // Each case: the runner's arguments and what it says of the failing file.
  const ended = 'its process was ended before its tests and hooks had run to their end';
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
  };

  test('fails a file that ends early, reports no test or takes its tests from elsewhere', async () => {
    await Promise.all(
      Object.entries(failing).map(async ([what, [args, says]]) => {
        const { code, out } = await run(args);
        assert.equal(code, 1, `${what}: ${out}`);
        assert.ok(out.includes(says), `${what}: ${out}`);
      }),
    );
  });

  test('passes a file whose tests pass, with a skipped one', async () => {
    const { code, out } = await run([plant('passes.mjs')]);
    assert.equal(code, 0, out);
    assert.match(out, /ℹ pass 2\n/);
    assert.match(out, /ℹ skipped 1\n/);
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
