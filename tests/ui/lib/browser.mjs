// The page in Debian's Chromium, served by the page harness: the same embedded files and policy
// header as the window, the same bridge script, and the bridge's http://ipc.localhost origin
// routed to the harness, which answers with the real dispatcher. One harness is one test user.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { build, root, startAsUser, userDirs } from './process.mjs';

const bridgeScript = readFileSync(path.join(root, 'app/shell_bridge.js'), 'utf8');

// `mailbox`: the test mailbox, whose certificate the browser then accepts (for wake sockets).
export function launchChromium({ mailbox, args = [] } = {}) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      ...(mailbox ? [`--ignore-certificate-errors-spki-list=${mailbox.spki}`] : []),
      ...args,
    ],
  });
}

// Polls a page expression until `holds` accepts its value; bounded, in real time (the page's
// clock may be a fake one).
export async function until(page, expression, holds = Boolean, ms = 10000) {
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

// Starts a harness for a new user and opens its page in `browser`.
export async function openUser(browser, { mailbox, name = 'user', clock } = {}) {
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
    async close() {
      closing = true;
      await context.close();
      await proc.stop();
    },
  };
}
