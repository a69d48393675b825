// Opening a conversation of 5,000 messages in Chromium: the first page of 200, then "Show earlier
// messages" twice (600, then 1,000 drawn), as a user clicks them; then, with all 5,000 drawn, a
// synchronisation that brings one new message (the oldest one leaves, as a full history does).
//   xvfb-run -a taskset -c N node bench/page_conversation.mjs [BUILD_DIR]
// Goals, on one core: <= 50 ms per page of 200 from the click to the laid-out list, and one new
// message at 5,000 drawn within one frame (16 ms) from the answer to the laid-out list. The page
// is the embedded page as the harness serves it; `messages` is answered by a scripted stand-in
// from memory, so the time is the page's: the bridge round trip through the browser ("total")
// and the drawing from the answer's arrival to the laid-out list ("draw").
import path from 'node:path';

process.env.QM_BUILD_DIR ||= path.resolve(process.argv[2] || 'build');
const { launchChromium } = await import('../tests/ui/lib/browser.mjs');
const { T0, contact, lastOf, openStandIn, standInServer } = await import('../tests/ui/lib/standin.mjs');

const RUNS = 15;
const FULL = 5000;
const words = 'the quick brown fox jumps over a lazy dog while rain falls softly on old roofs'.split(' ');
// Texts of 1 to 40 words, about 30 messages a day, every fourth one sent by this side.
const messageAt = (i) => ({
  id: i.toString(16).padStart(32, '0'),
  from_me: i % 4 === 0,
  text: Array.from({ length: 1 + ((i * 7919) % 40) }, (_, j) => words[(i + j) % words.length]).join(' '),
  ts: T0 - (FULL - i) * 2880000,
  file: null,
});
const history = Array.from({ length: FULL }, (_, i) => messageAt(i));
const long = contact(1, { last_text: history.at(-1).text, last_ts: history.at(-1).ts });
const other = contact(2);
let events = [];

const [browser, server] = await Promise.all([launchChromium(), standInServer()]);
try {
  const user = await openStandIn(browser, server, {
    answers: {
      contacts: () => [long, other],
      messages: (a) => (a.id === long.id ? lastOf(history, a.limit) : []),
      sync: () => events.splice(0),
    },
  });
  await user.until(`typeof syncTimer === 'number' && panel === 'chat' && !syncing`);
  // Each step: an action, then the time until the list has changed and been laid out.
  await user.page.evaluate(`(() => {
    // Only the synchronisations of the steps below, so that none takes their new message first.
    clearTimeout(syncTimer);
    scheduleSync = () => {};
    const list = document.querySelector('#messages');
    let answered = 0;
    invoke = ((f) => async (cmd, args) => {
      const r = await f(cmd, args);
      if (cmd === 'messages') answered = performance.now();
      return r;
    })(invoke);
    const drawn = () => new Promise((resolve) => {
      const o = new MutationObserver(() => {
        o.disconnect();
        void list.scrollHeight; // the layout
        resolve(performance.now());
      });
      o.observe(list, { childList: true });
    });
    const row = (id) => [...document.querySelectorAll('#contact-list .contact')]
      .find((r) => r.querySelector('.name').textContent === id);
    const actions = {
      other: () => row('Contact 2').click(),
      open: () => row('Contact 1').click(),
      earlier: () => [...list.querySelectorAll('button')].find((b) => b.textContent === 'Show earlier messages').click(),
      sync: () => syncNow(),
    };
    window.qmBench = async (name) => {
      const done = drawn();
      const start = performance.now();
      actions[name]();
      const end = await done;
      return { total: end - start, draw: end - answered, items: list.querySelectorAll('.bubble').length };
    };
  })()`);
  const step = (name) => user.page.evaluate(`qmBench(${JSON.stringify(name)})`);
  const pages = [];
  for (let i = 0; i < RUNS + 2; i++) {
    await step('other');
    const run = [await step('open'), await step('earlier'), await step('earlier')];
    if (i >= 2) pages.push(run); // the first runs warm the engine up
  }
  while ((await step('earlier')).items < FULL);
  const news = [];
  for (let i = 0; i < RUNS + 2; i++) {
    history.push(messageAt(FULL + i));
    history.shift();
    events = [{ Message: { contact: long.id, message_id: history.at(-1).id } }];
    await user.until(`!syncing`);
    const s = await step('sync');
    if (i >= 2) news.push(s);
  }

  const median = (xs) => xs.slice().sort((a, b) => a - b)[xs.length >> 1];
  console.log(`conversation of ${FULL} messages, median of ${RUNS} (Chromium ${browser.version()})`);
  for (let s = 0; s < 3; s++) {
    const items = pages[0][s].items;
    const total = median(pages.map((r) => r[s].total));
    const draw = median(pages.map((r) => r[s].draw));
    const per = items / 200;
    console.log(
      `  ${String(items).padStart(4)} drawn: total ${total.toFixed(1)} ms (${(total / per).toFixed(1)} ms per 200), ` +
        `draw ${draw.toFixed(1)} ms (${(draw / per).toFixed(1)} ms per 200)`,
    );
  }
  const added = pages[0][1].items - pages[0][0].items;
  const earlier = median(pages.map((r) => r[1].draw));
  console.log(`  "Show earlier" (${added} added to 200): draw ${earlier.toFixed(1)} ms (${((earlier * 200) / added).toFixed(1)} ms per 200)`);
  const one = news[0].items;
  console.log(
    `  one new message at ${one} drawn: total ${median(news.map((r) => r.total)).toFixed(1)} ms, ` +
      `draw ${median(news.map((r) => r.draw)).toFixed(1)} ms`,
  );
  const { problems } = user;
  await user.close();
  if (problems.length) throw new Error(problems.join('\n'));
} finally {
  await browser.close();
  await server.stop();
}
