// The main flows with the real command layer: two users in Chromium, each with a page harness of
// their own (data directory, key store), and the real test mailbox between them; a third one
// restores the first user's backup. Nothing here is answered by a stand-in.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmdirSync } from 'node:fs';
import path from 'node:path';
import { createUntilRecovery, launchChromium, openUser } from './lib/browser.mjs';
import { startMailbox } from './lib/mailbox.mjs';
import { closeAll } from './lib/process.mjs';
import { after, before, describe, test } from './lib/test.mjs';

const LONG = 60000; // network steps with proofs of work: generous, bounded
const HOSTILE = '<img src=x onerror=alert(1)>';

const text = (u, selector) => u.page.textContent(selector);
const names = (u) => u.page.evaluate(`[...document.querySelectorAll('#contact-list .name')].map((e) => e.textContent)`);
const bubbles = (u) => u.page.evaluate(`[...document.querySelectorAll('#messages .bubble')].map((e) => e.textContent)`);

async function createAccount(u, name, mailbox) {
  await createUntilRecovery(u, name, mailbox, LONG);
  const key = await text(u, '#recovery-key');
  assert.match(key, /^([A-Z2-7]{4}-){12}[A-Z2-7]{4}$/);
  await u.page.click('#recovery-copy');
  await u.until(`document.querySelector('#recovery-note').textContent === 'Copied.'`);
  assert.equal(await u.page.evaluate(`navigator.clipboard.readText()`), key);
  await u.page.check('#recovery-ok');
  await u.page.click('#recovery-done');
  await u.until(`!document.querySelector('#p-empty').hidden && me !== null`, undefined, LONG);
  assert.equal(await text(u, '#recovery-key'), '');
  assert.equal(await text(u, '#me-name'), name);
  return key;
}

// Opens the conversation whose row shows `name`.
async function openRow(u, name) {
  await u.until(`[...document.querySelectorAll('#contact-list .name')].some((e) => e.textContent === ${JSON.stringify(name)})`, undefined, LONG);
  await u.page.evaluate(`[...document.querySelectorAll('#contact-list .contact')]
    .find((r) => r.querySelector('.name').textContent === ${JSON.stringify(name)}).click()`);
  await u.until(`panel === 'chat' && document.querySelector('#chat-name').textContent === ${JSON.stringify(name)}`);
}

async function send(u, message) {
  const before = (await bubbles(u)).length;
  await u.page.fill('#compose', message);
  await u.page.press('#compose', 'Enter');
  await u.until(`document.querySelectorAll('#messages .bubble').length > ${before} && document.querySelector('#compose').value === ''`, undefined, LONG);
  assert.equal(await text(u, '#send-error'), '');
}

const lastBubble = `[...document.querySelectorAll('#messages .bubble')].at(-1)?.textContent`;

// Bob's page runs on a paused fake clock, so none of its timed passes runs by itself: whatever
// reaches it came through a wake socket's "new". Returns a function that waits for the next
// "new" on one of its sockets.
function watchWakes(u) {
  let seen = 0;
  const waiters = [];
  u.page.on('websocket', (ws) => {
    ws.on('framereceived', (f) => {
      if (f.payload !== 'new') return;
      seen++;
      for (const w of waiters.splice(0)) w();
    });
  });
  return async function nextNew(since) {
    const end = Date.now() + LONG;
    while (seen <= since) {
      assert.ok(Date.now() < end, 'no "new" on a wake socket');
      await new Promise((resolve) => {
        waiters.push(resolve);
        setTimeout(resolve, 250);
      });
    }
    return seen;
  };
}

describe('two users, then a restore, with the real command layer', () => {
  let mailbox;
  let browser;
  let alice;
  let bob;
  let carol;
  const keys = {};
  let backup;
  let aliceLink;
  let nextNew;
  let newSeen = 0;
  // Bob's page: one pass at once (runs the zero-delay timer that a trigger set).
  const bobTick = () => bob.page.clock.runFor(1);

  before(async () => {
    mailbox = await startMailbox();
    browser = await launchChromium({ mailbox });
    [alice, bob] = await Promise.all([
      openUser(browser, { mailbox, name: 'alice' }),
      openUser(browser, { mailbox, name: 'bob', clock: Date.now() }),
    ]);
    nextNew = watchWakes(bob);
  });
  after(() =>
    closeAll(
      [() => alice?.close(), () => bob?.close(), () => carol?.close()],
      () => browser?.close(),
      () => mailbox?.stop(),
    ),
  );

  const clean = () => {
    for (const u of [alice, bob, carol]) if (u) assert.deepEqual(u.problems, [], 'the page reported problems');
  };

  test('both create an account and note the recovery key', async () => {
    // One after the other: the browser's clipboard is one for all its pages.
    keys.alice = await createAccount(alice, 'Alice', mailbox);
    keys.bob = await createAccount(bob, 'Bob', mailbox);
    assert.notEqual(keys.alice, keys.bob);
    // Bob's first pass opens his wake sockets.
    await bobTick();
    await bob.until(`wakes.size === 2 && [...wakes.values()].every((ws) => ws.readyState === WebSocket.OPEN) && !syncing`, undefined, LONG);
    assert.equal(await bob.page.evaluate(`document.querySelector('#offline').hidden`), true);
    clean();
  });

  test('Bob adds Alice from her invite link and writes first; she gets a request', async () => {
    await alice.page.click('.actions [data-panel="invite"]');
    aliceLink = await text(alice, '#invite-link');
    assert.match(aliceLink, /^https:\/\/quenmarrow\.app\/s#qm2-/);
    assert.equal(await alice.page.evaluate(`document.querySelector('#invite-qr svg') !== null`), true);
    await alice.page.click('#invite-copy');
    await alice.until(`document.querySelector('#invite-note').textContent === 'Copied.'`);
    const pasted = await alice.page.evaluate(`navigator.clipboard.readText()`);
    assert.equal(pasted, aliceLink);

    await bob.page.click('.actions [data-panel="add"]');
    await bob.page.fill('#add-code', pasted);
    await bob.page.click('#add-form button[type="submit"]');
    await bob.until(`panel === 'chat' && current !== null`, undefined, LONG);
    assert.match(await text(bob, '#chat-name'), /^Contact [0-9a-f]{8}$/);
    await send(bob, 'Hello <b>Alice</b> & <script>alert(2)</script>');

    // Alice's own loop (real timers, her wake sockets) brings the request. Bob's first send puts
    // two envelopes, the introduction and then the text: a pass between them shows the request
    // with nothing unread yet, so the wait is for the text.
    await alice.until(
      `document.querySelector('#contact-list .section-label')?.textContent === 'Message requests' &&
        document.querySelector('#contact-list .unread')?.textContent === '1'`,
      undefined,
      LONG,
    );
    assert.deepEqual(await names(alice), ['Bob']);
    assert.equal(await alice.page.title(), '(1) Quenmarrow');
    assert.equal(await alice.page.evaluate(`document.querySelector('#contact-list .unread').textContent`), '1');
    clean();
  });

  test('Alice opens the request, which marks it read, accepts it and answers', async () => {
    await openRow(alice, 'Bob');
    await alice.until(`document.querySelectorAll('#messages .bubble').length === 1`, undefined, LONG);
    assert.deepEqual(await bubbles(alice), ['Hello <b>Alice</b> & <script>alert(2)</script>']);
    assert.equal(await alice.page.evaluate(`document.querySelectorAll('#messages b, #messages script').length`), 0);
    assert.equal(await alice.page.evaluate(`!document.querySelector('#chat-request').hidden && document.querySelector('#composer').hidden`), true);
    assert.equal(await text(alice, '#req-name'), 'Bob');
    await alice.until(`document.title === 'Quenmarrow' && !document.querySelector('#contact-list .unread')`, undefined, LONG);

    await alice.page.click('#req-accept');
    await alice.until(`!document.querySelector('#composer').hidden && document.activeElement.id === 'compose'`, undefined, LONG);
    assert.equal(await alice.page.evaluate(`document.querySelector('#chat-request').hidden`), true);
    assert.equal(await alice.page.evaluate(`document.querySelector('#contact-list .section-label')`), null);

    // Bob's page is paused: only the wake socket's "new" can bring the answer, before any timer.
    const since = newSeen;
    await send(alice, 'Hi Bob, got it.');
    newSeen = await nextNew(since);
    assert.equal(await bob.page.evaluate(`syncing`), false);
    await bobTick();
    await bob.until(`${lastBubble} === 'Hi Bob, got it.'`, undefined, LONG);
    // Her profile came with it: the default name is replaced.
    await bob.until(`document.querySelector('#chat-name').textContent === 'Alice'`, undefined, LONG);
    assert.deepEqual(await names(bob), ['Alice']);
    clean();
  });

  test('renaming: a hostile name is shown literally', async () => {
    await alice.page.click('#chat-rename');
    await alice.page.fill('#chat-name input', `  ${HOSTILE}  `);
    await alice.page.press('#chat-name input', 'Enter');
    await alice.until(`document.querySelector('#chat-name').textContent === ${JSON.stringify(HOSTILE)}`, undefined, LONG);
    assert.deepEqual(await names(alice), [HOSTILE]);
    assert.equal(await alice.page.evaluate(`document.querySelectorAll('#contact-list img, #chat-name img').length`), 0);
    clean();
  });

  test('they verify each other with their codes and see the same safety number', async () => {
    const openVerify = async (u) => {
      await u.page.click('#chat-verify');
      await u.until(`document.querySelectorAll('#v-number > *').length === 12`, undefined, LONG);
      await u.page.click('#p-verify summary');
    };
    await openVerify(alice);
    await openVerify(bob);
    assert.equal(await text(alice, '#v-name'), HOSTILE);
    const number = (u) => u.page.evaluate(`[...document.querySelectorAll('#v-number > *')].map((e) => e.textContent).join(' ')`);
    const n = await number(alice);
    assert.match(n, /^(\d{5} ){11}\d{5}$/);
    assert.equal(await number(bob), n);
    for (const u of [alice, bob]) assert.equal(await text(u, '#v-state'), 'Unverified');

    let previous = '';
    for (const [from, to] of [
      [alice, bob],
      [bob, alice],
    ]) {
      // "Copy my code" shows no note: the clipboard itself tells when it is done.
      await from.page.click('#v-copy');
      const code = await from.until(`navigator.clipboard.readText()`, (v) => v.startsWith('qm2q-') && v !== previous);
      previous = code;
      await to.page.fill('#v-code', code);
      await to.page.click('#v-form button[type="submit"]');
      await to.until(`document.querySelector('#v-state').textContent === 'Verified'`, undefined, LONG);
      assert.equal(await text(to, '#v-form .error'), '');
      assert.equal(await text(to, '#v-mark'), 'Mark as unverified');
    }
    for (const u of [alice, bob]) {
      await u.page.click('#v-back');
      await u.until(`panel === 'chat' && document.querySelector('#chat-badge').textContent === 'Verified'`, undefined, LONG);
    }
    clean();
  });

  test('Alice saves a backup and shows her recovery key again', async () => {
    await alice.page.click('#me-button');
    assert.match(await text(alice, '#s-fp'), /^([0-9a-f]{4} ){15}[0-9a-f]{4}$/);
    await alice.page.click('#s-reveal');
    await alice.until(`!document.querySelector('#s-key').hidden`, undefined, LONG);
    assert.equal(await text(alice, '#s-key'), keys.alice);
    await alice.page.click('#s-backup');
    await alice.until(`document.querySelector('#s-note').textContent.startsWith('Saved to ')`, undefined, LONG);
    backup = (await text(alice, '#s-note')).slice('Saved to '.length);
    assert.match(backup, /\/Downloads\/quenmarrow-backup-\d+\.qmbackup$/);
    assert.ok(backup.startsWith(alice.dirs.downloads));
    assert.ok(existsSync(backup));
    clean();
  });

  test('a third browser restores the backup with the recovery key, once a typo has been mended, and goes on chatting', async () => {
    const saved = readFileSync(backup);
    await alice.close(); // her old computer is gone
    alice = null;
    carol = await openUser(browser, { mailbox, name: 'carol' });
    await carol.until(`!document.querySelector('#welcome').hidden`, undefined, LONG);
    await carol.page.click('#welcome [data-go="restore"]');
    await carol.page.setInputFiles('#restore-file', { name: 'quenmarrow-backup.qmbackup', mimeType: '', buffer: saved });
    // Written in lower case with blanks: only letters and digits count. Its last letter left out,
    // the key is refused, and the error stays under it until the letter is typed.
    const typed = keys.alice.toLowerCase().replaceAll('-', ' ');
    await carol.page.fill('#restore-key', typed.slice(0, -1));
    await carol.page.click('#restore-form button[type="submit"]');
    const error = `document.querySelector('#restore-form .error').textContent`;
    await carol.until(`${error} !== ''`, undefined, LONG);
    assert.equal(await carol.page.evaluate(error), 'storage error: that recovery key is not valid; check for typos');
    await carol.page.focus('#restore-key');
    await carol.page.keyboard.press('Control+End');
    assert.equal(await carol.page.evaluate(error), 'storage error: that recovery key is not valid; check for typos');
    await carol.page.keyboard.type(typed.at(-1));
    assert.equal(await carol.page.evaluate(error), '');
    assert.equal(await carol.page.inputValue('#restore-key'), typed);
    await carol.page.click('#restore-form button[type="submit"]');
    await carol.until(`!document.querySelector('#app').hidden && panel === 'chat'`, undefined, LONG);
    assert.equal(await text(carol, '#me-name'), 'Alice');
    assert.deepEqual(await names(carol), [HOSTILE]);
    assert.equal(await carol.page.inputValue('#restore-key'), '');
    await carol.until(`document.querySelectorAll('#messages .bubble').length === 2`, undefined, LONG);
    assert.deepEqual(await bubbles(carol), ['Hello <b>Alice</b> & <script>alert(2)</script>', 'Hi Bob, got it.']);
    assert.equal(await text(carol, '#chat-badge'), 'Verified');

    const since = newSeen;
    await send(carol, 'Back on a new computer.');
    newSeen = await nextNew(since);
    await bobTick();
    await bob.until(`${lastBubble} === 'Back on a new computer.'`, undefined, LONG);
    await send(bob, 'Welcome back!');
    await carol.until(`${lastBubble} === 'Welcome back!'`, undefined, LONG);
    clean();
  });

  test('a pass whose save fails loses no text: a later pass reports it, and it is drawn', async () => {
    // A folder where Bob's account file is written before it replaces the old one: no save works.
    const tmp = path.join(bob.dirs.data, 'account.tmp');
    mkdirSync(tmp);
    await bob.run(`window.qmTestSyncs = [];
      invoke = ((f) => async (cmd, args) => {
        try {
          const answer = await f(cmd, args);
          if (cmd === 'sync') window.qmTestSyncs.push(answer.map((e) => Object.keys(e)[0]));
          return answer;
        } catch (e) {
          if (cmd === 'sync') window.qmTestSyncs.push(String(e));
          throw e;
        }
      })(invoke);`);
    const since = newSeen;
    await send(carol, 'Kept through a failed save.');
    newSeen = await nextNew(since);
    await bobTick();
    await bob.until(`window.qmTestSyncs.length === 1 && !syncing`, undefined, LONG);
    assert.match((await bob.page.evaluate(`window.qmTestSyncs`))[0], /^storage error: /);
    assert.equal(await bob.page.evaluate(`document.querySelector('#offline').hidden`), false);
    assert.equal(await bob.page.evaluate(lastBubble), 'Welcome back!');

    rmdirSync(tmp);
    await bob.page.evaluate(`scheduleSync(0)`);
    await bobTick();
    await bob.until(`window.qmTestSyncs.length === 2 && !syncing`, undefined, LONG);
    assert.deepEqual((await bob.page.evaluate(`window.qmTestSyncs`))[1], ['Message']);
    assert.equal(await bob.page.evaluate(lastBubble), 'Kept through a failed save.');
    assert.equal(await bob.page.evaluate(`document.querySelector('#offline').hidden`), true);
    clean();
  });
});
