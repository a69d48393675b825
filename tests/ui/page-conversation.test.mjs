// The contact list and the conversation against a scripted stand-in of the native side: the
// list's order, labels and title, paging through long histories, scrolling, day separators,
// requests, renaming, sending, and texts from outside shown literally.
import assert from 'node:assert/strict';
import {
  DAY,
  Failure,
  T0,
  contact,
  deferred,
  lastOf,
  message,
  standInSession,
  texts,
  visible,
} from './lib/standin.mjs';
import { describe, test } from './lib/test.mjs';

// `user`: the page the running test opened (closed and checked after it by the session).
const session = standInSession();
let user;

// Opens the page on a ready account and waits for its first synchronisation to have ended.
async function open(answers, options = {}) {
  user = await session.open({ answers, ...options });
  await user.until(`typeof syncTimer === 'number' && !syncing`);
  return user;
}

// A history answered as `messages` does; `history` may change between calls.
function historyOf(history) {
  return { messages: (a) => lastOf(history, a.limit) };
}

const bubbles = texts('#messages .bubble');
const hasEarlier = `[...document.querySelectorAll('#messages button')].some((b) => b.textContent === 'Show earlier messages')`;
const clickEarlier = `[...document.querySelectorAll('#messages button')].find((b) => b.textContent === 'Show earlier messages').click()`;

describe('the contact list', () => {
  const a1 = contact(1, { unread: 3, last_text: 'see you', last_ts: 30 });
  const r1 = contact(2, { status: 'Request', unread: 2, last_text: 'hi there', last_ts: 20 });
  const a2 = contact(3);
  const r2 = contact(4, { status: 'Request' });
  const cases = [
    { name: 'no contacts', list: [], rows: [], title: 'Quenmarrow' },
    { name: 'no requests', list: [a1, a2], rows: ['Contact 1', 'Contact 3'], title: '(3) Quenmarrow' },
    {
      name: 'only requests',
      list: [r1, r2],
      rows: ['label:Message requests', 'Contact 2', 'Contact 4'],
      title: '(2) Quenmarrow',
    },
    {
      name: 'requests and conversations',
      list: [a1, r1, a2, r2],
      rows: ['label:Message requests', 'Contact 2', 'Contact 4', 'label:Conversations', 'Contact 1', 'Contact 3'],
      title: '(5) Quenmarrow',
    },
  ];
  for (const c of cases) {
    test(`${c.name}: rows, labels and the window title`, async () => {
      const u = await open({ contacts: () => c.list, mark_read: () => null });
      const rows = await u.page.evaluate(`[...document.querySelector('#contact-list').children].map((e) =>
        e.classList.contains('section-label') ? 'label:' + e.textContent : e.querySelector('.name').textContent)`);
      assert.deepEqual(rows, c.rows);
      assert.equal(await u.page.title(), c.title);
    });
  }

  test('a row: name, preview or short id, unread count with its label; opening marks read', async () => {
    let list = [contact(1, { unread: 3, last_text: 'see you' }), contact(2)];
    const u = await open({
      contacts: () => list,
      mark_read: (a) => {
        list = list.map((c) => (c.id === a.id ? { ...c, unread: 0 } : c));
        return null;
      },
    });
    const rows = await u.page.evaluate(`[...document.querySelectorAll('#contact-list .contact')].map((r) => [
      r.querySelector('.name').textContent, r.querySelector('.preview').textContent,
      r.querySelector('.unread')?.textContent ?? null, r.querySelector('.unread')?.getAttribute('aria-label') ?? null,
      r.getAttribute('aria-current')])`);
    // The first contact was opened at the start, marked read, and the list drawn again.
    assert.deepEqual(rows, [
      ['Contact 1', 'see you', null, null, 'true'],
      ['Contact 2', contact(2).short_id, null, null, null],
    ]);
    assert.deepEqual(u.callsOf('mark_read').map((c) => c.args), [{ id: contact(1).id }]);
    assert.equal(await u.page.title(), 'Quenmarrow');
    // Opening one without unread messages calls no mark_read.
    await u.page.click('#contact-list .contact:nth-of-type(2)');
    await u.until(`current === ${JSON.stringify(contact(2).id)}`);
    await u.until(`document.querySelector('[aria-current="true"] .name')?.textContent === 'Contact 2'`);
    assert.equal(u.callsOf('mark_read').length, 1);
  });
});

describe('a long conversation', () => {
  const cases = [
    { n: 199, steps: [[200, 199, false]] },
    { n: 200, steps: [[200, 200, true], [600, 200, false]] },
    { n: 700, steps: [[200, 200, true], [600, 600, true], [1000, 700, false]] },
  ];
  for (const c of cases) {
    test(`${c.n} messages: ${c.steps.map(([, drawn, more]) => `${drawn}${more ? ' and earlier' : ''}`).join(', then ')}`, async () => {
      const history = Array.from({ length: c.n }, (_, i) => message(i));
      const u = await open({ contacts: () => [contact(1)], ...historyOf(history) });
      for (const [i, [limit, drawn, more]] of c.steps.entries()) {
        if (i > 0) await u.page.evaluate(clickEarlier);
        await u.until(`document.querySelectorAll('#messages .bubble').length === ${drawn} && ${hasEarlier} === ${more}`);
        assert.equal(u.callsOf('messages').at(-1).args.limit, limit);
        assert.equal(await u.page.evaluate(hasEarlier), more);
        const drawnTexts = await u.page.evaluate(bubbles);
        assert.equal(drawnTexts.at(-1), `message ${c.n - 1}`);
        assert.equal(drawnTexts[0], `message ${c.n - drawn}`);
      }
    });
  }

  test('scrolling: earlier messages keep the view; a redraw follows the bottom only from there', async () => {
    const history = Array.from({ length: 500 }, (_, i) => message(i));
    let events = [];
    const u = await open({
      contacts: () => [contact(1)],
      ...historyOf(history),
      sync: () => events,
    });
    await u.until(`document.querySelectorAll('#messages .bubble').length === 200`);
    // A list that scrolls inside a fixed height, as the style sheet makes it.
    const list = `document.querySelector('#messages')`;
    await u.page.evaluate(`${list}.style.height = '300px'; ${list}.style.overflowY = 'auto'; ${list}.scrollTop = ${list}.scrollHeight`);
    const offsetOf = (text) => `(() => {
      const b = [...document.querySelectorAll('#messages .bubble')].find((e) => e.textContent === ${JSON.stringify(text)});
      return Math.round(b.getBoundingClientRect().top - ${list}.getBoundingClientRect().top);
    })()`;
    await u.page.evaluate(`${list}.scrollTop = 1500`);
    const target = 'message 350';
    await u.page.evaluate(`[...document.querySelectorAll('#messages .bubble')].find((e) => e.textContent === 'message 350').scrollIntoView()`);
    const before = await u.page.evaluate(offsetOf(target));
    await u.page.evaluate(clickEarlier);
    await u.until(`document.querySelectorAll('#messages .bubble').length === 500`);
    assert.equal(await u.page.evaluate(offsetOf(target)), before);

    // Reading older messages: a new one arrives, the view stays where it is.
    const top = await u.page.evaluate(`${list}.scrollTop`);
    history.push(message(500));
    events = [{ Message: { contact: contact(1).id, message_id: message(500).id } }];
    await u.page.evaluate(`window.dispatchEvent(new Event('focus'))`);
    await u.until(`document.querySelectorAll('#messages .bubble').length === 501`);
    assert.equal(await u.page.evaluate(`${list}.scrollTop`), top);
    // At the bottom: the next one is scrolled into view.
    await u.page.evaluate(`${list}.scrollTop = ${list}.scrollHeight`);
    await u.until(`!syncing`);
    history.push(message(501));
    await u.page.evaluate(`window.dispatchEvent(new Event('focus'))`);
    await u.until(`document.querySelectorAll('#messages .bubble').length === 502`);
    const gap = await u.page.evaluate(`${list}.scrollHeight - ${list}.scrollTop - ${list}.clientHeight`);
    assert.ok(gap < 1, `${gap} px from the bottom`);
  });

  test('day separators follow the stored order; a bad time does not stop the drawing', async () => {
    const history = [
      message(1, { ts: T0 }),
      message(2, { ts: T0 + DAY }),
      message(3, { ts: T0 + 60000 }),
      message(4, { ts: 2 ** 64 - 1 }),
      message(5, { ts: T0 + DAY + 5 }),
    ];
    const u = await open({ contacts: () => [contact(1)], ...historyOf(history) });
    await u.until(`document.querySelectorAll('#messages .bubble').length === 5`);
    const items = await u.page.evaluate(`[...document.querySelectorAll('#messages > li')].map((li) =>
      li.classList.contains('day') ? 'day:' + li.textContent : li.querySelector('.bubble').textContent + '@' + li.querySelector('time').textContent)`);
    assert.deepEqual(
      items.map((t) => t.replace('\u202f', ' ')),
      [
        'day:Monday, Jan 6',
        'message 1@12:00 PM',
        'day:Tuesday, Jan 7',
        'message 2@12:00 PM',
        'day:Monday, Jan 6',
        'message 3@12:01 PM',
        'message 4@',
        'day:Tuesday, Jan 7',
        'message 5@12:00 PM',
      ],
    );
    assert.equal(
      await u.page.evaluate(`document.querySelector('#messages time').dateTime`),
      new Date(T0).toISOString(),
    );
  });
});

describe('texts from outside', () => {
  test('a hostile name and texts with markup are shown literally, in every place', async () => {
    const name = '<img src=x onerror=alert(1)>';
    const text = '<script>alert(2)</script><b onmouseover="alert(3)">bold</b>\n<i>second line</i>';
    const c = contact(1, { name, status: 'Request', last_text: '<b>hi</b>' });
    const d = contact(2, { name: '<svg onload=alert(4)>', last_text: null });
    const u = await open({
      contacts: () => [c, d],
      messages: (a) => (a.id === c.id ? [message(1, { text, from_me: false })] : []),
    });
    await u.until(`document.querySelector('#messages .bubble') !== null`);
    const shown = await u.page.evaluate(`[
      document.querySelector('#contact-list .name').textContent,
      document.querySelector('#contact-list .preview').textContent,
      document.querySelector('#chat-name').textContent,
      document.querySelector('#req-name').textContent,
      document.querySelector('#messages .bubble').textContent,
      document.querySelectorAll(['#contact-list', '#chat-name', '#req-name', '#messages']
        .flatMap((p) => ['img', 'b', 'i', 'script', 'svg'].map((t) => p + ' ' + t)).join(', ')).length,
    ]`);
    assert.deepEqual(shown, [name, '<b>hi</b>', name, name, text, 0]);
    await u.page.click('#chat-verify');
    await u.until(`panel === 'verify'`);
    assert.equal(await u.page.textContent('#v-name'), name);
    assert.equal(await u.page.textContent('#v-name-2'), name);
  });
});

describe('requests', () => {
  test('an empty request: the bar, no composer, no greeting; Accept opens the composer', async () => {
    let status = 'Request';
    const u = await open({
      contacts: () => [contact(1, { status })],
      accept: () => {
        status = 'Accepted';
        return null;
      },
    });
    await u.until(`!document.querySelector('#p-chat').hidden`);
    const state = `[!document.querySelector('#chat-request').hidden, !document.querySelector('#composer').hidden,
      document.querySelector('#messages').textContent, document.querySelectorAll('#messages > li').length,
      !document.querySelector('#chat-call').hidden || !document.querySelector('#chat-video').hidden]`;
    await u.until(`document.querySelectorAll('#messages > li').length === 1`);
    assert.deepEqual(await u.page.evaluate(state), [true, false, '', 1, false]);
    await u.page.click('#req-accept');
    await u.until(`document.querySelector('#messages').textContent !== ''`);
    // An accepted contact can be called from this browser, which has the call facilities.
    assert.deepEqual(await u.page.evaluate(state), [false, true, 'Say hello. Messages are end-to-end encrypted.', 1, true]);
    await u.until(`document.activeElement.id === 'compose'`);
  });

  test('blocking the open request removes it and opens the empty panel', async () => {
    let list = [contact(1, { status: 'Request' }), contact(2)];
    const u = await open({
      contacts: () => list,
      block: (a) => {
        list = list.filter((c) => c.id !== a.id);
        return null;
      },
    });
    await u.until(`!document.querySelector('#p-chat').hidden`);
    await u.page.click('#req-block');
    await u.until(`!document.querySelector('#p-empty').hidden`);
    assert.deepEqual(await u.page.evaluate(texts('#contact-list .name')), ['Contact 2']);
    assert.equal(await u.page.evaluate(`current`), null);
  });
});

describe('renaming', () => {
  const cases = [
    { typed: 'Contact 1', key: 'Enter', sent: null },
    { typed: '   ', key: 'Enter', sent: null },
    { typed: '  Contact 1 ', key: 'Enter', sent: null },
    { typed: '  Ann  ', key: 'Enter', sent: '  Ann  ' },
    { typed: 'Ann', key: 'Escape', sent: null },
    { typed: 'Ann', key: 'Tab', sent: 'Ann' },
  ];
  for (const c of cases) {
    test(`${JSON.stringify(c.typed)} and ${c.key} ${c.sent === null ? 'sends nothing' : 'renames'}`, async () => {
      let name = 'Contact 1';
      const u = await open({
        contacts: () => [contact(1, { name })],
        rename: (a) => {
          name = a.name.trim();
          return null;
        },
      });
      await u.page.click('#chat-rename');
      assert.equal(await u.page.evaluate(`document.activeElement.getAttribute('aria-label')`), 'Contact name');
      assert.equal(await u.page.evaluate(`document.activeElement.maxLength`), 64);
      await u.page.fill('#chat-name input', c.typed);
      await u.page.press('#chat-name input', c.key);
      await u.until(`document.querySelector('#chat-name input') === null`);
      assert.deepEqual(u.callsOf('rename').map((x) => x.args.name), c.sent === null ? [] : [c.sent]);
      await u.until(`document.querySelector('#chat-name').textContent === ${JSON.stringify(c.sent === null ? 'Contact 1' : c.sent.trim())}`);
    });
  }

  test('a failed rename keeps the field, and Enter tries again', async () => {
    let fail = true;
    const u = await open({
      contacts: () => [contact(1)],
      rename: () => (fail ? new Failure('storage error: No space left on device (os error 28)') : null),
    });
    await u.page.click('#chat-rename');
    await u.page.fill('#chat-name input', 'Ann');
    await u.page.press('#chat-name input', 'Enter');
    await u.until(`document.querySelector('#chat-name input')?.value === 'Ann'`);
    // Enter again once the failure has come back (until then the first attempt is still running).
    for (let tries = 0; u.callsOf('rename').length < 2; tries++) {
      assert.ok(tries < 200, 'the second Enter never renamed');
      fail = u.callsOf('rename').length === 0;
      assert.equal(await u.page.evaluate(`document.querySelector('#chat-name input')?.value`), 'Ann');
      await u.page.press('#chat-name input', 'Enter');
      await u.until(`true`);
    }
    await u.until(`document.querySelector('#chat-name input') === null`);
    assert.deepEqual(u.callsOf('rename').map((c) => c.args.name), ['Ann', 'Ann']);
  });
});

describe('sending', () => {
  test('a second submit while a send runs sends nothing twice', async () => {
    const held = deferred();
    const history = [];
    const u = await open({
      contacts: () => [contact(1)],
      ...historyOf(history),
      send: (a) => held.promise.then(() => {
        history.push(message(2, { text: a.text.trimEnd(), from_me: true }));
        return history.at(-1);
      }),
    });
    await u.page.fill('#compose', 'hello  \n');
    await u.page.press('#compose', 'Enter');
    await u.until(`document.querySelector('#composer button[type="submit"]').disabled`);
    await u.page.press('#compose', 'Enter');
    await u.page.evaluate(`document.querySelector('#composer').requestSubmit()`);
    await u.page.evaluate(`document.querySelector('#composer button[type="submit"]').click()`);
    held.resolve();
    await u.until(`document.querySelectorAll('#messages .bubble').length === 1`);
    assert.deepEqual(u.callsOf('send').map((c) => c.args), [{ id: contact(1).id, text: 'hello  \n' }]);
    assert.equal(await u.page.inputValue('#compose'), '');
    assert.equal(await u.page.evaluate(`document.querySelector('#composer button[type="submit"]').disabled`), false);
    assert.equal(await u.page.textContent('#send-error'), '');
  });

  test('what is not sent: blanks, Enter while composing, Shift+Enter; a failure keeps the text', async () => {
    const u = await open({
      contacts: () => [contact(1)],
      send: () => new Failure('mailbox: 503 Service Unavailable '),
    });
    await u.page.fill('#compose', ' \n\t ');
    await u.page.press('#compose', 'Enter');
    await u.page.fill('#compose', 'typed');
    await u.page.evaluate(`document.querySelector('#compose').dispatchEvent(
      new KeyboardEvent('keydown', { key: 'Enter', isComposing: true, bubbles: true, cancelable: true }))`);
    await u.page.press('#compose', 'Shift+Enter');
    assert.equal(await u.page.inputValue('#compose'), 'typed\n');
    assert.equal(u.callsOf('send').length, 0);
    await u.page.press('#compose', 'Enter');
    await u.until(`document.querySelector('#send-error').textContent !== ''`);
    assert.equal(await u.page.textContent('#send-error'), 'Not sent: mailbox: 503 Service Unavailable ');
    assert.equal(await u.page.inputValue('#compose'), 'typed\n');
    assert.deepEqual(u.callsOf('send').map((c) => c.args.text), ['typed\n']);
  });

  test('a send keeps its target: text typed meanwhile stays, another open conversation is left alone', async () => {
    const held = [deferred(), deferred()];
    let sends = 0;
    const u = await open({
      contacts: () => [contact(1), contact(2)],
      send: () => held[sends++].promise,
    });
    await u.page.fill('#compose', 'first');
    await u.page.press('#compose', 'Enter');
    await u.page.type('#compose', ' and more');
    held[0].resolve(message(1));
    await u.until(`!document.querySelector('#composer button[type="submit"]').disabled`);
    assert.equal(await u.page.inputValue('#compose'), 'first and more');

    // The second fails after its conversation was left: nothing is shown, nothing is touched.
    await u.page.fill('#compose', 'second');
    await u.page.press('#compose', 'Enter');
    await u.page.click('#contact-list .contact:nth-of-type(2)');
    await u.until(`current === ${JSON.stringify(contact(2).id)}`);
    held[1].resolve(new Failure('mailbox: 503 Service Unavailable '));
    await u.until(`!document.querySelector('#composer button[type="submit"]').disabled`);
    assert.equal(await u.page.textContent('#send-error'), '');
    assert.equal(await u.page.inputValue('#compose'), 'second');
    assert.deepEqual(u.callsOf('send').map((c) => c.args.id), [contact(1).id, contact(1).id]);
    assert.deepEqual(await u.page.evaluate(visible), ['app', 'p-chat']);
  });
});
