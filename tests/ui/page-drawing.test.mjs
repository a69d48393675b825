// How much of a conversation the page draws and where the list stands, against a scripted
// stand-in of the native side: long texts are asked for and drawn a bounded page at a time, a
// list at its end keeps at most 1,000 messages drawn, and it stays at its end when the composer
// grows under it.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { contact, deferred, lastOf, message, standInSession, texts } from './lib/standin.mjs';
import { describe, test } from './lib/test.mjs';

const session = standInSession();

// Opens the page on a ready account and waits for its first synchronisation to have ended.
async function open(answers, options = {}) {
  const user = await session.open({ answers, ...options });
  await user.until(`typeof syncTimer === 'number' && !syncing`);
  return user;
}

const bubbles = texts('#messages .bubble');
const hasEarlier = `[...document.querySelectorAll('#messages button')].some((b) => b.textContent === 'Show earlier messages')`;
const clickEarlier = `[...document.querySelectorAll('#messages button')].find((b) => b.textContent === 'Show earlier messages').click()`;
// What is left of the list below its visible part.
const belowView = `(() => { const l = document.querySelector('#messages'); return l.scrollHeight - l.scrollTop - l.clientHeight; })()`;
const listHeight = `document.querySelector('#messages').clientHeight`;
// Two frames: what the engine does on a change of layout (its resize observations) has run.
const frames = `new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))`;

describe('long texts', () => {
  // Texts of 32000 bytes in UTF-8, the most a received text holds, of characters of one to four
  // bytes: the bound counts bytes, not characters.
  const chars = ['a', '\u00e9', '\u20ac', '\u{1f600}'];
  const long = (i) => {
    const c = chars[i % 4];
    const n = Math.floor(31999 / Buffer.byteLength(c));
    return message(i, { text: `${i}${c.repeat(n)}${'x'.repeat(31999 - n * Buffer.byteLength(c))}` });
  };
  // Each drawn text as its number in the history, checked whole.
  const drawnOf = (history, list) => list.map((t) => history.findIndex((m) => m.text === t) + 1);

  test('are asked for and drawn a bounded page at a time, each whole', async () => {
    const friend = contact(1);
    const history = [1, 2, 3, 4, 5].map(long);
    let events = [];
    const u = await open({
      contacts: () => [friend],
      messages: (a) => lastOf(history, a.limit, a.text_bytes, a.before),
      sync: () => events.splice(0),
    });
    // 256 bytes per message asked for: 51200 of 200. The newest two are answered (32000 held
    // is under the bound, 64000 reaches it), and the one that reached it waits.
    await u.until(`${hasEarlier} && document.querySelectorAll('#messages .bubble').length === 1`);
    assert.deepEqual(u.callsOf('messages').at(-1).args, { id: friend.id, limit: 200, text_bytes: 51200 });
    assert.deepEqual(drawnOf(history, await u.page.evaluate(bubbles)), [5]);

    // 400 and 102400 before the fifth: four are answered (96000 held before the first), three
    // drawn.
    await u.page.evaluate(clickEarlier);
    await u.until(`document.querySelectorAll('#messages .bubble').length === 4`);
    assert.deepEqual(u.callsOf('messages').at(-1).args, { id: friend.id, limit: 400, text_bytes: 102400, before: history[4].id });
    assert.deepEqual(drawnOf(history, await u.page.evaluate(bubbles)), [2, 3, 4, 5]);
    assert.equal(await u.page.evaluate(hasEarlier), true);

    // Before the second: the first alone, 32000 bytes, under the bound; nothing is left before it.
    await u.page.evaluate(clickEarlier);
    await u.until(`document.querySelectorAll('#messages .bubble').length === 5`);
    assert.deepEqual(u.callsOf('messages').at(-1).args, { id: friend.id, limit: 400, text_bytes: 102400, before: history[1].id });
    assert.equal(await u.page.evaluate(hasEarlier), false);

    // Another conversation and back: one page again. A synchronisation then brings a sixth, and
    // the page that ends at it holds it alone.
    await u.page.evaluate(`openPanel('invite')`);
    await u.page.click('#contact-list .contact');
    await u.until(`document.querySelectorAll('#messages .bubble').length === 1`);
    history.push(long(6));
    events = [{ Message: { contact: friend.id, message_id: history.at(-1).id } }];
    await u.page.evaluate(`syncNow()`);
    await u.until(`${bubbles}.length === 1 && ${bubbles}[0] === ${JSON.stringify(history.at(-1).text)}`);
    assert.equal(await u.page.evaluate(hasEarlier), true);
  });
});

describe('the bound that both sides keep', () => {
  // The cases that the command layer's `messages` is checked against too: what it answers to the
  // page's own limit and bound, and what the page draws of that.
  const bound = JSON.parse(readFileSync(new URL('../app/text_bound.json', import.meta.url), 'utf8'));
  const build = (repeats) => repeats.map(([text, times]) => text.repeat(times)).join('');

  test('the page asks for the bound of the shared cases and draws what they say of the answers', async () => {
    const people = bound.cases.map((_, i) => contact(i + 1));
    const histories = new Map(
      bound.cases.map((c, i) => [people[i].id, c.texts.map((repeats, j) => message(j, { text: build(repeats) }))]),
    );
    const standIn = []; // how many the stand-in's own rule answers, for each answer
    const u = await open({
      contacts: () => people,
      // As the cases say the command layer answers.
      messages: (a) => {
        const history = histories.get(a.id);
        const c = bound.cases[people.findIndex((p) => p.id === a.id)];
        standIn.push([lastOf(history, a.limit, a.text_bytes, a.before).length, c.answered]);
        return history.slice(-c.answered);
      },
    });
    for (const [i, c] of bound.cases.entries()) {
      await u.page.evaluate(`openChat(${JSON.stringify(people[i].id)})`);
      const want = histories.get(people[i].id).slice(-c.drawn).map((m) => m.text);
      await u.until(`JSON.stringify(${bubbles}) === ${JSON.stringify(JSON.stringify(want))}`);
      assert.deepEqual(u.callsOf('messages').at(-1).args, { id: people[i].id, limit: bound.limit, text_bytes: bound.text_bytes });
      assert.equal(await u.page.evaluate(hasEarlier), c.earlier, `case ${i}`);
    }
    for (const [got, want] of standIn) assert.equal(got, want);
  });
});

describe('the list at its end', () => {
  const friend = contact(1);
  const history = Array.from({ length: 80 }, (_, i) => message(i));
  const answers = { contacts: () => [friend], messages: (a) => lastOf(history, a.limit, a.text_bytes, a.before) };

  test('stays at its end when the composer grows under it: a longer text, a pending file', async () => {
    const u = await open(answers, { viewport: { width: 1000, height: 700 } });
    await u.until(`document.querySelectorAll('#messages .bubble').length === 80`);
    await u.until(`${belowView} < 1`);
    const tall = await u.page.evaluate(listHeight);

    await u.page.fill('#compose', 'one\ntwo\nthree\nfour\nfive');
    await u.until(`${listHeight} < ${tall}`);
    await u.until(`${belowView} < 1`);
    const lower = await u.page.evaluate(listHeight);

    await u.page.setInputFiles('#attach-input', { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('notes') });
    await u.until(`${listHeight} < ${lower}`);
    await u.until(`${belowView} < 1`);

    // The composer empties again: the list grows and still ends at the last bubble.
    await u.page.fill('#compose', '');
    await u.until(`${listHeight} > ${lower}`);
    await u.page.evaluate(frames);
    assert.ok((await u.page.evaluate(belowView)) < 1);
  });

  test('stays where it is when the user reads earlier messages', async () => {
    const u = await open(answers, { viewport: { width: 1000, height: 700 } });
    await u.until(`document.querySelectorAll('#messages .bubble').length === 80`);
    await u.page.evaluate(`document.querySelector('#messages').scrollTop = 400`);
    await u.page.evaluate(frames);
    const tall = await u.page.evaluate(listHeight);
    await u.page.fill('#compose', 'one\ntwo\nthree\nfour\nfive');
    await u.until(`${listHeight} < ${tall}`);
    await u.page.evaluate(frames);
    assert.equal(await u.page.evaluate(`document.querySelector('#messages').scrollTop`), 400);
  });
});

describe('what a list at its end keeps', () => {
  const friend = contact(1);
  const list = `document.querySelector('#messages')`;
  const count = `document.querySelectorAll('#messages .bubble').length`;
  // As a user who has scrolled up to the button, and back down to the newest message.
  const readBack = `${list}.scrollTop = 0; ${clickEarlier}`;
  const toEnd = `${list}.scrollTop = ${list}.scrollHeight`;
  const atEnd = async (u) => {
    await u.page.evaluate(frames);
    const gap = await u.page.evaluate(belowView);
    assert.ok(gap < 1, `${gap} px below the view`);
  };

  // A history of `n` messages; `arrive` stores one more and has the next pass report it; `hold`
  // keeps the next answer of `messages` whose arguments it accepts until `open` is called.
  function conversation(n) {
    const history = Array.from({ length: n }, (_, i) => message(i));
    let events = [];
    let held = null;
    return {
      history,
      texts: (from) => history.slice(from).map((m) => m.text),
      answers: {
        contacts: () => [friend],
        messages: async (a) => {
          const answer = lastOf(history, a.limit, a.text_bytes, a.before);
          if (held?.when(a)) {
            const gate = held;
            held = null;
            gate.asked.resolve();
            await gate.opened.promise;
          }
          return answer;
        },
        sync: () => events.splice(0),
        send: (a) => {
          history.push(message(history.length, { text: a.text, from_me: true }));
          return history.at(-1);
        },
      },
      arrive() {
        history.push(message(history.length));
        events = [{ Message: { contact: friend.id, message_id: history.at(-1).id } }];
      },
      // `asked`: resolves once the page has asked.
      hold(when) {
        const gate = { when, asked: deferred(), opened: deferred() };
        held = gate;
        return { asked: gate.asked.promise, open: () => gate.opened.resolve() };
      },
    };
  }

  test('past 1,000, the oldest leave when the user comes back to the newest, and "Show earlier" draws them again', async () => {
    const talk = conversation(1300);
    const u = await open(talk.answers, { viewport: { width: 1000, height: 700 } });
    await u.until(`${count} === 200`);
    for (const drawn of [600, 1000, 1300]) {
      const oldest = await u.page.evaluate(`drawn.rows[0].m.id`);
      await u.page.evaluate(readBack);
      await u.until(`${count} === ${drawn}`);
      assert.deepEqual(u.callsOf('messages').at(-1).args, { id: friend.id, limit: 400, text_bytes: 102400, before: oldest });
    }
    assert.equal(await u.page.evaluate(hasEarlier), false);

    // A new message while the user reads there: nothing leaves, and the view stays.
    const top = await u.page.evaluate(`${list}.scrollTop`);
    talk.arrive();
    await u.page.evaluate(`syncNow()`);
    await u.until(`${count} === 1301`);
    assert.equal(await u.page.evaluate(`${list}.scrollTop`), top);

    // Back at the newest: the newest 1,000 stay, the first of them under its day, and the list
    // stays at its end.
    await u.page.evaluate(toEnd);
    await u.until(`${count} === 1000`);
    assert.deepEqual(await u.page.evaluate(bubbles), talk.texts(-1000));
    assert.equal(await u.page.evaluate(hasEarlier), true);
    assert.deepEqual(await u.page.evaluate(`[...document.querySelectorAll('#messages > li')].slice(0, 2).map((li) => li.className)`), ['day', 'day']);
    await atEnd(u);

    // One leaves as one comes, and only the new one is asked for.
    talk.arrive();
    const asked = u.callsOf('messages').length;
    await u.page.evaluate(`syncNow()`);
    await u.until(`${bubbles}.at(-1) === ${JSON.stringify(talk.history.at(-1).text)}`);
    assert.deepEqual(u.callsOf('messages').slice(asked).map((c) => c.args), [{ id: friend.id, limit: 2 }]);
    assert.deepEqual(await u.page.evaluate(bubbles), talk.texts(-1000));
    await atEnd(u);

    // "Show earlier messages" draws the ones that left again, all of them in order.
    await u.page.evaluate(readBack);
    await u.until(`${count} === 1302`);
    assert.deepEqual(u.callsOf('messages').at(-1).args, { id: friend.id, limit: 400, text_bytes: 102400, before: talk.history[302].id });
    assert.deepEqual(await u.page.evaluate(bubbles), talk.texts(0));

    // A send goes to the newest message, with the newest 1,000.
    await u.page.fill('#compose', 'mine');
    await u.page.press('#compose', 'Enter');
    await u.until(`${bubbles}.at(-1) === 'mine' && ${count} === 1000`);
    assert.deepEqual(u.callsOf('messages').at(-1).args, { id: friend.id, limit: 1000, text_bytes: 256000 });
    assert.deepEqual(await u.page.evaluate(bubbles), talk.texts(-1000));
    await atEnd(u);
  });

  test('"Show earlier" pressed at the newest message keeps all it drew there, and so does a new message below', async () => {
    const talk = conversation(1300);
    const u = await open(talk.answers, { viewport: { width: 1000, height: 700 } });
    await u.until(`${count} === 200`);
    for (const drawn of [600, 1000, 1300]) {
      await u.page.evaluate(clickEarlier);
      await u.until(`${count} === ${drawn}`);
    }
    await atEnd(u);
    assert.equal(await u.page.evaluate(count), 1300);
    talk.arrive();
    await u.page.evaluate(`syncNow()`);
    await u.until(`${count} === 1301`);
    assert.deepEqual(await u.page.evaluate(bubbles), talk.texts(0));
    await atEnd(u);
  });

  // Each step holds one answer back while the page draws another; what is drawn is always the
  // newest messages of the history, each once and in order.
  test('read back to the oldest while messages come, answers in any order: each message once, in order', async () => {
    const talk = conversation(1450);
    const u = await open(talk.answers, { viewport: { width: 1000, height: 700 } });
    await u.until(`${count} === 200 && !syncing`);
    // The page's `messages` requests that have not been answered yet.
    await u.page.evaluate(`window.qmPending = 0;
      invoke = ((f) => (cmd, args) => {
        if (cmd !== 'messages') return f(cmd, args);
        qmPending++;
        return f(cmd, args).finally(() => qmPending--);
      })(invoke);`);
    const settled = () => u.until(`!syncing && qmPending === 0`);
    // None that the user has asked to see has left.
    const newest = async (step) => {
      await settled();
      const drawnTexts = await u.page.evaluate(bubbles);
      assert.deepEqual(drawnTexts, talk.texts(-drawnTexts.length), step);
      const asked = Math.min(await u.page.evaluate('shown'), talk.history.length);
      assert.ok(drawnTexts.length >= asked, `${step}: ${drawnTexts.length} drawn of ${asked}`);
    };
    const pass = () => {
      talk.arrive();
      return 'syncNow()';
    };
    const page = () => readBack;
    const whole = () => 'renderChat(false)';
    // The answer held back, what asks for it, and what the page draws meanwhile.
    const steps = [
      { name: 'a page after a new message', held: (a) => a.before, first: page, then: pass },
      { name: 'a new message after a page', held: (a) => a.limit === 2, first: pass, then: page },
      // Asked for before "Show earlier messages" was pressed.
      { name: 'an older whole drawing after a page', held: (a) => !a.before && a.limit > 2, first: whole, then: page },
      // Asked for after it, and holding the page, it comes first.
      { name: 'a page after a newer whole drawing', held: (a) => a.before, first: page, then: whole },
    ];
    for (const step of steps) {
      const gate = talk.hold(step.held);
      await u.page.evaluate(`${step.first()}; undefined`);
      await gate.asked;
      await u.page.evaluate(step.then());
      // What the page asks for meanwhile is drawn before the held answer comes.
      await u.until(`qmPending === 1`);
      gate.open();
      await newest(step.name);
    }
    // On to the oldest: all of them, 400 a page.
    for (let pages = 0; pages < 3 && (await u.page.evaluate(hasEarlier)); pages++) {
      await u.page.evaluate(readBack);
      await settled();
    }
    await newest('the oldest');
    assert.equal(await u.page.evaluate(count), talk.history.length);
  });
});

describe('what is read', () => {
  test('a new message is marked read once it is drawn, though earlier ones were drawn meanwhile', async () => {
    const history = Array.from({ length: 600 }, (_, i) => message(i));
    let unread = 0;
    let events = [];
    const held = deferred();
    const u = await open({
      contacts: () => [contact(1, { unread, last_text: history.at(-1).text, last_ts: history.at(-1).ts })],
      // The pass's new message waits.
      messages: async (a) => {
        const answer = lastOf(history, a.limit, a.text_bytes, a.before);
        if (a.limit === 2) await held.promise;
        return answer;
      },
      sync: () => events.splice(0),
      mark_read: () => {
        unread = 0;
        return null;
      },
    });
    await u.until(`${bubbles}.length === 200 && !syncing`);
    // The newest drawn message whenever the page marks the conversation read.
    await u.page.evaluate(`document.hasFocus = () => true;
      window.qmMarked = [];
      invoke = ((f) => (cmd, args) => {
        if (cmd === 'mark_read') qmMarked.push(${bubbles}.at(-1));
        return f(cmd, args);
      })(invoke);`);
    history.push(message(600));
    unread = 1;
    events = [{ Message: { contact: contact(1).id, message_id: history.at(-1).id } }];
    await u.page.evaluate(`syncNow(); undefined`);
    await u.until(`chatScrolls.size === 1`);
    // The contact's entry says there is a new message; the user draws earlier ones, and comes
    // back to the window.
    await u.page.evaluate(clickEarlier);
    await u.until(`${bubbles}.length === 600`);
    await u.page.evaluate(`window.dispatchEvent(new Event('focus'))`);
    held.resolve();
    await u.until(`${bubbles}.at(-1) === 'message 600' && qmMarked.length > 0 && !syncing`);
    assert.deepEqual(await u.page.evaluate(`qmMarked`), ['message 600']);
  });
});
