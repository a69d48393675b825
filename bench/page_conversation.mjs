// Drawing a conversation in the real window (WebKitGTK under Xvfb) and in Chromium, side by side:
//   xvfb-run -a taskset -c N node bench/page_conversation.mjs [BUILD_DIR]
// 1. A conversation of 5,000 ordinary messages: its first page of 200, then "Show earlier
//    messages" twice (600, then 1,000 drawn), as a user clicks them; then, with all 5,000 drawn,
//    a synchronisation that brings one new message (the oldest one leaves, as a full history
//    does). Goals, on one core, in both engines: <= 50 ms for the first page and for each "Show
//    earlier messages" (400 more) from the answer to the laid-out list, and one new message at
//    5,000 drawn within one frame (16 ms).
// 2. 200 texts of 32,000 bytes (the most a received text may hold) of each hostile kind: start
//    (from `status` on; it opens the conversation at the top), opening the conversation, and a
//    synchronisation that brings one more. Goal: each < 1 s in the window, from the action to
//    the first frame after it has ended.
// The page is the embedded page. Its commands are answered from memory by a stand-in in the
// page. In the window every answer crosses the real bridge (the ipc: scheme and the dispatcher's
// test command `test_echo`), so that its times include carrying and decoding the answers; in
// Chromium, which has no bridge of its own, an answer is a decoded copy of its JSON text.
// "total" runs from the action, "draw" from the arrival of the `messages` answer, both to the
// laid-out list.
import path from 'node:path';

process.env.QM_BUILD_DIR ||= path.resolve(process.argv[2] || 'build');
const { launchChromium } = await import('../tests/ui/lib/browser.mjs');
const { openStandIn, standInServer } = await import('../tests/ui/lib/standin.mjs');
const { openWindow, waitIn } = await import('../tests/ui/lib/window.mjs');

const RUNS = 15;
const HOSTILE_RUNS = 5;
const FULL = 5000;
const KINDS = ['ASCII with spaces', 'ASCII without spaces', 'four-byte characters', 'combining marks', 'right-to-left'];

// Runs in the page: the histories, the stand-in of the commands and the timed steps. `bridge`:
// whether answers cross the bridge.
function benchPage(bridge) {
  const T0 = Date.UTC(2025, 0, 6, 12, 0, 0);
  const BYTES = 32000;
  const words = 'the quick brown fox jumps over a lazy dog while rain falls softly on old roofs'.split(' ');
  const letters = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789';
  const joined = (n, part) => Array.from({ length: n }, (_, k) => part(k)).join('');
  // Message i of each kind of text.
  const texts = {
    // 1 to 40 words.
    ordinary: (i) => Array.from({ length: 1 + ((i * 7919) % 40) }, (_, j) => words[(i + j) % words.length]).join(' '),
    'ASCII with spaces': (i) =>
      Array.from({ length: BYTES / 4 }, (_, k) => words[(i + k) % words.length]).join(' ').slice(0, BYTES),
    'ASCII without spaces': (i) => joined(BYTES, (k) => letters[(i + k * 7) % letters.length]),
    'four-byte characters': (i) => joined(BYTES / 4, (k) => String.fromCodePoint(0x1f600 + ((i + k) % 80))),
    // A letter under four marks, 9 bytes each, with no space.
    'combining marks': (i) =>
      joined(Math.floor(BYTES / 9), (k) =>
        String.fromCharCode(0x61 + ((i + k) % 26), ...[0, 1, 2, 3].map((m) => 0x300 + ((i + k + 13 * m) % 0x70))),
      ),
    // Arabic letters, 2 bytes each, with no space.
    'right-to-left': (i) => joined(BYTES / 2, (k) => String.fromCharCode(0x627 + ((i + k) % 20))),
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
  let history = [];
  let made = 0;
  let events = [];
  let open = null;
  const other = contact(99, null);
  const message = (i) => {
    const m = { id: (made++).toString(16).padStart(32, '0'), from_me: i % 4 === 0, text: texts[kind](i), ts: T0 + i * 60000, file: null };
    return { m, bytes: utf8.encode(m.text).length };
  };
  // As `messages` answers: the last `limit`, the newest of them while their texts are under
  // `text_bytes`.
  const answerMessages = ({ id, limit, text_bytes: bound }) => {
    if (id !== open.id) return [];
    let first = limit == null || limit >= history.length ? 0 : history.length - limit;
    if (bound != null) {
      let held = 0;
      let i = history.length;
      while (i > first && held < bound) held += history[--i].bytes;
      first = i;
    }
    return history.slice(first).map((h) => h.m);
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
    messages: answerMessages,
    sync: () => events.splice(0),
    wake: () => [],
    mark_read: () => null,
  };
  const carry = bridge
    ? (value) => window.qmShell.core.invoke('test_echo', value)
    : async (value) => JSON.parse(JSON.stringify(value));
  let answered = 0;
  invoke = async (cmd, args) => {
    if (!answers[cmd]) throw `Command ${cmd} not found`;
    const value = await carry(answers[cmd](args) ?? null);
    if (cmd === 'messages') answered = performance.now();
    return value;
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
    sync: () => syncNow(),
  };
  window.qmBench = {
    // A conversation of `n` messages of a kind, at the top of the list, and no panel open.
    use(k, n, number) {
      kind = k;
      history = Array.from({ length: n }, (_, i) => message(i));
      open = contact(number, history.at(-1).m);
      openPanel('empty');
    },
    // One more message, and the event of a synchronisation that brings it.
    arrive(leaves) {
      history.push(message(history.length));
      if (leaves) history.shift();
      events = [{ Message: { contact: open.id, message_id: history.at(-1).m.id } }];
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
  const out = { pages: [], news: [], hostile: {} };
  await run(`qmBench.use('ordinary', ${FULL}, 1);`);
  await step('start');
  for (let i = 0; i < RUNS + 2; i++) {
    await step('other');
    const r = [await step('open'), await step('earlier'), await step('earlier')];
    if (r.map((x) => x.items).join() !== '200,600,1000') throw new Error('the pages are not 200, 600 and 1000');
    if (i >= 2) out.pages.push(r); // the first runs warm the engine up
  }
  while ((await step('earlier')).items < FULL);
  for (let i = 0; i < RUNS + 2; i++) {
    await run(`qmBench.arrive(true);`);
    const r = await step('sync');
    if (i >= 2) out.news.push(r);
  }
  for (const [k, kind] of KINDS.entries()) {
    const runs = [];
    for (let i = 0; i < HOSTILE_RUNS; i++) {
      await run(`qmBench.use(${JSON.stringify(kind)}, 200, ${10 + k * HOSTILE_RUNS + i});`);
      const start = await step('start');
      await step('other');
      const open = await step('open');
      await run(`qmBench.arrive(false);`);
      runs.push({ start, open, sync: await step('sync') });
    }
    out.hostile[kind] = runs;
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
const row = (label, pick) => console.log(`  ${label.padEnd(42)}${engines.map((e) => pick(results[e]).padEnd(36)).join('')}`);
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
row(`one new message at ${FULL} drawn`, (r) => pair(r.news, 'total', 'draw'));
console.log(`200 texts of 32000 bytes, ${HOSTILE_RUNS} runs: to the laid-out list / to the frame after the action`);
for (const kind of KINDS) {
  for (const [s, label] of Object.entries({ start: 'start', open: 'opening', sync: 'one new message' })) {
    row(`${kind}: ${label}`, (r) => {
      const runs = r.hostile[kind].map((h) => h[s]);
      return `${pair(runs, 'total', 'frame')} (${runs[0].items} drawn)`;
    });
  }
}
