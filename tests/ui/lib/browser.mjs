// The page in Debian's Chromium, served by the page harness: the same embedded files and policy
// header as the window, the same bridge script, and the bridge's http://ipc.localhost origin
// routed to the harness, which answers with the real dispatcher. One harness is one test user.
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

// Starts a harness for a new user (trusting `mailbox`'s CA) and opens its page in `browser`.
export async function openUser(browser, { mailbox, name = 'user' } = {}) {
  const dirs = userDirs(name);
  const exe = path.join(build, 'tests/quenmarrow_page_harness');
  const proc = startAsUser(dirs, [exe, dirs.data, ...(mailbox ? [mailbox.ca] : [])]);
  const { url } = await proc.waitFor((l) => l.url);
  const context = await browser.newContext({ locale: 'en-US', timezoneId: 'UTC' });
  await context.addInitScript({ content: bridgeScript });
  await context.route('http://ipc.localhost/**', async (route) => {
    const call = new URL(route.request().url());
    const response = await route.fetch({ url: `${url}/ipc${call.pathname}${call.search}` });
    await route.fulfill({ response });
  });
  const page = await context.newPage();
  await page.goto(`${url}/`);
  return {
    kind: 'browser',
    url,
    dirs,
    page,
    proc,
    // The body of an async function, run in the page.
    run: (script) => page.evaluate(`(async () => { ${script} })()`),
    async close() {
      await context.close();
      await proc.stop();
    },
  };
}
