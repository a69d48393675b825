// The page in Debian's Chromium, served by the page harness: the same embedded files and policy
// header as the window, the same bridge script, and the bridge's http://ipc.localhost origin
// routed to the harness, which answers with the real dispatcher. One harness is one test user.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { build, closeAll, root, startAsUser, userDirs } from './process.mjs';

const bridgeScript = readFileSync(path.join(root, 'shell/bridge.js'), 'utf8');

// `mailbox`: the test mailbox, whose certificate the browser then accepts (for wake sockets).
// `media`: a fake camera and microphone, granted without asking, and peer connections that may
// use the loopback interface (calls between two pages on this machine). The camera gives 10
// frames a second, not 20: every frame is encoded, sealed, opened, decoded and drawn in software,
// and on two busy cores twice that starves the pages' own work.
export function launchChromium({ mailbox, media = false, args = [] } = {}) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      ...(mailbox ? [`--ignore-certificate-errors-spki-list=${mailbox.spki}`] : []),
      ...(media
        ? [
            '--use-fake-device-for-media-stream=fps=10',
            '--use-fake-ui-for-media-stream',
            '--allow-loopback-in-peer-connection',
          ]
        : []),
      ...args,
    ],
  });
}

// Polls a page expression until `holds` accepts its value; bounded, in real time (the page's
// clock may be a fake one). The bound only catches a page that never gets there: on two busy
// cores a page's start alone can take over ten seconds.
export async function until(page, expression, holds = Boolean, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await page.evaluate(expression);
    if (holds(value)) return value;
    if (Date.now() > end) assert.fail(`${expression}: still ${JSON.stringify(value)} after ${ms} ms`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// A page harness for a new user (trusting `mailbox`'s CA): its folders, process and address.
export async function startHarness({ mailbox, name = 'user' } = {}) {
  const dirs = userDirs(name);
  const exe = path.join(build, 'tests/quenmarrow_page_harness');
  const proc = startAsUser(dirs, [exe, dirs.data, ...(mailbox ? [mailbox.ca] : [])]);
  const { url } = await proc.waitFor((l) => l.url);
  return { dirs, proc, url };
}

// A browser context as the page tests use it: en-US in UTC, the bridge script, the clipboard,
// and a watch on the page: every policy violation, dialog and uncaught error is kept in
// `problems`, which a test asserts to be empty. `clock`: a fake clock installed at that time,
// before the page loads, and paused there.
export async function newContext(browser, { clock } = {}) {
  const context = await browser.newContext({ locale: 'en-US', timezoneId: 'UTC' });
  const problems = [];
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  await context.exposeBinding('qmTestProblem', (_source, text) => problems.push(text));
  await context.addInitScript({
    content: `document.addEventListener('securitypolicyviolation', (e) =>
      window.qmTestProblem('policy violation: ' + e.violatedDirective + ' ' + e.blockedURI), true);`,
  });
  await context.addInitScript({ content: bridgeScript });
  context.on('page', (page) => {
    page.on('dialog', (d) => {
      problems.push(`dialog: ${d.message()}`);
      d.dismiss().catch(() => {});
    });
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  });
  if (clock !== undefined) {
    await context.clock.install({ time: clock });
    await context.clock.pauseAt(clock);
  }
  return { context, problems };
}

// Fills the create form on `u`'s welcome screen with `name` and the mailbox, sends it, and waits
// for the recovery key screen (network steps with proofs of work: generous waits).
export async function createUntilRecovery(u, name, mailbox, ms = 60000) {
  await u.until(`!document.querySelector('#welcome').hidden`, undefined, ms);
  await u.page.fill('#create-name', name);
  await u.page.click('#create-form summary');
  await u.page.fill('#create-mailbox', mailbox.url);
  await u.page.click('#create-form button[type="submit"]');
  await u.until(`!document.querySelector('#recovery').hidden`, undefined, ms);
}

// Starts a harness for a new user and opens its page in `browser`. `prepare`: called with the
// context and the harness address before the page opens (init scripts, routes).
export async function openUser(browser, { mailbox, name = 'user', clock, prepare } = {}) {
  const { dirs, proc, url } = await startHarness({ mailbox, name });
  const { context, problems } = await newContext(browser, { clock });
  let closing = false;
  await context.route('http://ipc.localhost/**', async (route) => {
    const call = new URL(route.request().url());
    try {
      const response = await route.fetch({ url: `${url}/ipc${call.pathname}${call.search}` });
      await route.fulfill({ response });
    } catch (e) {
      // A call still out when its user is closed has nobody left to answer.
      if (!closing) throw e;
    }
  });
  if (prepare) await prepare(context, url);
  const page = await context.newPage();
  await page.goto(`${url}/`);
  return {
    kind: 'browser',
    url,
    dirs,
    page,
    proc,
    context,
    problems,
    // The body of an async function, run in the page.
    run: (script) => page.evaluate(`(async () => { ${script} })()`),
    until: (expression, holds, ms) => until(page, expression, holds, ms),
    close() {
      closing = true;
      return closeAll(() => context.close(), () => proc.stop());
    },
  };
}

// A user in Chromium makes an account on `mailbox` from the welcome screen, notes the recovery key
// and waits until the invite link is published.
export async function createAccount(u, name, mailbox, ms = 60000) {
  await createUntilRecovery(u, name, mailbox, ms);
  await u.page.check('#recovery-ok');
  await u.page.click('#recovery-done');
  await u.until(`me !== null && hasLink(me)`, undefined, ms);
}
