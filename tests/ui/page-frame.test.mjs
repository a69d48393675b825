// The page's frame against a scripted stand-in of the native side: the start and its screens,
// navigation, the shared formats, busy buttons, copying, and the account screens and settings.
import assert from 'node:assert/strict';
import {
  Failure,
  ME,
  contact,
  deferred,
  eventually,
  standInSession,
  texts,
  visible,
} from './lib/standin.mjs';
import { describe, test } from './lib/test.mjs';

// `user`: the page the running test opened (closed and checked after it by the session).
const session = standInSession();
let user;

async function open(options) {
  user = await session.open(options);
  await user.started();
  return user;
}

const lockedTexts = `[
  document.querySelector('#locked-eyebrow').textContent,
  document.querySelector('#locked-title').textContent,
  document.querySelector('#locked-reason').textContent,
  !document.querySelector('#locked-restore').hidden,
]`;

describe('the start', () => {
  const cases = [
    { state: 'none', error: null, screens: ['welcome'] },
    {
      state: 'locked',
      error: null,
      screens: ['locked'],
      locked: ["Can't open your account", 'Your account is locked.', '', true],
    },
    {
      state: 'locked',
      error: 'the key for this account is not in the system key store',
      screens: ['locked'],
      locked: [
        "Can't open your account",
        'Your account is locked.',
        'the key for this account is not in the system key store',
        true,
      ],
    },
    {
      state: 'busy',
      error: null,
      screens: ['locked'],
      locked: [
        'Already running',
        'Quenmarrow is already open.',
        "Use the window that is already open. If you can't find it, close Quenmarrow completely and start it again.",
        false,
      ],
    },
    { state: 'ready', error: null, screens: ['app', 'p-empty'] },
  ];
  for (const c of cases) {
    test(`status "${c.state}" with error ${JSON.stringify(c.error)} shows ${c.screens.join(', ')}`, async () => {
      const u = await open({ answers: { status: () => ({ state: c.state, error: c.error }) } });
      if (c.state === 'ready') await u.until(`!document.querySelector('#p-empty').hidden`);
      assert.deepEqual(await u.page.evaluate(visible), c.screens);
      if (c.locked) assert.deepEqual(await u.page.evaluate(lockedTexts), c.locked);
      // Nothing but the first `status` and, for a ready account, the main screen's commands.
      const cmds = u.calls.map((x) => x.cmd);
      assert.equal(cmds[0], 'status');
      if (c.state !== 'ready') assert.deepEqual(cmds, ['status']);
    });
  }

  const failures = [
    { where: 'status', answers: { status: () => new Failure('poisoned lock: another task failed inside') } },
    { where: 'contacts', answers: { contacts: () => new Failure('no account is open') } },
    {
      where: 'messages of the first contact',
      answers: {
        contacts: () => [contact(1)],
        messages: () => new Failure('unknown contact'),
      },
    },
  ];
  for (const f of failures) {
    test(`a failing ${f.where} leaves only the failure text`, async () => {
      const u = await open({ answers: f.answers });
      const body = await u.until(`document.body.textContent.startsWith("Quenmarrow couldn't start")`).then(() =>
        u.page.evaluate(`[document.body.childNodes.length, document.body.textContent]`),
      );
      const text = { status: 'poisoned lock: another task failed inside', contacts: 'no account is open' }[
        f.where
      ] ?? 'unknown contact';
      assert.deepEqual(body, [1, `Quenmarrow couldn't start: ${text}`]);
      // Returning to the window afterwards runs nothing and throws nothing.
      await u.page.evaluate(`window.dispatchEvent(new Event('focus'));
        document.dispatchEvent(new Event('visibilitychange'));`);
      await u.page.evaluate(`new Promise((resolve) => setTimeout(resolve, 0))`);
      assert.equal(u.callsOf('sync').length, 0);
      assert.deepEqual(u.problems, []);
    });
  }

  test('a ready account opens its first contact, the list comes first in a narrow window', async () => {
    const request = contact(1, { status: 'Request', unread: 2 });
    const first = contact(2, { last_text: 'hello', last_ts: 5 });
    const u = await open({
      viewport: { width: 600, height: 700 },
      answers: { contacts: () => [first, request], messages: () => [] },
    });
    await u.until(`!document.querySelector('#p-chat').hidden && typeof syncTimer === 'number'`);
    assert.equal(u.callsOf('messages')[0].args.id, first.id);
    assert.equal(await u.page.evaluate(`document.querySelector('#app').classList.contains('in-pane')`), false);
    // The request row stands above, but the native order's first contact was opened.
    assert.deepEqual(await u.page.evaluate(texts('#contact-list .name')), ['Contact 1', 'Contact 2']);
    assert.equal(await u.page.evaluate(`document.querySelector('[aria-current="true"] .name').textContent`), 'Contact 2');
    await eventually(() => u.callsOf('sync').length === 1);
  });

  test('a panel opened while `me` is outstanding stays open and the layout stays', async () => {
    const held = deferred();
    const u = await open({ answers: { me: () => held.promise, contacts: () => [contact(1)] } });
    await u.until(`!document.querySelector('#app').hidden`);
    await u.page.click('[data-panel="add"]');
    held.resolve(ME);
    await u.until(`document.querySelector('#me-name').textContent === 'Dana'`);
    await u.until(`typeof syncTimer === 'number'`);
    assert.deepEqual(await u.page.evaluate(visible), ['app', 'p-add']);
    assert.equal(await u.page.evaluate(`document.querySelector('#app').classList.contains('in-pane')`), true);
    assert.equal(u.callsOf('messages').length, 0);
    assert.equal(await u.page.evaluate(`document.activeElement.id`), 'add-code');
  });

  test('"Back" on the restore screen returns to where it came from', async () => {
    for (const [state, from] of [
      ['none', 'welcome'],
      ['locked', 'locked'],
    ]) {
      const u = await open({ answers: { status: () => ({ state, error: null }) } });
      await u.page.click(`#${from} [data-go="restore"]`);
      assert.deepEqual(await u.page.evaluate(visible), ['restore']);
      await u.page.click('#restore [data-go="back"]');
      assert.deepEqual(await u.page.evaluate(visible), [from]);
      const { problems } = u;
      await u.close();
      session.user = user = null;
      assert.deepEqual(problems, []);
    }
  });
});

describe('the shared formats', () => {
  test('sentence, fileSize, badge and the time formats', async () => {
    const u = await open({ answers: { status: () => ({ state: 'none', error: null }) } });
    const r = await u.page.evaluate(`(() => {
      const sentences = [
        'this file is no longer available: the mailbox keeps files for 14 days',
        'already a sentence.', 'really?', 'stop!', '', 'émoji ok', '\u{1F600} first',
      ].map(sentence);
      const sizes = [0, 1023, 1024, 1535, 1536, 1048575, 1048576, MAX_FILE].map(fileSize);
      const b = document.createElement('span');
      badge(b, true);
      const on = [b.className, b.textContent];
      badge(b, false);
      const off = [b.className, b.textContent];
      const t = Date.UTC(2025, 0, 7, 15, 5);
      return { sentences, sizes, on, off, time: timeFmt.format(t), day: dayFmt.format(t) };
    })()`);
    assert.deepEqual(r.sentences, [
      'This file is no longer available: the mailbox keeps files for 14 days.',
      'Already a sentence.',
      'Really?',
      'Stop!',
      '.',
      'Émoji ok.',
      '\u{1F600} first.',
    ]);
    assert.deepEqual(r.sizes, ['0 B', '1023 B', '1 KB', '1 KB', '2 KB', '1024 KB', '1.0 MB', '20.0 MB']);
    assert.deepEqual(r.on, ['badge verified', 'Verified']);
    assert.deepEqual(r.off, ['badge unverified', 'Unverified']);
    assert.match(r.time, /^3:05[ \u202f]PM$/);
    assert.equal(r.day, 'Tuesday, Jan 7');
  });

  test('a failing busy action enables its button again; copying without a note shows nothing', async () => {
    const u = await open({ answers: { status: () => ({ state: 'none', error: null }) } });
    const r = await u.page.evaluate(`(async () => {
      const button = document.querySelector('#recovery-copy');
      let runs = 0;
      const first = busy(button, async () => { runs++; await new Promise((r) => setTimeout(r, 50)); throw 'boom'; });
      const during = button.disabled;
      const second = await busy(button, async () => { runs++; });
      let failure;
      try { await first; } catch (e) { failure = e; }
      const notes = document.querySelector('#recovery-note');
      await copy('x');
      return [during, second, runs, failure, button.disabled, notes.textContent];
    })()`);
    assert.deepEqual(r, [true, undefined, 1, 'boom', false, '']);
  });
});

describe('the account screens', () => {
  test('creating an account: the arguments, an error text unchanged, then the recovery key', async () => {
    let fail = true;
    const u = await open({
      answers: {
        status: () => ({ state: 'none', error: null }),
        create: () =>
          fail ? new Failure('pick a name your contacts will see') : 'AAAA-BBBB-CCCC-DDDD-EEEE-FFFF-GGGG-HHHH-IIII-JJJJ-KKKK-LLLL-MMMM',
      },
    });
    await u.page.fill('#create-name', '   ');
    await u.page.click('#create-form button[type="submit"]');
    await u.until(`document.querySelector('#create-form .error').textContent !== ''`);
    assert.equal(await u.page.textContent('#create-form .error'), 'pick a name your contacts will see');
    assert.deepEqual(await u.page.evaluate(visible), ['welcome']);
    fail = false;
    await u.page.fill('#create-name', ' Dana ');
    await u.page.click('#create-form button[type="submit"]');
    await u.until(`!document.querySelector('#recovery').hidden`);
    assert.deepEqual(
      u.callsOf('create').map((c) => c.args),
      [
        { name: '   ', mailbox: null, passphrase: '' },
        { name: ' Dana ', mailbox: null, passphrase: '' },
      ],
    );
    assert.equal(await u.page.textContent('#create-form .error'), '');
    assert.equal(await u.page.textContent('#recovery-key'), 'AAAA-BBBB-CCCC-DDDD-EEEE-FFFF-GGGG-HHHH-IIII-JJJJ-KKKK-LLLL-MMMM');
    // "Start chatting" follows the tick; it empties the key and enters the main screen.
    const done = `document.querySelector('#recovery-done').disabled`;
    assert.equal(await u.page.evaluate(done), true);
    await u.page.check('#recovery-ok');
    assert.equal(await u.page.evaluate(done), false);
    await u.page.uncheck('#recovery-ok');
    assert.equal(await u.page.evaluate(done), true);
    await u.page.check('#recovery-ok');
    await u.page.click('#recovery-done');
    await u.until(`!document.querySelector('#p-empty').hidden`);
    assert.equal(await u.page.textContent('#recovery-key'), '');
  });

  test('a backup that does not open keeps the user on the restore screen with the fields', async () => {
    const u = await open({
      answers: {
        status: () => ({ state: 'locked', error: 'storage error: bad key' }),
        restore: () => new Failure('that recovery key does not open this backup'),
      },
    });
    await u.page.click('#locked-restore');
    await u.page.setInputFiles('#restore-file', { name: 'old.qmbackup', mimeType: '', buffer: Buffer.from([1, 2, 255]) });
    await u.page.fill('#restore-key', 'aaaa-bbbb');
    await u.page.click('#restore-form button[type="submit"]');
    await u.until(`document.querySelector('#restore-form .error').textContent !== ''`);
    assert.equal(await u.page.textContent('#restore-form .error'), 'that recovery key does not open this backup');
    assert.deepEqual(u.callsOf('restore')[0].args, { backup: [1, 2, 255], recovery: 'aaaa-bbbb', passphrase: '' });
    assert.equal(await u.page.inputValue('#restore-key'), 'aaaa-bbbb');
    assert.equal(await u.page.evaluate(`document.querySelector('#restore-file').files[0].name`), 'old.qmbackup');
    await u.page.click('#restore [data-go="back"]');
    assert.deepEqual(await u.page.evaluate(visible), ['locked']);
  });

  test("the restore form's error line goes once the key, the passphrase or the file changes, and not before", async () => {
    const u = await open({
      answers: {
        status: () => ({ state: 'none', error: null }),
        restore: () => new Failure('that recovery key does not open this backup'),
      },
      // The browser-hosted edition, whose passphrase field shows: what its script in the head does.
      init: `new MutationObserver((_, o) => {
        if (document.documentElement) { document.documentElement.classList.add('web'); o.disconnect(); }
      }).observe(document, { childList: true });`,
    });
    await u.page.click('#welcome [data-go="restore"]');
    await u.page.setInputFiles('#restore-file', { name: 'old.qmbackup', mimeType: '', buffer: Buffer.from([1]) });
    await u.page.fill('#restore-key', 'aaaa-bbbb');
    await u.page.fill('#restore-pass', 'a passphrase');
    const error = `document.querySelector('#restore-form .error').textContent`;
    const changes = [
      ['a letter typed into the key', () => u.page.keyboard.type('c')],
      ['a letter taken from the key', () => u.page.keyboard.press('Backspace')],
      ['the passphrase', () => u.page.fill('#restore-pass', 'another passphrase')],
      ['another file', () => u.page.setInputFiles('#restore-file', { name: 'newer.qmbackup', mimeType: '', buffer: Buffer.from([2]) })],
    ];
    for (const [what, change] of changes) {
      await u.page.click('#restore-form button[type="submit"]');
      await u.until(`${error} !== ''`);
      // Going from field to field and about the key changes nothing: the error stays.
      await u.page.focus('#restore-pass');
      await u.page.focus('#restore-key');
      await u.page.keyboard.press('Control+End');
      assert.equal(await u.page.evaluate(error), 'that recovery key does not open this backup', what);
      await change();
      assert.equal(await u.page.evaluate(error), '', what);
    }
    assert.deepEqual(
      u.callsOf('restore').map(({ args }) => [args.backup, args.recovery, args.passphrase]),
      [
        [[1], 'aaaa-bbbb', 'a passphrase'],
        [[1], 'aaaa-bbbbc', 'a passphrase'],
        [[1], 'aaaa-bbbb', 'a passphrase'],
        [[1], 'aaaa-bbbb', 'another passphrase'],
      ],
    );
  });

  test('settings: nothing before `me`, the fingerprint in groups, a failed save kept, the key shown and hidden', async () => {
    const held = deferred();
    let saves = 0;
    const u = await open({
      answers: {
        me: () => held.promise,
        set_profile: () => (++saves === 1 ? new Failure('name can\'t be empty') : null),
        recovery: () => 'KEY-TEXT',
      },
    });
    await u.until(`!document.querySelector('#app').hidden`);
    await u.page.click('#me-button');
    assert.equal(await u.page.evaluate(`panel`), null);
    held.resolve(ME);
    await u.until(`me !== null`);
    await u.page.click('#me-button');
    assert.deepEqual(await u.page.evaluate(visible), ['app', 'p-settings']);
    assert.equal(await u.page.textContent('#s-fp'), 'abcd ef01 2345 6789 abcd ef01 2345 6789 abcd ef01 2345 6789 abcd ef01 2345 6789');
    assert.equal(await u.page.inputValue('#s-name'), 'Dana');
    assert.equal(await u.page.inputValue('#s-mailbox'), ME.mailbox);
    await u.page.fill('#s-name', '  ');
    await u.page.click('#settings-form button[type="submit"]');
    await u.until(`document.querySelector('#settings-form .error').textContent !== ''`);
    // The error stays through closing and opening the panel, until the next save.
    await u.page.click('[data-panel="add"]');
    await u.page.click('#me-button');
    assert.equal(await u.page.textContent('#settings-form .error'), "name can't be empty");
    await u.page.click('#settings-form button[type="submit"]');
    await u.until(`document.querySelector('#s-note').textContent !== ''`);
    assert.equal(await u.page.textContent('#s-note'), 'Saved. Contacts see your new name in new conversations.');
    assert.equal(await u.page.textContent('#settings-form .error'), '');
    assert.deepEqual(u.callsOf('set_profile')[1].args, { name: 'Dana', mailbox: ME.mailbox });
    // Show, hide, show, and opening the panel again hides it.
    const key = `[document.querySelector('#s-key').hidden, document.querySelector('#s-key').textContent]`;
    await u.page.click('#s-reveal');
    await u.until(`!document.querySelector('#s-key').hidden`);
    assert.deepEqual(await u.page.evaluate(key), [false, 'KEY-TEXT']);
    await u.page.click('#s-reveal');
    assert.deepEqual(await u.page.evaluate(key), [true, '']);
    await u.page.click('#s-reveal');
    await u.until(`!document.querySelector('#s-key').hidden`);
    await u.page.click('#me-button');
    assert.deepEqual(await u.page.evaluate(key), [true, '']);
    assert.equal(u.callsOf('recovery').length, 2);
  });

  // "Show recovery key" answered after the panel was opened again or left: the key stays hidden
  // and a failure is not reported, as opening the panel hides the key and empties the note.
  const late = [
    { name: 'the key, after the panel was opened again', answer: 'KEY-TEXT', then: ['#me-button'] },
    { name: 'a failure, after the panel was opened again', answer: new Failure('key missing'), then: ['#me-button'] },
    { name: 'the key, after another panel was opened', answer: 'KEY-TEXT', then: ['[data-panel="add"]'] },
    {
      name: 'the key, after another panel and then the settings again',
      answer: 'KEY-TEXT',
      then: ['[data-panel="add"]', '#me-button'],
    },
  ];
  for (const l of late) {
    test(`a late recovery key answer shows nothing: ${l.name}`, async () => {
      const held = deferred();
      const u = await open({ answers: { recovery: () => held.promise } });
      await u.until(`me !== null`);
      await u.page.click('#me-button');
      await u.countSettled();
      await u.page.click('#s-reveal');
      await eventually(() => u.callsOf('recovery').length === 1);
      for (const selector of l.then) await u.page.click(selector);
      held.resolve(l.answer);
      await u.until(`window.qmTestSettled.recovery === 1`);
      assert.deepEqual(
        await u.page.evaluate(`[document.querySelector('#s-key').hidden, document.querySelector('#s-key').textContent,
          document.querySelector('#s-note').textContent]`),
        [true, '', ''],
      );
    });
  }

  test('backup and new-link failures go to their notes behind their prefixes', async () => {
    const u = await open({
      answers: {
        export_backup: () => new Failure('unknown path'),
        new_invite: () => new Failure('mailbox: 503 Service Unavailable '),
      },
    });
    await u.until(`me !== null`);
    await u.page.click('#me-button');
    await u.page.click('#s-backup');
    await u.until(`document.querySelector('#s-note').textContent !== ''`);
    assert.equal(await u.page.textContent('#s-note'), "Couldn't save the backup: unknown path");
    await u.page.click('[data-panel="invite"]');
    await u.page.click('#invite-new');
    await u.until(`document.querySelector('#invite-note').textContent !== ''`);
    assert.equal(await u.page.textContent('#invite-note'), "Couldn't make a new link: mailbox: 503 Service Unavailable ");
    assert.equal(await u.page.textContent('#invite-link'), ME.invite);
    assert.equal(await u.page.evaluate(`document.querySelector('#invite-new').disabled`), false);
  });
});
