// The tests' own soundness: what would let a failure pass as success. A child program that did
// not end by itself with status 0 fails the test that stops it; a test file whose process ends
// before its tests have ended fails the run.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { promisify } from 'node:util';
import { root, start } from './lib/process.mjs';
import { describe, test } from './lib/test.mjs';

// The runner on a file of tests/ui/fixtures, as tests/ui/run starts it: its status and report.
async function run(file) {
  // Not as a file of this run: node:test tells its files so through the environment.
  const env = { ...process.env };
  delete env.NODE_TEST_CONTEXT;
  const args = [path.join(root, 'tests/ui/lib/runner.mjs'), path.join(root, 'tests/ui/fixtures', file)];
  try {
    const { stdout } = await promisify(execFile)(process.execPath, args, { env });
    return { code: 0, stdout };
  } catch (e) {
    return { code: e.code, stdout: e.stdout };
  }
}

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
  test('fails a file whose process ends with status 0 before its tests end', async () => {
    const { code, stdout } = await run('ends-early.mjs');
    assert.equal(code, 1, stdout);
    assert.match(stdout, /ℹ fail 1/);
  });

  test('passes a file whose tests pass, with a skipped one', async () => {
    const { code, stdout } = await run('passes.mjs');
    assert.equal(code, 0, stdout);
    assert.match(stdout, /ℹ pass 2/);
  });
});
