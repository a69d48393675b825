// Opening a conversation of 5,000 messages in Chromium: the first page of 200, then "Show earlier
// messages" twice (600, then 1,000 drawn), as a user clicks them.
//   xvfb-run -a node bench/page_conversation.mjs [BUILD_DIR]
// Goal: <= 50 ms per page of 200 from the click to the laid-out list. The page is the embedded
// page as the harness serves it; `messages` is answered by a scripted stand-in from memory, so
// the time is the page's: the bridge round trip through the browser ("total") and the drawing
// from the answer's arrival to the laid-out list ("draw").
import path from 'node:path';

process.env.QM_BUILD_DIR ||= path.resolve(process.argv[2] || 'build');
const { launchChromium } = await import('../tests/ui/lib/browser.mjs');
const { T0, contact, lastOf, openStandIn, standInServer } = await import('../tests/ui/lib/standin.mjs');

const RUNS = 15;
const words = 'the quick brown fox jumps over a lazy dog while rain falls softly on old roofs'.split(' ');
// Texts of 1 to 40 words, about 30 messages a day, every fourth one sent by this side.
const history = Array.from({ length: 5000 }, (_, i) => ({
  id: i.toString(16).padStart(32, '0'),
  from_me: i % 4 === 0,
  text: Array.from({ length: 1 + ((i * 7919) % 40) }, (_, j) => words[(i + j) % words.length]).join(' '),
  ts: T0 - (5000 - i) * 2880000,
  file: null,
}));
const long = contact(1, { last_text: history.at(-1).text, last_ts: history.at(-1).ts });
const other = contact(2);

const [browser, server] = await Promise.all([launchChromium(), standInServer()]);
try {
  const user = await openStandIn(browser, server, {
    answers: {
      contacts: () => [long, other],
      messages: (a) => (a.id === long.id ? lastOf(history, a.limit) : []),
    },
  });
  await user.until(`typeof syncTimer === 'number' && panel === 'chat'`);
  // Each step: a click, then the time until the list has been replaced and laid out.
  const times = await user.page.evaluate(`(async () => {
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
    const step = async (click) => {
      const done = drawn();
      const start = performance.now();
      click();
      const end = await done;
      return { total: end - start, draw: end - answered, items: list.querySelectorAll('.bubble').length };
    };
    const earlier = () => [...list.querySelectorAll('button')].find((b) => b.textContent === 'Show earlier messages').click();
    const out = [];
    for (let i = 0; i < ${RUNS + 2}; i++) {
      await step(() => row('Contact 2').click());
      const first = await step(() => row('Contact 1').click());
      const second = await step(earlier);
      const third = await step(earlier);
      if (i >= 2) out.push([first, second, third]); // the first runs warm the engine up
    }
    return out;
  })()`);
  const median = (xs) => xs.slice().sort((a, b) => a - b)[xs.length >> 1];
  console.log(`conversation of 5000 messages, median of ${RUNS} openings (Chromium ${browser.version()})`);
  for (let s = 0; s < 3; s++) {
    const items = times[0][s].items;
    const total = median(times.map((r) => r[s].total));
    const draw = median(times.map((r) => r[s].draw));
    const pages = items / 200;
    console.log(
      `  ${String(items).padStart(4)} drawn: total ${total.toFixed(1)} ms (${(total / pages).toFixed(1)} ms per 200), ` +
        `draw ${draw.toFixed(1)} ms (${(draw / pages).toFixed(1)} ms per 200)`,
    );
  }
  const { problems } = user;
  await user.close();
  if (problems.length) throw new Error(problems.join('\n'));
} finally {
  await browser.close();
  await server.stop();
}
