// Drawing a conversation in the real window (WebKitGTK under Xvfb) and in Chromium, side by side:
//   xvfb-run -a taskset -c N node bench/page_conversation.mjs [BUILD_DIR]
// 1. A conversation of 5,000 ordinary messages: its first page of 200, then "Show earlier
//    messages" twice (600, then 1,000 drawn), as a user clicks them. Then the user reads back to
//    all 5,000 ("Show earlier messages" at the top of the list) and scrolls down to the newest
//    again, where the oldest 4,000 leave (a list at its end keeps 1,000). Then synchronisations
//    that bring one new message each (the oldest drawn leaves, as a full history does): while
//    the user reads back with all 5,000 drawn, and at the newest after that. Goals, on one core,
//    in both engines: <= 50 ms for the first page and for each "Show earlier messages" (400 more)
//    from the answer to the laid-out list, and one new message at the newest after 5,000 were
//    drawn within 33 ms from the pass's start to the first frame after it has ended.
// 2. Conversations of the longest texts a contact can send, of each hostile kind, beside plain
//    text: 200 texts of 32,000 bytes each (the most a received text may hold), and eight of 8,000
//    bytes of combining marks. For each: start (from `status` on; it opens the conversation at
//    the top), opening the conversation, and a synchronisation that brings one more. Goal: each
//    < 1 s in the window, from the action to the first frame after it has ended.
// The page is the embedded page. Its commands are answered by a stand-in in the page. In the
// window every answer crosses the real bridge as the program's answers do: the histories are
// handed to the native side beforehand (`test_hold`, untimed), and `messages` asks it for the
// messages it answers (`test_slice`), so that the bridge carries a small request and the answer;
// other answers come back through `test_echo`. In Chromium, which has no bridge of its own, an
// answer is a decoded copy of its JSON text.
// "total" runs from the action, "draw" from the arrival of the `messages` answer, both to the
// laid-out list.
import path from 'node:path';

process.env.QM_BUILD_DIR ||= path.resolve(process.argv[2] || 'build');
const { launchChromium } = await import('../tests/ui/lib/browser.mjs');
const { openStandIn, standInServer } = await import('../tests/ui/lib/standin.mjs');
const { openWindow, waitIn } = await import('../tests/ui/lib/window.mjs');

const RUNS = 15;
const HOSTILE_RUNS = 5;
const BACK_RUNS = 5;
const FULL = 5000;
const AT_END = 1000; // what a list at its end keeps drawn
// [kind of text, texts in the conversation, bytes of each]
const CONVERSATIONS = [
  ['plain text', 200, 32000],
  ['ASCII without spaces', 200, 32000],
  ['four-byte characters', 200, 32000],
  ['combining marks', 200, 32000],
  ['a mark on every letter', 200, 32000],
  ['right-to-left', 200, 32000],
  ['one character with 15,999 marks', 200, 32000],
  ['combining marks', 8, 8000],
];

// Runs in the page: the histories, the stand-in of the commands and the timed steps. `bridge`:
// whether answers cross the bridge.
function benchPage(bridge) {
  const T0 = Date.UTC(2025, 0, 6, 12, 0, 0);
  const words = 'the quick brown fox jumps over a lazy dog while rain falls softly on old roofs'.split(' ');
  const letters = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789';
  const joined = (n, part) => Array.from({ length: n }, (_, k) => part(k)).join('');
  const mark = (k) => 0x300 + (k % 0x70);
  // Message i of each kind of text, of `bytes` bytes in UTF-8.
  const texts = {
    // 1 to 40 words.
    ordinary: (i) => Array.from({ length: 1 + ((i * 7919) % 40) }, (_, j) => words[(i + j) % words.length]).join(' '),
    'plain text': (i, bytes) =>
      Array.from({ length: bytes / 4 }, (_, k) => words[(i + k) % words.length]).join(' ').slice(0, bytes),
    'ASCII without spaces': (i, bytes) => joined(bytes, (k) => letters[(i + k * 7) % letters.length]),
    'four-byte characters': (i, bytes) => joined(bytes / 4, (k) => String.fromCodePoint(0x1f600 + ((i + k) % 80))),
    // A letter under four marks, 9 bytes each, with no space.
    'combining marks': (i, bytes) =>
      joined(Math.floor(bytes / 9), (k) => String.fromCharCode(0x61 + ((i + k) % 26), ...[0, 1, 2, 3].map((m) => mark(i + k + 13 * m)))),
    // A letter under one mark, 3 bytes each, with no space: the most work per byte.
    'a mark on every letter': (i, bytes) =>
      joined(Math.floor(bytes / 3), (k) => String.fromCharCode(0x61 + ((i + k) % 26), mark(i + 7 * k))),
    // Arabic letters, 2 bytes each, with no space.
    'right-to-left': (i, bytes) => joined(bytes / 2, (k) => String.fromCharCode(0x627 + ((i + k) % 20))),
    // One mark over and over: the engine's work on the character grows with the square of them.
    'one character with 15,999 marks': (i, bytes) => String.fromCharCode(0x61 + (i % 26)) + '\u0301'.repeat(Math.floor((bytes - 1) / 2)),
  };
  const utf8 = new TextEncoder();
  const contact = (n, last) => ({
    id: n.toString(16).padStart(2, '0').repeat(32),
    name: `Contact ${n}`,
    short_id: `${String(n).padStart(4, '0')} 0000 0000 0000`,
    status: 'Accepted',
    verified: false,
    pq_confirmed: true,
    unread: 0,
    last_text: last ? [...last.text].slice(0, 80).join('') : null,
    last_ts: last ? last.ts : 0,
  });
  let kind = null;
  let bytes = 0;
  let history = [];
  let made = 0;
  let events = [];
  let open = null;
  const other = contact(99, null);
  const message = (i) => {
    const m = { id: (made++).toString(16).padStart(32, '0'), from_me: i % 4 === 0, text: texts[kind](i, bytes), ts: T0 + i * 60000, file: null };
    return { m, bytes: utf8.encode(m.text).length };
  };
  // The native side keeps the history's views, as the program's account does.
  const hold = () => (bridge ? window.qmShell.core.invoke('test_hold', { value: history.map((h) => h.m) }) : null);
  const carry = bridge
    ? (value) => window.qmShell.core.invoke('test_echo', value)
    : async (value) => JSON.parse(JSON.stringify(value));
  // As `messages` answers: the last `limit` (of those before the message `before`), the newest of
  // them while their texts are under `text_bytes`.
  const answerMessages = ({ id, limit, text_bytes: bound, before }) => {
    if (id !== open.id) return carry([]);
    const end = before == null ? history.length : Math.max(0, history.findIndex((h) => h.m.id === before));
    let first = limit == null || limit >= end ? 0 : end - limit;
    if (bound != null) {
      let held = 0;
      let i = end;
      while (i > first && held < bound) held += history[--i].bytes;
      first = i;
    }
    if (bridge) return window.qmShell.core.invoke('test_slice', { from: first, to: end });
    return carry(history.slice(first, end).map((h) => h.m));
  };
  const answers = {
    status: () => ({ state: 'ready', error: null }),
    me: () => ({
      name: 'Dana',
      short_id: 'abcd ef01 2345 6789',
      fingerprint: 'ab'.repeat(32),
      invite: 'https://quenmarrow.app/s#qm2-aaaaa-bbbbb-ccccc-ddddd-eeeee',
      invite_qr: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 8 8"></svg>',
      invite_error: null,
      mailbox: 'https://mailbox.quenmarrow.app',
    }),
    contacts: () => [open, other],
    sync: () => events.splice(0),
    wake: () => [],
    mark_read: () => null,
  };
  let answered = 0;
  invoke = async (cmd, args) => {
    if (cmd === 'messages') {
      const value = await answerMessages(args);
      answered = performance.now();
      return value;
    }
    if (!answers[cmd]) throw `Command ${cmd} not found`;
    return carry(answers[cmd](args) ?? null);
  };
  // Only the synchronisations of the steps, so that none takes their new message first.
  clearTimeout(syncTimer);
  scheduleSync = () => {};

  const list = document.querySelector('#messages');
  const laidOut = () =>
    new Promise((resolve) => {
      const o = new MutationObserver(() => {
        o.disconnect();
        void list.scrollHeight;
        resolve(performance.now());
      });
      o.observe(list, { childList: true });
    });
  const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  const earlierButton = () =>
    [...list.querySelectorAll('button')].find((b) => b.textContent === 'Show earlier messages');
  const actions = {
    start: () => start(),
    other: () => openChat(other.id),
    open: () => openChat(open.id),
    earlier: () => earlierButton().click(),
    // As a user who has scrolled up to the button.
    back: () => {
      list.scrollTop = 0;
      earlierButton().click();
    },
    // Scrolled down to the newest message: the drawing follows the scroll.
    end: () => {
      list.scrollTop = list.scrollHeight;
    },
    sync: () => syncNow(),
  };
  window.qmBench = {
    // A conversation of `n` messages of a kind (of `b` bytes each), at the top of the list, and no
    // panel open.
    async use(k, n, b, number) {
      kind = k;
      bytes = b;
      history = Array.from({ length: n }, (_, i) => message(i));
      open = contact(number, history.at(-1).m);
      openPanel('empty');
      await hold();
    },
    // One more message, and the event of a synchronisation that brings it.
    async arrive(leaves) {
      history.push(message(history.length));
      if (leaves) history.shift();
      open = contact(parseInt(open.id.slice(0, 2), 16), history.at(-1).m);
      events = [{ Message: { contact: open.id, message_id: history.at(-1).m.id } }];
      await hold();
    },
    async step(name) {
      const drawn = laidOut();
      const begin = performance.now();
      const done = actions[name]();
      const end = await drawn;
      await done;
      await nextFrame();
      const root = document.documentElement;
      return {
        total: end - begin,
        draw: end - answered,
        frame: performance.now() - begin,
        items: list.querySelectorAll('.bubble').length,
        earlier: earlierButton() !== undefined,
        wider: root.scrollWidth > root.clientWidth,
      };
    },
  };
}

const median = (xs) => xs.slice().sort((a, b) => a - b)[xs.length >> 1];

async function measure(run, bridge) {
  await run(`(${benchPage})(${bridge});`);
  const step = async (name) => {
    const r = await run(`return qmBench.step(${JSON.stringify(name)});`);
    if (r.wider) throw new Error(`${name} widened the page`);
    return r;
  };
  const out = { pages: [], back: [], reading: [], ends: [], news: [], hostile: [] };
  await run(`await qmBench.use('ordinary', ${FULL}, 0, 1);`);
  await step('start');
  for (let i = 0; i < RUNS + 2; i++) {
    await step('other');
    const r = [await step('open'), await step('earlier'), await step('earlier')];
    if (r.map((x) => x.items).join() !== '200,600,1000') throw new Error('the pages are not 200, 600 and 1000');
    if (i >= 2) out.pages.push(r); // the first runs warm the engine up
  }
  const drawn = (r, items, name) => {
    if (r.items !== items) throw new Error(`${name}: ${r.items} drawn, not ${items}`);
    return r;
  };
  const readBack = async () => {
    let r;
    while ((r = await step('back')).items < FULL);
    return r;
  };
  const arrivals = async (items, name) => {
    const runs = [];
    for (let i = 0; i < RUNS + 2; i++) {
      await run(`await qmBench.arrive(true);`);
      const r = drawn(await step('sync'), items, name);
      if (i >= 2) runs.push(r);
    }
    return runs;
  };
  for (let i = 0; i < BACK_RUNS + 1; i++) {
    const back = await readBack();
    const end = drawn(await step('end'), AT_END, 'back at the newest');
    if (i === 0) continue; // the first warms the engine up
    out.back.push(back);
    out.ends.push(end);
  }
  await readBack();
  out.reading = await arrivals(FULL, 'a new message while reading back');
  drawn(await step('end'), AT_END, 'back at the newest');
  out.news = await arrivals(AT_END, 'a new message at the newest');
  for (const [k, [kind, n, bytes]] of CONVERSATIONS.entries()) {
    const runs = [];
    for (let i = 0; i < HOSTILE_RUNS; i++) {
      await run(`await qmBench.use(${JSON.stringify(kind)}, ${n}, ${bytes}, ${10 + k * HOSTILE_RUNS + i});`);
      const start = await step('start');
      await step('other');
      const open = await step('open');
      await run(`await qmBench.arrive(false);`);
      runs.push({ start, open, sync: await step('sync') });
    }
    out.hostile.push(runs);
  }
  return out;
}

const results = {};
const window = await openWindow();
try {
  await waitIn(window, `return !document.querySelector('#welcome').hidden;`);
  results.window = await measure((script) => window.run(script, 120000), true);
} finally {
  await window.close();
}
const [browser, server] = await Promise.all([launchChromium(), standInServer()]);
try {
  const user = await openStandIn(browser, server, {
    answers: { status: () => ({ state: 'none', error: null }) },
    viewport: { width: 1000, height: 700 },
  });
  await user.until(`!document.querySelector('#welcome').hidden`);
  results.chromium = await measure((script) => user.page.evaluate(`(async () => { ${script} })()`), false);
  const { problems } = user;
  await user.close();
  if (problems.length) throw new Error(problems.join('\n'));
} finally {
  await browser.close();
  await server.stop();
}

const engines = ['window', 'chromium'];
const pair = (runs, a, b) => `${median(runs.map((r) => r[a])).toFixed(1)} / ${median(runs.map((r) => r[b])).toFixed(1)}`;
const row = (label, pick) => console.log(`  ${label.padEnd(64)}${engines.map((e) => pick(results[e]).padEnd(36)).join('')}`);
console.log(`Chromium ${browser.version()}; times in ms, medians`);
console.log(`conversation of ${FULL} ordinary messages, ${RUNS} runs: total / draw`);
row('', (r) => (r === results.window ? 'window' : 'chromium'));
const steps = ['first 200', '"Show earlier": 400 added to 200', '"Show earlier" again: 400 added to 600'];
for (const [s, label] of steps.entries()) {
  row(label, (r) => {
    const runs = r.pages.map((p) => p[s]);
    if (s === 0) return pair(runs, 'total', 'draw');
    const per = (key) => ((median(runs.map((x) => x[key])) * 200) / 400).toFixed(1);
    return `${pair(runs, 'total', 'draw')} (per 200: ${per('total')} / ${per('draw')})`;
  });
}
const framed = (runs) => `${pair(runs, 'total', 'draw')} (${median(runs.map((x) => x.frame)).toFixed(1)})`;
console.log(`reading back to all ${FULL} and coming back to the newest, ${BACK_RUNS} runs: total / draw, or total / frame`);
row(`"Show earlier" at the top: 400 added to ${FULL - 400}`, (r) => pair(r.back, 'total', 'draw'));
row(`back at the newest: ${FULL - AT_END} leave (total / frame)`, (r) => pair(r.ends, 'total', 'frame'));
console.log(`one new message, ${RUNS} runs: total / draw (to the frame after it)`);
row(`while reading back, ${FULL} drawn`, (r) => framed(r.reading));
row(`at the newest after reading back, ${AT_END} drawn`, (r) => framed(r.news));
console.log(`longest texts, ${HOSTILE_RUNS} runs: to the laid-out list / to the frame after the action`);
for (const [k, [kind, n, bytes]] of CONVERSATIONS.entries()) {
  for (const [s, label] of Object.entries({ start: 'start', open: 'opening', sync: 'one new message' })) {
    row(`${kind} (${n} x ${bytes}): ${label}`, (r) => {
      const runs = r.hostile[k].map((h) => h[s]);
      return `${pair(runs, 'total', 'frame')} (${runs[0].items} drawn)`;
    });
  }
}
