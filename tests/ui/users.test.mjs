// Two test users in Chromium, each a page harness of its own (data directory, private D-Bus and
// key store), with the test mailbox server between them. The page served is byte for byte the
// embedded page with the generated policy header.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { launchChromium, openUser } from './lib/browser.mjs';
import { startMailbox } from './lib/mailbox.mjs';
import { closeAll, root } from './lib/process.mjs';
import { after, before, describe, test } from './lib/test.mjs';

function uiFiles(dir = path.join(root, 'ui'), prefix = '') {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory()
      ? uiFiles(path.join(dir, e.name), `${prefix}/${e.name}`)
      : [[`${prefix}/${e.name}`, path.join(dir, e.name)]],
  );
}

describe('two users in Chromium', () => {
  let mailbox;
  let browser;
  let alice;
  let bob;
  before(async () => {
    mailbox = await startMailbox();
    browser = await launchChromium({ mailbox });
    [alice, bob] = await Promise.all([
      openUser(browser, { mailbox, name: 'alice' }),
      openUser(browser, { mailbox, name: 'bob' }),
    ]);
  });
  after(() => closeAll([() => alice?.close(), () => bob?.close()], () => browser?.close(), () => mailbox?.stop()));

  test('each has a harness, data directory and key store of its own', async () => {
    assert.notEqual(alice.url, bob.url);
    assert.notEqual(alice.dirs.data, bob.dirs.data);
    for (const user of [alice, bob]) {
      assert.deepEqual(await user.run(`return await window.qmShell.core.invoke('status');`), {
        state: 'none',
        error: null,
      });
    }
  });

  test('the page and its files are the embedded files, with the policy on HTML only', async () => {
    const scripts = [];
    for (const [key, file] of uiFiles()) {
      const res = await fetch(alice.url + key);
      assert.equal(res.status, 200, key);
      const body = Buffer.from(await res.arrayBuffer());
      assert.ok(body.equals(readFileSync(file)), `${key} differs from ${file}`);
      if (key.endsWith('.js')) {
        assert.equal(res.headers.get('content-type'), 'text/javascript');
        scripts.push(`'sha256-${createHash('sha256').update(body).digest('base64')}'`);
      }
      assert.equal(res.headers.has('content-security-policy'), key.endsWith('.html'), key);
    }
    scripts.sort();
    const policy = (await fetch(`${alice.url}/nowhere`)).headers.get('content-security-policy');
    const directives = Object.fromEntries(
      policy.split('; ').map((d) => [d.split(' ')[0], d.split(' ').slice(1)]),
    );
    assert.deepEqual(directives['script-src'][0], "'self'");
    assert.deepEqual(directives['script-src'].slice(1).sort(), scripts);
    assert.equal(scripts.length, 3);
    assert.deepEqual(directives['style-src'], ["'self'"]);
    assert.deepEqual(directives['connect-src'], ['ipc:', 'http://ipc.localhost', 'ws:', 'wss:']);
  });

  test('the browser reaches the test mailbox over TLS', async () => {
    // The wake sockets of the page connect to the mailbox from the browser itself.
    const page = await browser.newPage();
    const res = await page.goto(`${mailbox.url}/v1/nowhere`);
    assert.equal(res.status(), 404);
    await page.close();
  });
});
