// The synchronisation loop and its wake sockets, on a fake clock, against a scripted stand-in of
// the native side and stand-in sockets: the periods, the triggers, the sockets kept in line with
// `wake`, the offline notice, and what a pass draws and hands on.
import assert from 'node:assert/strict';
import {
  Failure,
  LOST,
  ME,
  T0,
  contact,
  deferred,
  eventually,
  lastOf,
  message,
  standInSession,
  texts,
} from './lib/standin.mjs';
import { describe, test } from './lib/test.mjs';

// `user`: the page the running test opened (closed and checked after it by the session).
const session = standInSession();
let user;

const KEY_A = 'aa'.repeat(32);
const KEY_DAY1 = 'd1'.repeat(32);
const KEY_DAY2 = 'd2'.repeat(32);
let stamp = 0;
const address = (key) => `ws://wake.test/v1/wake?public=${key}&ts=${++stamp}&sig=${'5'.repeat(128)}`;

// The page's visibility and focus are the test's alone: the browser's own focus and visibility
// events are stopped before the page sees them, and `qmTestSetHidden` plays them.
const VIEW = `
  let hidden = false;
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
  window.qmTestSetHidden = (h) => {
    hidden = h;
    document.dispatchEvent(new Event('visibilitychange'));
  };
  window.addEventListener('focus', (e) => e.isTrusted && e.stopImmediatePropagation(), true);
  document.addEventListener('visibilitychange', (e) => e.isTrusted && e.stopImmediatePropagation(), true);`;

// Opens a ready account on a paused fake clock, with stand-in wake sockets: `sockets` lists
// every socket the page opened ({key, route, closed, got}).
async function open(answers = {}) {
  const sockets = [];
  const prepare = (context) =>
    context.routeWebSocket(/^ws:\/\/wake\.test\//, (route) => {
      const s = { key: new URL(route.url()).searchParams.get('public'), route, closed: false, got: [] };
      route.onMessage((m) => s.got.push(m));
      route.onClose(() => (s.closed = true));
      sockets.push(s);
    });
  user = await session.open({ answers, clock: T0, init: VIEW, prepare });
  user.sockets = sockets;
  // The start is done when the first pass is scheduled.
  await user.until(`typeof syncTimer === 'number'`);
  await user.page.evaluate(`window.qmTestSyncs = 0;
    invoke = ((f) => (cmd, args) => {
      if (cmd === 'sync') window.qmTestSyncs++;
      return f(cmd, args);
    })(invoke);`);
  return user;
}

const passes = (u) => u.callsOf('sync').length;

// Advances the clock by `ms`; answers whether a pass started then, and if so waits for its end.
// The page counts its own `sync` calls (`qmTestSyncs`) as they are made, so a pass that starts
// and ends at once is not missed.
async function advance(u, ms) {
  const before = await u.page.evaluate('qmTestSyncs');
  await u.page.clock.runFor(ms);
  const started = (await u.page.evaluate('qmTestSyncs')) - before;
  assert.ok(started <= 1, `${started} passes in ${ms} ms`);
  if (started) {
    await u.until(`!syncing`);
    await eventually(() => passes(u) === before + 1);
  }
  return started === 1;
}

// The next pass comes exactly `ms` after the last one ended.
async function nextPassAfter(u, ms) {
  assert.equal(await advance(u, ms - 1), false, `a pass before ${ms} ms`);
  assert.equal(await advance(u, 1), true, `no pass at ${ms} ms`);
}

const hide = (hidden) => `qmTestSetHidden(${hidden})`;
const bubbles = texts('#messages .bubble');

const openSockets = `[...wakes.values()].filter((ws) => ws.readyState === WebSocket.OPEN).length`;

describe('the periods', () => {
  test('15 s visible, 120 s hidden while not listening; 60 s once every socket is open', async () => {
    let addresses = [];
    const u = await open({ wake: () => addresses });
    assert.equal(await advance(u, 0), true); // the first pass, asked for by the start
    await nextPassAfter(u, 15000);
    await u.page.evaluate(hide(true));
    await nextPassAfter(u, 15000); // chosen when the pass before ended, while still visible
    await nextPassAfter(u, 120000);
    await u.page.evaluate(hide(false)); // becoming visible asks for a pass at once
    assert.equal(await advance(u, 0), true);
    addresses = [address(KEY_A), address(KEY_DAY1)];
    await nextPassAfter(u, 15000); // this pass opens the sockets, which are still opening
    await u.until(`${openSockets} === 2`);
    await nextPassAfter(u, 15000);
    await nextPassAfter(u, 60000);
    assert.deepEqual(u.sockets.map((s) => [s.key, s.closed]), [
      [KEY_A, false],
      [KEY_DAY1, false],
    ]);
  });

  test('a failed sync shows the notice and keeps the sockets; a failed wake closes them quietly', async () => {
    let failSync = false;
    let failWake = false;
    const u = await open({
      sync: () => (failSync ? new Failure('mailbox: 502 Bad Gateway ') : []),
      wake: () => (failWake ? new Failure('no account is open') : [address(KEY_A), address(KEY_DAY1)]),
    });
    const offline = `!document.querySelector('#offline').hidden`;
    assert.equal(await advance(u, 0), true);
    await u.until(`${openSockets} === 2`);
    failSync = true;
    await nextPassAfter(u, 15000);
    assert.equal(await u.page.evaluate(offline), true);
    assert.equal(await u.page.evaluate(openSockets), 2);
    assert.equal(u.callsOf('wake').length, 1);
    await nextPassAfter(u, 60000); // still listening
    failSync = false;
    failWake = true;
    await nextPassAfter(u, 60000);
    assert.equal(await u.page.evaluate(offline), false);
    assert.equal(await u.page.evaluate(`wakes.size`), 0);
    await eventually(() => u.sockets.every((s) => s.closed));
    await nextPassAfter(u, 15000);
  });
});

describe('the triggers', () => {
  test('focus, visibility and "new" during one pass give one further pass', async () => {
    let held = null;
    const u = await open({
      sync: () => held?.promise ?? [],
      wake: () => [address(KEY_A), address(KEY_DAY1)],
    });
    assert.equal(await advance(u, 0), true);
    await u.until(`${openSockets} === 2`);
    held = deferred();
    await u.page.clock.runFor(15000);
    await u.until(`syncing`);
    await u.page.evaluate(`window.dispatchEvent(new Event('focus'))`);
    await u.page.evaluate(hide(false));
    await u.page.evaluate(`window.qmTestNew = 0;
      wakes.get('${KEY_A}').addEventListener('message', (e) => { if (e.data === 'new') window.qmTestNew++; })`);
    u.sockets[0].route.send('new');
    await u.until(`window.qmTestNew === 1 && syncAgain && syncing`);
    const n = passes(u);
    held.resolve([]);
    held = null;
    await u.until(`!syncing`);
    assert.equal(await advance(u, 0), true);
    assert.equal(passes(u), n + 1);
    assert.equal(await advance(u, 0), false);
    await nextPassAfter(u, 60000);
  });

  test('a trigger while idle replaces the pending timer; "New", "new " and bytes run nothing', async () => {
    const u = await open({ wake: () => [address(KEY_A), address(KEY_DAY1)] });
    assert.equal(await advance(u, 0), true);
    await u.until(`${openSockets} === 2`);
    await nextPassAfter(u, 15000); // the 60 s timer is pending now
    assert.equal(await advance(u, 10000), false);
    // Messages that are not exactly "new", then a marker that shows they have all arrived.
    await u.page.evaluate(`window.qmTestSeen = [];
      wakes.get('${KEY_DAY1}').addEventListener('message', (e) => window.qmTestSeen.push(typeof e.data));`);
    for (const text of ['New', 'new ', ' new', 'NEW', '']) u.sockets[1].route.send(text);
    u.sockets[1].route.send(Buffer.from('new'));
    u.sockets[1].route.send('marker');
    await u.until(`window.qmTestSeen.length === 7`);
    assert.equal(await advance(u, 1), false);
    const timer = await u.page.evaluate(`syncTimer`);
    u.sockets[1].route.send('new');
    await u.until(`syncTimer !== ${timer}`);
    assert.equal(await advance(u, 0), true);
    // The old timer (due 50 s from here) is gone: the next pass is 60 s after this one.
    await nextPassAfter(u, 60000);
  });

  test('focus or visibility away from the main screen runs no pass', async () => {
    user = await session.open({
      answers: { status: () => ({ state: 'none', error: null }) },
      clock: T0,
      init: VIEW,
    });
    await user.started();
    await user.page.evaluate(`window.dispatchEvent(new Event('focus'))`);
    await user.page.evaluate(hide(false));
    await user.page.clock.runFor(120000);
    assert.equal(passes(user), 0);
  });

  test('"ping" every 50 s on open sockets only', async () => {
    const u = await open({ wake: () => [address(KEY_A), address(KEY_DAY1)] });
    assert.equal(await advance(u, 0), true);
    await u.until(`${openSockets} === 2`);
    await u.page.clock.runFor(50000 - 1);
    u.sockets[0].route.close();
    await u.until(`wakes.size === 1`);
    await u.page.clock.runFor(1);
    const got = () => u.sockets.map((s) => s.got.length);
    const deadline = Date.now() + 10000;
    while (got()[1] === 0 && Date.now() < deadline) await u.until('true');
    assert.deepEqual(u.sockets[1].got, ['ping']);
    assert.deepEqual(u.sockets[0].got, []);
  });
});

describe('the sockets', () => {
  test('at the new day the old day\'s socket goes and the new day\'s comes; the bundle\'s stays', async () => {
    let day = KEY_DAY1;
    const u = await open({ wake: () => [address(KEY_A), address(day)] });
    assert.equal(await advance(u, 0), true);
    await u.until(`${openSockets} === 2`);
    await nextPassAfter(u, 15000);
    day = KEY_DAY2;
    await nextPassAfter(u, 60000);
    await u.until(`${openSockets} === 2`);
    // The page forgets the old socket at once; its close reaches the other end later.
    await eventually(() => u.sockets[1].closed);
    assert.deepEqual(u.sockets.map((s) => [s.key, s.closed]), [
      [KEY_A, false],
      [KEY_DAY1, true],
      [KEY_DAY2, false],
    ]);
    assert.deepEqual(await u.page.evaluate(`[...wakes.keys()]`), [KEY_A, KEY_DAY2]);
  });

  test('a socket closed from outside goes at once; the rest still counts as listening', async () => {
    const u = await open({ wake: () => [address(KEY_A), address(KEY_DAY1)] });
    assert.equal(await advance(u, 0), true);
    await u.until(`${openSockets} === 2`);
    await nextPassAfter(u, 15000);
    await u.sockets[1].route.close();
    await u.until(`wakes.size === 1`);
    await nextPassAfter(u, 60000); // reopens the missing one, which is still opening
    await eventually(() => u.sockets.length === 3);
    assert.equal(u.sockets[2].key, KEY_DAY1);
    await nextPassAfter(u, 15000);
  });
});

describe('what a pass hands on', () => {
  test('events: the list, then the call steps in order, then the open conversation; read only with focus', async () => {
    const c1 = contact(1);
    let unread = 0;
    let events = [];
    const history = [message(1)];
    const u = await open({
      contacts: () => [{ ...c1, unread }, contact(2)],
      messages: (a) => lastOf(history, a.limit, a.text_bytes, a.before),
      sync: () => events,
      mark_read: () => {
        unread = 0;
        return null;
      },
    });
    assert.equal(await advance(u, 0), true);
    await u.page.evaluate(`window.qmTestSteps = [];
      Calls.onEvent = (e) => window.qmTestSteps.push([e.call.id, contacts.length, document.querySelectorAll('#messages .bubble').length]);
      document.hasFocus = () => false;`);
    const call = (id) => ({
      Call: {
        contact: c1.id,
        call: { id, kind: 'end', video: false, key: null, sdp: null, reason: 'hangup' },
        ts: T0,
      },
    });
    history.push(message(2));
    unread = 1;
    events = [call('01'.repeat(16)), { Message: { contact: c1.id, message_id: message(2).id } }, call('02'.repeat(16))];
    const before = u.calls.length;
    assert.equal(await advance(u, 15000), true);
    const cmds = u.calls.slice(before).map((c) => c.cmd);
    assert.deepEqual(cmds, ['sync', 'contacts', 'messages', 'wake']);
    // Both steps were handed on after the list and before the conversation was drawn again.
    assert.deepEqual(await u.page.evaluate(`window.qmTestSteps`), [
      ['01'.repeat(16), 2, 1],
      ['02'.repeat(16), 2, 1],
    ]);
    assert.equal(await u.page.evaluate(`document.querySelectorAll('#messages .bubble').length`), 2);
    assert.equal(await u.page.title(), '(1) Quenmarrow');
    // With the window focused the open conversation is marked read. The pass asks only for what
    // it brings, with the newest drawn message that it goes below.
    await u.page.evaluate(`document.hasFocus = () => true`);
    history.push(message(3));
    unread = 2;
    events = [{ Message: { contact: c1.id, message_id: message(3).id } }];
    const again = u.calls.length;
    assert.equal(await advance(u, 15000), true);
    assert.deepEqual(u.calls.slice(again).map((c) => c.cmd), ['sync', 'contacts', 'messages', 'mark_read', 'contacts', 'wake']);
    assert.deepEqual(u.callsOf('messages').at(-1).args, { id: c1.id, limit: 2 });
    assert.deepEqual(await u.page.evaluate(bubbles), ['message 1', 'message 2', 'message 3']);
    assert.equal(await u.page.title(), 'Quenmarrow');
  });

  test('an empty answer draws nothing new, but asks `me` while there is no link; events on the empty panel keep it', async () => {
    let link = false;
    let events = [];
    const u = await open({
      sync: () => events,
      me: () => (link ? ME : { ...ME, invite: null, invite_qr: null, invite_error: 'mailbox: 502 Bad Gateway ' }),
    });
    assert.equal(await advance(u, 0), true);
    const offline = `!document.querySelector('#offline').hidden`;
    assert.equal(await u.page.evaluate(offline), true); // no link: the notice stays up
    assert.equal(await u.page.textContent('#invite-link'), `Couldn't reach the mailbox (${ME.mailbox}) to publish your invite. Check your connection, or change the mailbox in Settings.`);
    assert.deepEqual(
      await u.page.evaluate(`[document.querySelector('#invite-copy').disabled, document.querySelector('#invite-new').disabled,
        document.querySelector('#invite-qr').hidden, document.querySelector('#invite-link').classList.contains('mono')]`),
      [true, true, true, false],
    );
    const n = u.calls.length;
    link = true;
    await advance(u, 15000);
    assert.deepEqual(u.calls.slice(n).map((c) => c.cmd), ['sync', 'contacts', 'me', 'wake']);
    assert.equal(await u.page.evaluate(offline), false);
    assert.equal(await u.page.evaluate(`document.querySelector('#invite-qr svg').getAttribute('width')`), '232');
    const m = u.calls.length;
    await advance(u, 15000);
    assert.deepEqual(u.calls.slice(m).map((c) => c.cmd), ['sync', 'contacts', 'wake']);
    events = [{ Request: { contact: contact(3).id } }];
    u.table.contacts = () => [contact(3, { status: 'Request' })];
    await advance(u, 15000);
    assert.equal(await u.page.evaluate(`document.querySelector('#contact-list .name').textContent`), 'Contact 3');
    assert.equal(await u.page.evaluate(`panel`), 'empty');
  });
});

// A conversation whose contact's entry and history are answered from one stored state, as the
// native side does: `arrive` stores a text from the contact and answers the events of the pass
// that brings it.
function storedConversation(history = [message(1)]) {
  const c1 = contact(1);
  const state = { history, unread: 0 };
  const entry = () => {
    const last = state.history.at(-1);
    return { ...c1, unread: state.unread, last_text: last?.text ?? null, last_ts: last?.ts ?? 0 };
  };
  return {
    state,
    id: c1.id,
    contacts: () => [entry()],
    messages: (a) => [...lastOf(state.history, a.limit, a.text_bytes, a.before)], // a copy: the history grows later
    arrive(text) {
      const m = message(2 * state.history.length + 1, { text });
      state.history.push(m);
      state.unread += 1;
      return [{ Message: { contact: c1.id, message_id: m.id } }];
    },
    mark_read: () => {
      state.unread = 0;
      return null;
    },
  };
}

const drawnList = `[...document.querySelectorAll('#contact-list .contact')].map((r) =>
  [r.querySelector('.preview').textContent, r.querySelector('.unread')?.textContent ?? '0'])`;

describe('what a lost answer kept off the screen', () => {
  const faults = [
    { name: 'the answer of `sync` is lost after the native side applied it', cmd: 'sync' },
    // Only the time of the contact's last message tells that it is a new one.
    { name: 'the answer of `sync` is lost, and the new text is the last one again', cmd: 'sync', text: 'message 1' },
    { name: '`contacts` fails once right after a pass with events', cmd: 'contacts' },
    { name: '`messages` fails once right after a pass with events', cmd: 'messages' },
  ];
  for (const f of faults) {
    const text = f.text ?? 'stored while lost';
    test(`${f.name}: the next pass draws the stored text`, async () => {
      const stored = storedConversation();
      let events = [];
      let fail = null; // the command whose next answer is lost
      const lossy = (cmd, answer) => (a) => {
        const value = answer(a);
        if (fail !== cmd) return value;
        fail = null;
        return LOST;
      };
      const u = await open({
        contacts: lossy('contacts', stored.contacts),
        messages: lossy('messages', stored.messages),
        // Events are handed over once, whether their answer arrives or not.
        sync: lossy('sync', () => events.splice(0)),
      });
      assert.equal(await advance(u, 0), true);
      await u.page.evaluate(`document.hasFocus = () => false`);
      assert.deepEqual(await u.page.evaluate(bubbles), ['message 1']);
      events = stored.arrive(text);
      fail = f.cmd;
      assert.equal(await advance(u, 15000), true);
      assert.equal(await u.page.evaluate(`document.querySelector('#offline').hidden`), false);
      assert.equal(fail, null);
      // Nothing more is reported: the next pass finds it by itself.
      assert.equal(await advance(u, 15000), true);
      assert.equal(await u.page.evaluate(`document.querySelector('#offline').hidden`), true);
      assert.deepEqual(await u.page.evaluate(bubbles), ['message 1', text]);
      assert.deepEqual(await u.page.evaluate(drawnList), [[text, '1']]);
      assert.equal(await u.page.title(), '(1) Quenmarrow');
    });
  }

  for (const held of ['contacts', 'messages']) {
    test(`an older \`${held}\` answer that comes after the pass's own is dropped, and the send still ends at the bottom`, async () => {
      const stored = storedConversation(Array.from({ length: 41 }, (_, i) => message(2 * i + 1)));
      let events = [];
      let hold = null; // the next answer of `held`, as the native side gave it, waits for this
      const holding = (cmd, answer) => (a) => {
        const value = answer(a);
        if (cmd !== held || !hold) return value;
        const h = hold;
        hold = null;
        return h.promise.then(() => value);
      };
      const u = await open({
        contacts: holding('contacts', stored.contacts),
        messages: holding('messages', stored.messages),
        sync: () => events.splice(0),
        send: (a) => {
          stored.state.history.push(message(2 * stored.state.history.length, { text: a.text, from_me: true }));
          return stored.state.history.at(-1);
        },
      });
      assert.equal(await advance(u, 0), true);
      await u.page.evaluate(`document.hasFocus = () => false`);
      // Read older texts, then send: the send's own drawing goes to the newest message.
      await u.page.evaluate(`document.querySelector('#messages').scrollTop = 0`);
      const release = deferred();
      hold = release;
      await u.page.fill('#compose', 'mine');
      await u.page.press('#compose', 'Enter');
      await eventually(() => hold === null); // the send's request is out; its answer waits
      events = stored.arrive('arrived meanwhile');
      assert.equal(await advance(u, 15000), true);
      release.resolve();
      await u.until(`!document.querySelector('#composer button[type="submit"]').disabled`);
      assert.deepEqual((await u.page.evaluate(bubbles)).slice(-2), ['mine', 'arrived meanwhile']);
      assert.deepEqual(await u.page.evaluate(drawnList), [['arrived meanwhile', '1']]);
      assert.equal(await u.page.title(), '(1) Quenmarrow');
      assert.equal(
        await u.page.evaluate(`(() => { const l = document.querySelector('#messages'); return l.scrollHeight - l.scrollTop - l.clientHeight < 40; })()`),
        true,
      );
    });
  }
});

describe('coming back to the window', () => {
  // How the user was away and comes back, whether the window has the focus then, and whether
  // the texts drawn while away are marked read at once, before the pass that the return asks for
  // has fetched anything (on the paused clock that pass waits for the test).
  const cases = [
    { back: 'the window gains the focus', hidden: false, play: `window.dispatchEvent(new Event('focus'))`, focus: true, read: true },
    { back: 'the page becomes visible', hidden: true, play: hide(false), focus: true, read: true },
    { back: 'the page becomes visible without the focus', hidden: true, play: hide(false), focus: false, read: false },
  ];
  for (const c of cases) {
    test(`${c.back}: the texts drawn meanwhile are ${c.read ? '' : 'not '}marked read`, async () => {
      const stored = storedConversation();
      let events = [];
      const u = await open({
        contacts: stored.contacts,
        messages: stored.messages,
        mark_read: stored.mark_read,
        sync: () => events.splice(0),
      });
      assert.equal(await advance(u, 0), true);
      await u.page.evaluate(`document.hasFocus = () => false`);
      await u.page.evaluate(hide(c.hidden));
      events = stored.arrive('while away');
      assert.equal(await advance(u, 15000), true);
      assert.deepEqual(await u.page.evaluate(bubbles), ['message 1', 'while away']);
      assert.equal(await u.page.title(), '(1) Quenmarrow');

      const before = u.calls.length;
      await u.page.evaluate(`document.hasFocus = () => ${c.focus}`);
      await u.page.evaluate(c.play);
      if (c.read) await u.until(`document.title === 'Quenmarrow'`);
      assert.deepEqual(u.calls.slice(before).map((x) => x.cmd), c.read ? ['mark_read', 'contacts'] : []);
      assert.equal(await advance(u, 0), true); // the pass that the return asked for
      assert.equal(u.callsOf('mark_read').length, c.read ? 1 : 0);
      assert.deepEqual(await u.page.evaluate(drawnList), [['while away', c.read ? '0' : '1']]);
      assert.equal(await u.page.title(), c.read ? 'Quenmarrow' : '(1) Quenmarrow');
    });
  }

  test('a text that a pass could not draw is drawn by the pass that the return asks for, then marked read', async () => {
    const stored = storedConversation();
    let events = [];
    let lose = false;
    const u = await open({
      contacts: stored.contacts,
      messages: (a) => (lose ? ((lose = false), LOST) : stored.messages(a)),
      mark_read: stored.mark_read,
      sync: () => events.splice(0),
    });
    assert.equal(await advance(u, 0), true);
    await u.page.evaluate(`document.hasFocus = () => false`);
    events = stored.arrive('not drawn yet');
    lose = true;
    assert.equal(await advance(u, 15000), true);
    assert.deepEqual(await u.page.evaluate(bubbles), ['message 1']);

    const before = u.calls.length;
    await u.page.evaluate(`document.hasFocus = () => true; window.dispatchEvent(new Event('focus'))`);
    assert.equal(await advance(u, 0), true);
    assert.deepEqual(u.calls.slice(before).map((x) => x.cmd), ['sync', 'contacts', 'messages', 'mark_read', 'contacts', 'wake']);
    assert.deepEqual(await u.page.evaluate(bubbles), ['message 1', 'not drawn yet']);
    assert.equal(await u.page.title(), 'Quenmarrow');
  });
});

describe('what a pass draws of the open conversation', () => {
  const marked = `[...document.querySelectorAll('#messages > li')].filter((li) => li.qmKept).map((li) => li.querySelector('.bubble').textContent)`;
  const hasEarlier = `[...document.querySelectorAll('#messages button')].some((b) => b.textContent === 'Show earlier messages')`;

  test('it asks only for the messages it brings and adds them below; past 200 the oldest drawn go', async () => {
    const stored = storedConversation(Array.from({ length: 199 }, (_, i) => message(2 * i + 1)));
    let events = [];
    const u = await open({ contacts: stored.contacts, messages: stored.messages, sync: () => events.splice(0) });
    assert.equal(await advance(u, 0), true);
    await u.page.evaluate(`document.hasFocus = () => false`);
    assert.equal(await u.page.evaluate(hasEarlier), false);
    // Items that stay are kept, not drawn again.
    await u.page.evaluate(`for (const li of [...document.querySelectorAll('#messages > li:not(.day)')].slice(2, 11)) li.qmKept = true`);
    const steps = [
      { arrive: ['one'], limit: 2, earlier: true },
      { arrive: ['two', 'three', 'four'], limit: 4, earlier: true },
    ];
    for (const step of steps) {
      events = step.arrive.flatMap((text) => stored.arrive(text));
      const n = u.callsOf('messages').length;
      assert.equal(await advance(u, 15000), true);
      assert.deepEqual(u.callsOf('messages').slice(n).map((x) => x.args), [{ id: stored.id, limit: step.limit }]);
      assert.deepEqual(await u.page.evaluate(bubbles), stored.state.history.slice(-200).map((m) => m.text));
      assert.equal(await u.page.evaluate(hasEarlier), step.earlier);
    }
    // The first drawn message opens the list with its day.
    assert.deepEqual(await u.page.evaluate(`[...document.querySelectorAll('#messages > li')].slice(0, 2).map((li) => li.className)`), ['day', 'day']);
    assert.deepEqual(await u.page.evaluate(marked), [7, 9, 11, 13, 15, 17, 19, 21].map((i) => `message ${i}`));
  });

  const long = (c) => c.repeat(32000 / Buffer.byteLength(c));
  const cases = [
    // A pass whose answer was lost brought the first of these; this one reports the second only.
    { name: 'more is stored than the pass reports', history: [message(1)], arrive: ['lost', 'reported'], reported: 1, drawn: ['message 1', 'lost', 'reported'], earlier: false },
    // 64000 bytes of texts reach the bound of 51200: the older one waits for "Show earlier".
    { name: 'the new text would make the drawing reach its bound', history: [message(1, { text: long('a') })], arrive: [long('\u20ac')], reported: 1, drawn: [long('\u20ac')], earlier: true },
  ];
  for (const c of cases) {
    test(`${c.name}: the conversation is drawn whole`, async () => {
      const stored = storedConversation(c.history.slice());
      let events = [];
      const u = await open({ contacts: stored.contacts, messages: stored.messages, sync: () => events.splice(0) });
      assert.equal(await advance(u, 0), true);
      await u.page.evaluate(`document.hasFocus = () => false`);
      events = c.arrive.flatMap((text) => stored.arrive(text)).slice(-c.reported);
      const n = u.callsOf('messages').length;
      assert.equal(await advance(u, 15000), true);
      assert.deepEqual(u.callsOf('messages').slice(n).map((x) => x.args), [
        { id: stored.id, limit: c.reported + 1 },
        { id: stored.id, limit: 200, text_bytes: 51200 },
      ]);
      assert.deepEqual(await u.page.evaluate(bubbles), c.drawn);
      assert.equal(await u.page.evaluate(hasEarlier), c.earlier);
    });
  }
});
