// Screenshots of the real window, for a person to look at: the welcome, recovery and main screens,
// a conversation with a picture, the invite panel with its QR code, the verification and settings
// panels, each in the dark and the light theme, and the narrow layout. Run by scripts/screenshots
// under a virtual X display, with the test mailbox on 127.0.0.1 and a second user in Chromium.
//   node tests/ui/screenshots.mjs OUT_DIR
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { createAccount, launchChromium, openUser } from './lib/browser.mjs';
import { startMailbox } from './lib/mailbox.mjs';
import { root } from './lib/process.mjs';
import { exec, openWindow, waitIn } from './lib/window.mjs';

const LONG = 60000;
const out = path.resolve(process.argv[2] ?? '');
if (!process.argv[2]) {
  console.error('usage: node tests/ui/screenshots.mjs OUT_DIR');
  process.exit(2);
}
mkdirSync(out, { recursive: true });

// The picture sent in the conversation: the banner drawn as a PNG.
const picture = execFileSync('rsvg-convert', ['-w', '720', path.join(root, 'ui/banner.svg')]);

let mailbox;
let browser;
let w;
let bob;

// Both themes of what the window shows now. Each waits for the scheme to apply, the fonts and
// the pictures to be ready and two frames to be drawn.
async function shoot(name) {
  for (const dark of [true, false]) {
    const scheme = dark ? 'dark' : 'light';
    w.setDark(dark);
    await waitIn(w, `
      if (getComputedStyle(document.documentElement).colorScheme !== '${scheme}') return false;
      await document.fonts.ready;
      await Promise.all([...document.images].filter((i) => i.getClientRects().length > 0).map((i) => i.decode().catch(() => null)));
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return true;`);
    const file = path.join(out, `${name}-${scheme}.png`);
    await exec('import', ['-window', w.xid, file]);
    console.log(file);
  }
}

// An opened conversation puts the focus in the composer once drawn; the pictures go without it.
async function settle() {
  await waitIn(w, `return document.activeElement?.id === 'compose';`);
  await w.run(`document.activeElement.blur();`);
}

// The picture, sent through the command layer as the composer would send an attached file.
async function sendPicture() {
  await w.run(`
    const bytes = Uint8Array.from(atob(${JSON.stringify(picture.toString('base64'))}), (c) => c.charCodeAt(0));
    const header = new TextEncoder().encode(JSON.stringify({ id: current, name: 'night-valley.png', mime: 'image/png' }));
    const body = new Uint8Array(4 + header.length + bytes.length);
    new DataView(body.buffer).setUint32(0, header.length, true);
    body.set(header, 4);
    body.set(bytes, 4 + header.length);
    await invoke('send_file', body);
    await refreshContacts();
    await renderChat(true);`, LONG);
  // Where pictures are drawn inline, wait until this one has loaded or given up.
  await waitIn(w, `return [...document.querySelectorAll('#messages .shot')]
    .every((s) => s.disabled || (s.querySelector('img')?.complete ?? false));`);
}

async function main() {
  mailbox = await startMailbox();
  browser = await launchChromium({ mailbox });
  [w, bob] = await Promise.all([openWindow({ ca: mailbox.ca }), openUser(browser, { mailbox, name: 'bob' })]);

  await waitIn(w, `return !document.querySelector('#welcome').hidden;`);
  await shoot('welcome');
  await w.run(`
    document.querySelector('#create-name').value = 'Dana';
    document.querySelector('#create-form details').open = true;
    document.querySelector('#create-mailbox').value = ${JSON.stringify(mailbox.url)};
    document.querySelector('#create-form').requestSubmit();`);
  await waitIn(w, `return !document.querySelector('#recovery').hidden;`, LONG);
  await w.run(`document.querySelector('#recovery-ok').click();`);
  await shoot('recovery');
  await w.run(`document.querySelector('#recovery-done').click();`);
  await waitIn(w, `return !document.querySelector('#p-empty').hidden && me !== null && hasLink(me);`, LONG);
  await shoot('main-empty');
  await w.run(`document.querySelector('.actions [data-panel="invite"]').click();`);
  await waitIn(w, `return panel === 'invite' && document.querySelector('#invite-qr svg') !== null;`);
  await shoot('invite');

  // Bob, in Chromium, shares his invite; the window adds him and writes; Bob accepts and answers.
  await createAccount(bob, 'Bob', mailbox);
  const link = await bob.page.evaluate(`me.invite`);
  await w.run(`
    document.querySelector('.actions [data-panel="add"]').click();
    document.querySelector('#add-code').value = ${JSON.stringify(link)};
    document.querySelector('#add-form').requestSubmit();`);
  await waitIn(w, `return panel === 'chat' && current !== null;`, LONG);
  await w.run(`
    document.querySelector('#compose').value = 'Here is the valley from last night.';
    document.querySelector('#composer').requestSubmit();`);
  await waitIn(w, `return document.querySelectorAll('#messages .bubble').length === 1;`, LONG);
  await sendPicture();
  await bob.until(`document.querySelector('#contact-list .contact') !== null`, undefined, LONG);
  await bob.page.click('#contact-list .contact');
  await bob.until(`panel === 'chat' && !document.querySelector('#chat-request').hidden`, undefined, LONG);
  await bob.page.click('#req-accept');
  await bob.until(`!document.querySelector('#composer').hidden`, undefined, LONG);
  await bob.page.fill('#compose', 'Beautiful. All those little lights!');
  await bob.page.press('#compose', 'Enter');
  await bob.until(`document.querySelector('#compose').value === ''`, undefined, LONG);
  await w.run(`scheduleSync(0);`);
  await waitIn(w, `return [...document.querySelectorAll('#messages .bubble')].at(-1)?.textContent.startsWith('Beautiful')
    && document.querySelector('#chat-name').textContent === 'Bob';`, LONG);
  await settle();
  await shoot('conversation');

  await w.run(`document.querySelector('#chat-verify').click();`);
  await waitIn(w, `return panel === 'verify' && document.querySelectorAll('#v-number span').length > 0;`, LONG);
  await shoot('verify');
  await w.run(`document.querySelector('#me-button').click();`);
  await waitIn(w, `return panel === 'settings' && document.querySelector('#s-fp').textContent !== '';`);
  await shoot('settings');

  // The narrow layout: the list, then the conversation in place of it.
  await exec('xdotool', ['windowsize', w.xid, '480', '760']);
  await waitIn(w, `return window.innerWidth <= 720;`);
  await w.run(`document.querySelector('#back').click();`);
  await shoot('narrow-list');
  await w.run(`document.querySelector('#contact-list .contact').click();`);
  await waitIn(w, `return panel === 'chat' && document.querySelector('#app').classList.contains('in-pane');`);
  await settle();
  await shoot('narrow-conversation');
}

try {
  await main();
} finally {
  await Promise.all([w?.close(), bob?.close()]);
  await browser?.close();
  await mailbox?.stop();
}
