// How much of a conversation the page draws and where the list stands, against a scripted
// stand-in of the native side: long texts are asked for and drawn a bounded page at a time, a
// list at its end keeps at most 1,000 messages drawn, and it stays at its end when the composer
// grows under it.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { contact, lastOf, message, standInSession, texts } from './lib/standin.mjs';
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
      messages: (a) => lastOf(history, a.limit, a.text_bytes),
      sync: () => events.splice(0),
    });
    // 256 bytes per message asked for: 51200 of 200. The newest two are answered (32000 held
    // is under the bound, 64000 reaches it), and the one that reached it waits.
    await u.until(`${hasEarlier} && document.querySelectorAll('#messages .bubble').length === 1`);
    assert.deepEqual(u.callsOf('messages').at(-1).args, { id: friend.id, limit: 200, text_bytes: 51200 });
    assert.deepEqual(drawnOf(history, await u.page.evaluate(bubbles)), [5]);

    // 600 and 153600: five are answered (128000 held before the fifth), four drawn.
    await u.page.evaluate(clickEarlier);
    await u.until(`document.querySelectorAll('#messages .bubble').length === 4`);
    assert.deepEqual(u.callsOf('messages').at(-1).args, { id: friend.id, limit: 600, text_bytes: 153600 });
    assert.deepEqual(drawnOf(history, await u.page.evaluate(bubbles)), [2, 3, 4, 5]);
    assert.equal(await u.page.evaluate(hasEarlier), true);

    // 1000 and 256000: all 160000 bytes fit; nothing is left before them.
    await u.page.evaluate(clickEarlier);
    await u.until(`document.querySelectorAll('#messages .bubble').length === 5`);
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
        standIn.push([lastOf(history, a.limit, a.text_bytes).length, c.answered]);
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
  const answers = { contacts: () => [friend], messages: (a) => lastOf(history, a.limit, a.text_bytes) };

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

  // A history of `n` messages; `arrive` stores one more and has the next pass report it.
  function conversation(n) {
    const history = Array.from({ length: n }, (_, i) => message(i));
    let events = [];
    return {
      history,
      texts: (from) => history.slice(from).map((m) => m.text),
      answers: {
        contacts: () => [friend],
        messages: (a) => lastOf(history, a.limit, a.text_bytes),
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
    };
  }

  test('past 1,000, the oldest leave when the user comes back to the newest, and "Show earlier" draws them again', async () => {
    const talk = conversation(1300);
    const u = await open(talk.answers, { viewport: { width: 1000, height: 700 } });
    await u.until(`${count} === 200`);
    for (const [limit, drawn] of [[600, 600], [1000, 1000], [1400, 1300]]) {
      await u.page.evaluate(readBack);
      await u.until(`${count} === ${drawn}`);
      assert.equal(u.callsOf('messages').at(-1).args.limit, limit);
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
    assert.equal(u.callsOf('messages').at(-1).args.limit, 1400);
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
});
