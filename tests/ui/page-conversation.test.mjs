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
  eventually,
  lastOf,
  message,
  openStandIn,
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
  await user.firstPass();
  return user;
}

// A history answered as `messages` does; `history` may change between calls.
function historyOf(history) {
  return { messages: (a) => lastOf(history, a.limit, a.text_bytes, a.before) };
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
  // Each step: drawn, and whether earlier ones are offered. The first asks for the last 200, and
  // each "Show earlier messages" for the 400 before the oldest drawn.
  const cases = [
    { n: 199, steps: [[199, false]] },
    { n: 200, steps: [[200, true], [200, false]] },
    { n: 700, steps: [[200, true], [600, true], [700, false]] },
  ];
  for (const c of cases) {
    test(`${c.n} messages: ${c.steps.map(([drawn, more]) => `${drawn}${more ? ' and earlier' : ''}`).join(', then ')}`, async () => {
      const history = Array.from({ length: c.n }, (_, i) => message(i));
      const u = await open({ contacts: () => [contact(1)], ...historyOf(history) });
      for (const [i, [drawn, more]] of c.steps.entries()) {
        const asked = u.callsOf('messages').length;
        if (i > 0) await u.page.evaluate(clickEarlier);
        await u.until(`document.querySelectorAll('#messages .bubble').length === ${drawn} && ${hasEarlier} === ${more}`);
        const page = i === 0 ? { limit: 200, text_bytes: 51200 } : { limit: 400, text_bytes: 102400, before: message(c.n - c.steps[i - 1][0]).id };
        assert.deepEqual(u.callsOf('messages').slice(i === 0 ? -1 : asked).map((x) => x.args), [{ id: contact(1).id, ...page }]);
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

describe('earlier messages above the drawn ones', () => {
  // 203 messages: 200 drawn, then the 3 before them above the seam. Each case sets the days of the
  // three and of the first two drawn (a bad time is no day: it belongs to the one before it).
  const MON = T0;
  const SUN = T0 - DAY;
  const BAD = 2 ** 64 - 1;
  const cases = [
    { name: 'within a day', days: [MON, MON, MON, MON, MON], items: ['day:Monday, Jan 6', 0, 1, 2, 3, 4] },
    { name: 'between days', days: [SUN, SUN, SUN, MON, MON], items: ['day:Sunday, Jan 5', 0, 1, 2, 'day:Monday, Jan 6', 3, 4] },
    { name: 'over two days, the last of the drawn day', days: [SUN, SUN, MON, MON, MON], items: ['day:Sunday, Jan 5', 0, 1, 'day:Monday, Jan 6', 2, 3, 4] },
    { name: 'the oldest drawn without a time, the next of the day before it', days: [MON, MON, MON, BAD, MON], items: ['day:Monday, Jan 6', 0, 1, 2, 3, 4, 5] },
    { name: 'the oldest drawn without a time, the next of another day', days: [SUN, SUN, SUN, BAD, MON], items: ['day:Sunday, Jan 5', 0, 1, 2, 3, 'day:Monday, Jan 6', 4, 5] },
  ];
  const items = `[...document.querySelectorAll('#messages > li')].map((li) =>
    li.classList.contains('day') ? 'day:' + li.textContent : li.querySelector('.bubble').textContent)`;
  for (const c of cases) {
    test(`${c.name}: the days as a drawing of all of them has them, the drawn items kept`, async () => {
      const history = Array.from({ length: 203 }, (_, i) => message(i, { ts: i < 5 ? (c.days[i] === BAD ? BAD : c.days[i] + i * 1000) : MON + i * 1000 }));
      const u = await open({ contacts: () => [contact(1)], ...historyOf(history) });
      await u.until(`document.querySelectorAll('#messages .bubble').length === 200`);
      await u.page.evaluate(`for (const li of document.querySelectorAll('#messages > li:not(.day)')) li.qmKept = true`);
      await u.page.evaluate(clickEarlier);
      await u.until(`document.querySelectorAll('#messages .bubble').length === 203`);
      const want = c.items.map((x) => (typeof x === 'number' ? `message ${x}` : x));
      assert.deepEqual((await u.page.evaluate(items)).slice(0, want.length), want);
      assert.deepEqual(await u.page.evaluate(bubbles), history.map((m) => m.text));
      assert.equal(await u.page.evaluate(`document.querySelectorAll('#messages > li:not(.day)').length`), 203);
      assert.equal(await u.page.evaluate(`[...document.querySelectorAll('#messages > li')].filter((li) => li.qmKept).length`), 200);
      assert.equal(await u.page.evaluate(hasEarlier), false);
    });
  }
});

describe('redrawing what is drawn', () => {
  // 640 messages ten minutes apart, so that days change every 144 of them; a few files (one a
  // picture, drawn as a file line for a request), one message without a time where the first
  // drawn page begins once two have left it, and the one before it filed under the day before.
  const start = Array.from({ length: 640 }, (_, i) =>
    message(i, {
      ts: i === 442 ? 2 ** 64 - 1 : T0 + i * 600000 - (i === 441 ? DAY : 0),
      text: i % 97 === 5 ? `file ${i}.pdf` : `message ${i}`,
      file: i % 97 === 5 ? { size: 1000 + i, mime: 'application/pdf', image: i === 490 } : null,
    }),
  );
  const next = (i, over = {}) => message(i, { ts: T0 + i * 600000, ...over });

  // The list as the page serialises it, and the same messages drawn afresh by a page that opens
  // the conversation and draws it whole with as many as its earlier pages asked for.
  const list = `document.querySelector('#messages').innerHTML`;
  async function redrawn(u, action) {
    await u.until(`!syncing`);
    const before = await u.page.evaluate(`qmTestSettled.messages ?? 0`);
    await u.page.evaluate(action);
    await u.until(`!syncing && (qmTestSettled.messages ?? 0) > ${before}`);
  }
  async function fresh(history, people, earlier) {
    const other = await openStandIn(session.browser, session.server, {
      answers: {
        contacts: () => people,
        messages: (a) => lastOf(history, a.limit, a.text_bytes, a.before),
        sync: () => [],
        file: () => new Promise(() => {}),
      },
    });
    try {
      await other.firstPass();
      await other.countSettled();
      // One whole drawing of as many as the pages asked for.
      if (earlier > 0) await redrawn(other, `shown = ${200 + 400 * earlier}; renderChat(false)`);
      assert.deepEqual(other.problems, []);
      return await other.page.evaluate(list);
    } finally {
      await other.close();
    }
  }

  test('new messages, earlier pages, a changed message and an accepted request draw as a fresh drawing does', async () => {
    const history = start.slice();
    let people = [contact(1, { status: 'Request' })];
    let earlier = 0;
    // A pass reports the messages stored since the one before; one that stored none reports the
    // last one again, which a drawing cannot add below what it has drawn.
    let reported = history.length;
    const report = () => {
      const news = history.slice(reported);
      reported = history.length;
      return (news.length > 0 ? news : [history.at(-1)]).map((m) => ({ Message: { contact: contact(1).id, message_id: m.id } }));
    };
    // On a paused clock only the steps' own passes run: a timed one that began before a change
    // could leave the page drawn from before it just when the step looks.
    const u = (user = await session.open({
      answers: {
        contacts: () => people,
        ...historyOf(history),
        sync: report,
        file: () => new Promise(() => {}), // pictures stay loading, as in the fresh drawing
        accept: () => {
          people = [contact(1)];
          return null;
        },
      },
      clock: T0,
    }));
    await u.until(`typeof syncTimer === 'number'`);
    await u.page.clock.runFor(0);
    await u.firstPass();
    await u.until(`document.querySelectorAll('#messages .bubble').length === 200`);
    await u.countSettled();
    const sync = `syncNow()`;
    const steps = [
      // The oldest drawn message leaves, so the next one opens the list with its day.
      // Read above the bottom, the view stays where it is.
      // `added`: the pass asks for its new messages alone and adds them below.
      { name: 'a new message of the same day', change: () => history.push(next(640)), action: sync, reading: true, added: 1 },
      // The first drawn is now the one without a time, which belongs to no day.
      { name: 'a new day', change: () => history.push(next(641, { ts: T0 + 641 * 600000 + DAY })), action: sync, added: 1 },
      {
        name: 'two at once, one of them a file',
        change: () => history.push(next(642, { from_me: true }), next(643, { file: { size: 5, mime: '', image: false } })),
        action: sync,
        added: 2,
      },
      {
        name: 'drawn messages whose views change',
        change: () => {
          history[600] = { ...history[600], text: 'file 600.png', file: { size: 9, mime: 'image/png', image: true } };
          history[601] = { ...history[601], ts: history[601].ts + DAY };
        },
        action: sync,
      },
      { name: 'the request accepted', change: () => {}, action: `document.querySelector('#req-accept').click()` },
      // 400 above the seam, which falls between days, with more to come.
      { name: 'earlier messages', change: () => earlier++, action: clickEarlier, earlier: true },
      { name: 'a new message below them', change: () => history.push(next(644)), action: sync, added: 1 },
      { name: 'the last earlier messages', change: () => earlier++, action: clickEarlier, earlier: true },
    ];
    // The bubble at the top of the view and where it stands in it.
    const inView = `(() => {
      const list = document.querySelector('#messages');
      const top = list.getBoundingClientRect().top;
      const b = [...list.querySelectorAll('.bubble')].find((e) => e.getBoundingClientRect().bottom > top);
      return [b.textContent, b.getBoundingClientRect().top - top];
    })()`;
    for (const step of steps) {
      // An item that stays is kept, not drawn again; below earlier messages, every one of them.
      await u.page.evaluate(
        step.earlier
          ? `for (const li of document.querySelectorAll('#messages > li:not(.day)')) li.qmKept = true`
          : `[...document.querySelectorAll('#messages .bubble:not(.file-line)')].at(-1).closest('li').qmKept = true`,
      );
      const kept = await u.page.evaluate(`[...document.querySelectorAll('#messages > li')].filter((li) => li.qmKept).length`);
      const messages = `document.querySelector('#messages')`;
      if (step.reading) {
        await u.page.evaluate(`${messages}.style.height = '300px'; ${messages}.scrollTop = 2000`);
      }
      const viewed = await u.page.evaluate(inView);
      const oldest = await u.page.evaluate(`drawn.rows[0].m.id`);
      step.change();
      const asked = u.callsOf('messages').length;
      await redrawn(u, step.action);
      let only = null;
      if (step.added) only = { limit: step.added + 1 };
      if (step.earlier) only = { limit: 400, text_bytes: 102400, before: oldest };
      if (only) assert.deepEqual(u.callsOf('messages').slice(asked).map((c) => c.args), [{ id: contact(1).id, ...only }], step.name);
      if (step.reading) {
        const [text, offset] = await u.page.evaluate(inView);
        assert.equal(text, viewed[0], step.name);
        assert.ok(Math.abs(offset - viewed[1]) < 1, `${step.name}: ${offset} px, was ${viewed[1]}`);
      }
      const drawn = await u.page.evaluate(list);
      assert.equal(drawn, await fresh(history.slice(), people, earlier), step.name);
      const stayed = await u.page.evaluate(`[...document.querySelectorAll('#messages > li')].filter((li) => li.qmKept).length`);
      if (step.earlier) assert.equal(stayed, kept, step.name);
      else if (step.name !== 'the request accepted') assert.ok(stayed > 0, step.name);
    }
    assert.equal(await u.page.evaluate(`document.querySelectorAll('#messages > li:not(.day)').length`), 645);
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

describe('heavy texts', () => {
  // What each bubble draws: its text without the line under it, its chances to break, and
  // whether it says that marks were left out.
  const drawnBubbles = `[...document.querySelectorAll('#messages .bubble')].map((b) => [
    [...b.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.data).join(''),
    b.querySelectorAll('wbr').length, b.querySelector('.cut') !== null])`;

  test('texts of every script are drawn whole; a long word with marks gets a chance to break every 16 characters', async () => {
    const texts = [
      'the quick brown fox jumps over the lazy dog '.repeat(40),
      'x'.repeat(2000), // a long word without marks: the engine breaks it cheaply
      '\u6f22\u5b57\u304b\u306a\u4ea4\u3058\u308a\u6587'.repeat(80),
      '\u2764\ufe0f\u{1f468}\u200d\u{1f469}\u200d\u{1f467}\u{1f44d}\u{1f3fd}1\ufe0f\u20e3'.repeat(60), // emoji with selectors, joiners, skin tones, keycaps
      '\u0645\u0631\u062d\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645 '.repeat(100),
      '\u0645\u064e\u0631\u0652\u062d\u064e\u0628\u064b\u0627 \u0628\u0650\u0627\u0644\u0652\u0639\u064e\u0627\u0644\u064e\u0645\u0650 '.repeat(80), // with its vowel marks
      '\u05e9\u05b8\u05c1\u05dc\u05d5\u05b9\u05dd \u05e2\u05d5\u05b9\u05dc\u05b8\u05dd '.repeat(100),
      '\u0928\u092e\u0938\u094d\u0924\u0947 \u0926\u0941\u0928\u093f\u092f\u093e '.repeat(100),
      // Written without spaces: its words are found as the engine finds them, none is long.
      '\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35\u0e0a\u0e32\u0e27\u0e42\u0e25\u0e01\u0e19\u0e35\u0e48\u0e04\u0e37\u0e2d\u0e01\u0e32\u0e23\u0e17\u0e14\u0e2a\u0e2d\u0e1a'.repeat(40),
      'Ti\u1ebfng Vi\u1ec7t c\u00f3 d\u1ea5u '.normalize('NFD').repeat(100),
      'a\u0301'.repeat(100), // a word of 100 characters, each under a mark
    ];
    const history = texts.map((text, i) => message(i, { text }));
    await open({ contacts: () => [contact(1)], ...historyOf(history) });
    await user.until(`document.querySelectorAll('#messages .bubble').length === ${texts.length}`);
    const drawn = await user.page.evaluate(drawnBubbles);
    assert.deepEqual(drawn, texts.map((text, i) => [text, i === texts.length - 1 ? 6 : 0, false]));
    // The word's chunks: six of 16 characters, then the four left.
    const chunks = await user.page.evaluate(`[...[...document.querySelectorAll('#messages .bubble')].at(-1).childNodes].map((n) => n.nodeName === 'WBR' ? '|' : n.data.length / 2)`);
    assert.deepEqual(chunks, [16, '|', 16, '|', 16, '|', 16, '|', 16, '|', 16, '|', 4]);
  });

  test('a character under more than 30 marks is drawn with its first 30, and the whole text can be copied', async () => {
    const marks = (n) => Array.from({ length: n }, (_, k) => String.fromCharCode(0x300 + (k % 0x70))).join('');
    const one = `a${marks(15999)}`;
    const mixed = `b${marks(31)} c${marks(30)} d${marks(29)}`;
    const history = [message(1, { text: one }), message(2, { text: mixed })];
    const u = await open({ contacts: () => [contact(1)], ...historyOf(history) });
    await u.until(`document.querySelectorAll('#messages .bubble').length === 2`);
    assert.deepEqual(await u.page.evaluate(drawnBubbles), [
      [`a${marks(30)}`, 0, true],
      [`b${marks(30)} c${marks(30)} d${marks(29)}`, 0, true],
    ]);
    assert.equal(await u.page.textContent('#messages .cut'), 'Not every mark of this text is shown. Copy the whole text ');
    await u.page.click('#messages .cut button');
    await u.until(`document.querySelector('#messages .cut .note').textContent === 'Copied.'`);
    assert.equal(await u.page.evaluate(`navigator.clipboard.readText()`), one);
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
    // The first rename fails once its answer is let go; Enter meanwhile starts nothing.
    const first = deferred();
    const u = await open({
      contacts: () => [contact(1)],
      rename: (a, calls) =>
        calls.filter((c) => c.cmd === 'rename').length === 1
          ? first.promise.then(() => new Failure('storage error: No space left on device (os error 28)'))
          : null,
    });
    await u.countSettled();
    await u.page.click('#chat-rename');
    await u.page.fill('#chat-name input', 'Ann');
    await u.page.press('#chat-name input', 'Enter');
    await eventually(() => u.callsOf('rename').length === 1);
    await u.page.press('#chat-name input', 'Enter');
    first.resolve();
    await u.until(`window.qmTestSettled.rename === 1`);
    assert.equal(u.callsOf('rename').length, 1);
    assert.equal(await u.page.evaluate(`document.querySelector('#chat-name input')?.value`), 'Ann');
    await u.page.press('#chat-name input', 'Enter');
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

describe('late answers', () => {
  test('a history that arrives after its conversation was left is never drawn under another', async () => {
    const [a, b] = [contact(1), contact(2)];
    const held = deferred();
    const u = (user = await session.open({
      answers: {
        contacts: () => [a, b],
        messages: (args, calls) =>
          args.id === a.id && calls.filter((x) => x.cmd === 'messages').length === 1
            ? held.promise
            : [message(args.id === a.id ? 1 : 2, { text: args.id === a.id ? 'for A' : 'for B' })],
      },
    }));
    // The start opens the first conversation, whose history is held back; the user opens the other.
    await u.until(`panel === 'chat' && current === ${JSON.stringify(a.id)}`);
    await u.page.click('#contact-list .contact:nth-of-type(2)');
    await u.until(`${bubbles}.length === 1`);
    held.resolve([message(1, { text: 'for A' })]);
    // The start goes on only once the first conversation's drawing has taken its answer.
    await u.until(`typeof syncTimer === 'number' && !syncing`);
    assert.deepEqual(await u.page.evaluate(`[document.querySelector('#chat-name').textContent, ${bubbles}, current]`), [
      'Contact 2',
      ['for B'],
      b.id,
    ]);
  });
});
