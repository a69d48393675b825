// Reading back in a long conversation, in the real window (WebKitGTK) on an X display of this file's
// own and in Chromium: new messages that arrive while the user reads older ones leave the text under
// their eyes where it stands, however many are drawn, and at the newest message the list stays at
// its end. The page answers its own commands here (a history of 1,300 messages of many heights, as
// the command layer answers `messages`): the case is the engines' layout and scrolling, which a
// history that long through the real mailbox would only make slow.
import assert from 'node:assert/strict';
import { launchChromium } from './lib/browser.mjs';
import { closeAll } from './lib/process.mjs';
import { ME, openStandIn, standInServer } from './lib/standin.mjs';
import { after, before, describe, test } from './lib/test.mjs';
import { openWindow, ownDisplay, waitIn } from './lib/window.mjs';

await ownDisplay();

// Runs in the page: a contact whose history of `n` messages the page's commands answer in the page,
// and `qmReading.arrive()`, a message stored and the pass that brings it; `me`, the own profile.
function conversation(n, me) {
  const T0 = Date.UTC(2025, 0, 6, 12, 0, 0);
  // One to five lines of text.
  const message = (i) => ({
    id: i.toString(16).padStart(32, '0'),
    from_me: i % 3 === 0,
    text: `message ${i}${' and then some more'.repeat((i * 7) % 23)}`,
    ts: T0 + i * 60000,
    file: null,
  });
  const history = Array.from({ length: n }, (_, i) => message(i));
  const friend = () => ({
    id: '01'.repeat(32),
    name: 'Ann',
    short_id: '0101 0101 0101 0101',
    status: 'Accepted',
    verified: false,
    pq_confirmed: true,
    unread: 0,
    last_text: history.at(-1).text.slice(0, 80),
    last_ts: history.at(-1).ts,
  });
  let events = [];
  const answers = {
    status: () => ({ state: 'ready', error: null }),
    me: () => me,
    contacts: () => [friend()],
    // As the command layer answers: the last `limit` of those before `before`, within `text_bytes`.
    messages: ({ limit, text_bytes: bound, before }) => {
      const end = before == null ? history.length : Math.max(0, history.findIndex((m) => m.id === before));
      let first = limit == null || limit >= end ? 0 : end - limit;
      let held = 0;
      let i = end;
      while (bound != null && i > first && held < bound) held += new TextEncoder().encode(history[--i].text).length;
      if (bound != null) first = i;
      return history.slice(first, end);
    },
    sync: () => events.splice(0),
    wake: () => [],
    mark_read: () => null,
  };
  invoke = async (cmd, args) => {
    if (!answers[cmd]) throw `Command ${cmd} not found`;
    return JSON.parse(JSON.stringify(answers[cmd](args ?? {})));
  };
  // Only the passes of the steps, so that none comes between a step and its check.
  clearTimeout(syncTimer);
  scheduleSync = () => {};
  window.qmReading = {
    arrive() {
      history.push(message(history.length));
      events = [{ Message: { contact: friend().id, message_id: history.at(-1).id } }];
      return syncNow();
    },
    newest: () => history.at(-1).text,
  };
  return start();
}

const list = `document.querySelector('#messages')`;
const count = `document.querySelectorAll('#messages .bubble').length`;
const frames = `await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`;
// The bubble at the top of the view: its text, and how far below the list's top edge it begins.
const topBubble = `const edge = ${list}.getBoundingClientRect().top;
  const b = [...document.querySelectorAll('#messages .bubble')].find((e) => e.getBoundingClientRect().bottom > edge);
  return [b.textContent, b.getBoundingClientRect().top - edge];`;
const belowView = `return ${list}.scrollHeight - ${list}.scrollTop - ${list}.clientHeight;`;
const clickEarlier = `${list}.scrollTop = 0;
  [...document.querySelectorAll('#messages button')].find((b) => b.textContent === 'Show earlier messages').click();`;

// The same steps in either engine; `run` runs a script's body in the page and answers its value.
async function readBack(run, until, drawn) {
  await run(`openPanel('empty'); await openChat('01'.repeat(32));`);
  await until(`return ${count} === 200;`);
  for (let n = 600; n <= drawn; n += 400) {
    await run(clickEarlier);
    await until(`return ${count} === ${n};`);
  }
  // 800 px above the end.
  await run(`${list}.scrollTop = ${list}.scrollHeight - ${list}.clientHeight - 800; ${frames}`);
  const [text, offset] = await run(topBubble);
  for (let i = 1; i <= 3; i++) {
    await run(`await qmReading.arrive(); ${frames}`);
    assert.equal(await run(`return [...document.querySelectorAll('#messages .bubble')].at(-1).textContent;`), await run(`return qmReading.newest();`));
    assert.equal(await run(`return ${count};`), drawn, 'one leaves as one comes');
    const [now, at] = await run(topBubble);
    assert.equal(now, text, `after ${i} new`);
    assert.ok(Math.abs(at - offset) <= 2, `after ${i} new: ${at} px below the top, was ${offset}`);
  }
  // At the newest, a new message is scrolled into view.
  await run(`${list}.scrollTop = ${list}.scrollHeight; ${frames}`);
  await run(`await qmReading.arrive(); ${frames}`);
  const gap = await run(belowView);
  assert.ok(gap < 1, `${gap} px below the view`);
}

const DRAWN = [200, 1000];

describe('reading back in the desktop window', () => {
  let w;
  before(async () => {
    w = await openWindow();
    await waitIn(w, `return !document.querySelector('#welcome').hidden;`);
    await w.run(`await (${conversation})(1300, ${JSON.stringify(ME)});`);
    await waitIn(w, `return panel === 'chat' && ${count} === 200;`);
  });
  after(() => closeAll(() => w?.close()));

  for (const drawn of DRAWN) {
    test(`three new messages with ${drawn} drawn leave the bubble at the top of the view where it stands`, () =>
      readBack(
        (script) => w.run(script, 120000),
        (script) => waitIn(w, script),
        drawn,
      ));
  }
});

describe('reading back in Chromium', () => {
  let browser;
  let server;
  let user;
  before(async () => {
    [browser, server] = await Promise.all([launchChromium(), standInServer()]);
    user = await openStandIn(browser, server, {
      answers: { status: () => ({ state: 'none', error: null }) },
      viewport: { width: 1000, height: 700 },
    });
    await user.until(`!document.querySelector('#welcome').hidden`);
    await user.page.evaluate(`(${conversation})(1300, ${JSON.stringify(ME)})`);
    await user.until(`panel === 'chat' && ${count} === 200`);
  });
  after(async () => {
    const problems = user?.problems ?? [];
    await closeAll(() => user?.close(), () => browser?.close(), () => server?.stop());
    assert.deepEqual(problems, [], 'the page reported problems');
  });

  const run = (script) => user.page.evaluate(`(async () => { ${script} })()`);
  for (const drawn of DRAWN) {
    test(`three new messages with ${drawn} drawn leave the bubble at the top of the view where it stands`, () =>
      readBack(run, (script) => user.until(`(() => { ${script} })()`), drawn));
  }
});
