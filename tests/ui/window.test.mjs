// The real desktop window under X: its geometry, limits, title and icon as X tools read them,
// navigation that must not leave the page, a screenshot, closing, the failed starts of the
// shipped program, and the page with the real command layer and key store exchanging texts and a
// file with a user in Chromium (screenshots of its welcome, recovery and main screens in the build
// folder), whose call the window, without WebRTC, answers as a device that takes no calls.
// One file, so that no two windows are on the display at once.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { chmodSync, copyFileSync, existsSync, mkdtempSync, readFileSync, truncateSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { inflateSync } from 'node:zlib';
import { createAccount, launchChromium, openUser } from './lib/browser.mjs';
import { watchCalls } from './lib/calls.mjs';
import { startMailbox } from './lib/mailbox.mjs';
import { build, closeAll, root, start } from './lib/process.mjs';
import { after, before, describe, test } from './lib/test.mjs';
import { dragOnto, exec, openWindow, renderEnv, waitIn } from './lib/window.mjs';

const xprop = async (xid, ...props) =>
  (await exec('xprop', ['-id', xid, ...props])).stdout;

// Polls a reading until it holds, for a bounded time (the window system answers on its own time).
async function eventually(read, holds, ms = 15000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    last = await read();
    if (holds(last)) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`still ${JSON.stringify(last)} after ${ms} ms`);
}

// RGBA pixels of one of our PNG files (8-bit RGBA; rows with any filter but Paeth/Avg unused).
function pngPixels(file) {
  const png = readFileSync(file);
  let offset = 8;
  const idat = [];
  let width;
  while (offset < png.length) {
    const length = png.readUInt32BE(offset);
    const type = png.toString('latin1', offset + 4, offset + 8);
    const data = png.subarray(offset + 8, offset + 8 + length);
    if (type === 'IHDR') width = data.readUInt32BE(0);
    if (type === 'IDAT') idat.push(data);
    offset += 12 + length;
  }
  const rows = inflateSync(Buffer.concat(idat));
  const stride = width * 4 + 1;
  const out = [];
  for (let y = 0; y * stride < rows.length; y++) {
    assert.equal(rows[y * stride], 0, 'unfiltered rows');
    out.push(...rows.subarray(y * stride + 1, (y + 1) * stride));
  }
  return out;
}

// What a frame shows for each path: the media type, and whether it is the page.
const page = ['text/html', true];
const mediaTypes = {
  'qm://localhost/': page,
  '/index.html': page,
  '/index.html/': page,
  '/index.html?q=1#top': page,
  '/nowhere': page,
  '/fonts': page,
  '/fonts/': page,
  '/app.js': ['text/javascript', false],
  '/call-worker.js': ['text/javascript', false],
  '/style.css': ['text/css', false],
  '/banner%2Esvg': ['image/svg+xml', false],
  '/fonts/LICENSE.txt': ['text/plain', false],
};

describe('the desktop window', () => {
  let w;
  before(async () => (w = await openWindow()));
  after(() => w.close());

  test('opens at 1000 x 700 with a minimum of 380 x 480', async () => {
    const info = (await exec('xwininfo', ['-id', w.xid])).stdout;
    assert.match(info, /Width: 1000\n/);
    assert.match(info, /Height: 700\n/);
    assert.match(await xprop(w.xid, 'WM_NORMAL_HINTS'), /minimum size: 380 by 480/);
  });

  test('the title is the page title', async () => {
    const title = () => xprop(w.xid, '_NET_WM_NAME');
    assert.match(await title(), /= "Quenmarrow"\n/);
    await w.run(`document.title = 'Quenmarrow (3)';`);
    await eventually(title, (t) => t.includes('"Quenmarrow (3)"'));
    await w.run(`document.title = 'Quenmarrow';`);
    await eventually(title, (t) => t.includes('"Quenmarrow"'));
  });

  test('the icon is the 32 x 32 drawing of the package icons', async () => {
    const numbers = (await xprop(w.xid, '-notype', '32c', '_NET_WM_ICON'))
      .replace(/^[^=]*=/, '')
      .split(',')
      .map((n) => Number(n.trim()));
    assert.deepEqual(numbers.slice(0, 2), [32, 32]);
    const argb = numbers.slice(2, 2 + 1024);
    const rgba = pngPixels(path.join(root, 'icons/32x32.png'));
    const want = [];
    for (let i = 0; i < 1024; i++) {
      const [r, g, b, a] = rgba.slice(i * 4, i * 4 + 4);
      want.push(((a << 24) | (r << 16) | (g << 8) | b) >>> 0);
    }
    assert.deepEqual(argb, want);
  });

  test('the page never leaves its origin and opens no window', async () => {
    const before = w.proc.lines.filter((l) => l.event === 'load').length;
    const r = await w.run(`
      window.stillHere = true;
      const opened = window.open('https://example.invalid/', '_blank');
      const a = document.createElement('a');
      a.href = 'https://example.invalid/link';
      document.body.appendChild(a);
      a.click();
      location.href = 'file:///etc/hostname';
      // Answered after the navigations were decided; a page that left would not see it.
      await window.qmShell.core.invoke('test_delay', { ms: 500, value: null });
      return [opened === null, location.href, window.stillHere];
    `);
    assert.deepEqual(r, [true, 'qm://localhost/index.html', true]);
    assert.equal(w.proc.lines.filter((l) => l.event === 'load').length, before);
    const windows = (await exec('xdotool', ['search', '--onlyvisible', '--name', '.'])).stdout;
    assert.equal(windows.trim().split('\n').length, 1, windows);
  });

  test('the page follows the dark-theme preference of the desktop at once, and its fonts load', async () => {
    const look = `return [getComputedStyle(document.documentElement).colorScheme, getComputedStyle(document.body).backgroundColor];`;
    for (const [dark, want] of [
      [true, ['dark', 'rgb(12, 11, 10)']],
      [false, ['light', 'rgb(243, 237, 227)']],
    ]) {
      w.setDark(dark);
      await eventually(() => w.run(look), (v) => v[0] === want[0] && v[1] === want[1]);
    }
    const faces = await w.run(`
      await Promise.all([...document.fonts].map((f) => f.load().catch(() => null)));
      return [...document.fonts].map((f) => f.status);`);
    assert.deepEqual(faces, Array(5).fill('loaded'));
  });

  test('every page file comes with the media type of its extension, and unknown paths show the page', async () => {
    // Each path in a frame of its own, without scripts, as the web view takes it.
    const seen = await w.run(`
      const look = (src) => new Promise((resolve) => {
        const frame = document.createElement('iframe');
        frame.sandbox = 'allow-same-origin';
        const guard = setTimeout(() => resolve(['no load']), 20000);
        frame.addEventListener('load', () => {
          clearTimeout(guard);
          const d = frame.contentDocument;
          resolve(d ? [d.contentType, d.querySelector('#welcome') !== null] : ['no document']);
          frame.remove();
        });
        frame.src = src;
        document.body.append(frame);
      });
      const out = {};
      for (const src of ${JSON.stringify(Object.keys(mediaTypes))}) out[src] = await look(src);
      return out;`);
    assert.deepEqual(seen, mediaTypes);
    // The banner as a picture, by an escaped name.
    const banner = await w.run(`
      const img = new Image();
      img.src = '/banner%2Esvg';
      await img.decode();
      return img.naturalWidth > 0;`);
    assert.equal(banner, true);
  });

  test('a file dragged where the page takes none is refused: no drop, its path typed nowhere', async () => {
    const dir = mkdtempSync(path.join(tmpdir(), 'qm-drag-'));
    const file = path.join(dir, 'refused.txt');
    writeFileSync(file, 'not for the welcome screen');
    // The name field of the welcome screen takes text, and a file's path is text.
    const drags = await dragOnto(w, '#create-name', [pathToFileURL(file).href]);
    assert.deepEqual(drags.filter(([, , taken]) => taken), []);
    assert.deepEqual(drags.filter(([type]) => type === 'drop'), []);
    assert.deepEqual(await w.run(`return [document.querySelector('#create-name').value, location.href];`), ['', 'qm://localhost/index.html']);
  });

  test('a screenshot of the window', async () => {
    const file = path.join(build, 'ui-window.png');
    await exec('import', ['-window', w.xid, file]);
    assert.ok(existsSync(file));
  });

  test('closing the window ends the process with status 0', async () => {
    w.proc.send({ close: true });
    assert.deepEqual(await w.proc.exit, { code: 0, signal: null });
  });
});

describe('the shipped program', () => {
  const program = path.join(build, 'shell/quenmarrow');
  // A program that failed to stop would keep its window: end it after a generous wait.
  const exitCode = async (p, ms = 30000) => {
    const t = setTimeout(() => p.child.kill('SIGKILL'), ms);
    const { code } = await p.exit;
    clearTimeout(t);
    return code;
  };

  // No home directory: no HOME and a user without a passwd entry (the first id from 54321 on that
  // has none), which only root can become. The runner expects this skip in CI, for this reason.
  let nobody = 54321;
  while (spawnSync('getent', ['passwd', String(nobody)]).status === 0) nobody++;
  const noHome = process.getuid() !== 0 && 'needs root to run as a user without a passwd entry';

  test('stops with status 101 when it has no data directory', { skip: noHome }, async () => {
    // That user may use the test display: a copy of its cookie that the user can read.
    const dir = mkdtempSync(path.join(tmpdir(), 'qm-auth-'));
    chmodSync(dir, 0o755);
    const auth = path.join(dir, 'Xauthority');
    copyFileSync(process.env.XAUTHORITY, auth);
    chmodSync(auth, 0o644);
    const p = start(
      'setpriv',
      [`--reuid=${nobody}`, `--regid=${nobody}`, '--clear-groups', program],
      { ...renderEnv, HOME: '', XDG_DATA_HOME: 'relative/path', XAUTHORITY: auth },
      dir,
    );
    assert.equal(await exitCode(p), 101);
    assert.match(p.stderr(), /unknown path/);
  });

  test('stops with status 101 without a display', async () => {
    const p = start(program, [], { DISPLAY: '', WAYLAND_DISPLAY: '' });
    assert.equal(await exitCode(p), 101);
    assert.match(p.stderr(), /error while running Quenmarrow/);
  });
});

const LONG = 60000;

const screenshot = (w, name) => exec('import', ['-window', w.xid, path.join(build, `ui-${name}.png`)]);

describe('the page in the desktop window', () => {
  let mailbox;
  let browser;
  let w;
  let bob;
  before(async () => {
    mailbox = await startMailbox();
    browser = await launchChromium({ mailbox, media: true });
    [w, bob] = await Promise.all([
      openWindow({ ca: mailbox.ca, cert: mailbox.cert }),
      openUser(browser, { mailbox, name: 'bob', prepare: watchCalls }),
    ]);
    // Policy violations from here on are collected in the page.
    await w.run(`window.qmViolations = [];
      document.addEventListener('securitypolicyviolation', (e) => window.qmViolations.push(e.violatedDirective), true);`);
  });
  after(() => closeAll([() => w?.close(), () => bob?.close()], () => browser?.close(), () => mailbox?.stop()));

  test('create an account, reach the main screen, exchange texts with a user in Chromium', async () => {
    await waitIn(w, `return !document.querySelector('#welcome').hidden;`);
    await screenshot(w, 'welcome');
    await w.run(`
      document.querySelector('#create-name').value = 'Window user';
      document.querySelector('#create-form details').open = true;
      document.querySelector('#create-mailbox').value = ${JSON.stringify(mailbox.url)};
      document.querySelector('#create-form').requestSubmit();`);
    await waitIn(w, `return !document.querySelector('#recovery').hidden;`);
    const key = await w.run(`return document.querySelector('#recovery-key').textContent;`);
    assert.match(key, /^([A-Z2-7]{4}-){12}[A-Z2-7]{4}$/);
    await screenshot(w, 'recovery');
    await w.run(`document.querySelector('#recovery-ok').click(); document.querySelector('#recovery-done').click();`);
    await waitIn(w, `return !document.querySelector('#p-empty').hidden && me !== null && hasLink(me);`);
    assert.equal(await w.run(`return document.querySelector('#me-name').textContent;`), 'Window user');
    // This web view has no calls: no call buttons will show.
    assert.equal(await w.run(`return Calls.supported();`), false);

    // Bob, in Chromium, shares his invite; the window adds him and writes.
    await createAccount(bob, 'Bob', mailbox, LONG);
    const link = await bob.page.evaluate(`me.invite`);

    await w.run(`
      document.querySelector('.actions [data-panel="add"]').click();
      document.querySelector('#add-code').value = ${JSON.stringify(link)};
      document.querySelector('#add-form').requestSubmit();`);
    await waitIn(w, `return panel === 'chat' && current !== null;`);
    assert.equal(await w.run(`return document.querySelector('#chat-call').hidden && document.querySelector('#chat-video').hidden;`), true);
    await w.run(`
      document.querySelector('#compose').value = 'Hello from the window';
      document.querySelector('#composer').requestSubmit();`);
    await waitIn(w, `return [...document.querySelectorAll('#messages .bubble')].at(-1)?.textContent === 'Hello from the window'
      && document.querySelector('#compose').value === '';`);

    // Bob gets the request, accepts it and answers.
    await bob.until(`[...document.querySelectorAll('#contact-list .name')].some((e) => e.textContent === 'Window user')`, undefined, LONG);
    await bob.page.click('#contact-list .contact');
    await bob.until(`panel === 'chat' && !document.querySelector('#chat-request').hidden`, undefined, LONG);
    await bob.page.click('#req-accept');
    await bob.until(`!document.querySelector('#composer').hidden`, undefined, LONG);
    await bob.page.fill('#compose', 'Answer from the browser');
    await bob.page.press('#compose', 'Enter');
    await bob.until(`document.querySelector('#compose').value === ''`, undefined, LONG);

    // The window's own loop brings the answer.
    await waitIn(w, `return [...document.querySelectorAll('#messages .bubble')].at(-1)?.textContent === 'Answer from the browser';`, 2 * LONG);
    await waitIn(w, `return document.querySelector('#chat-name').textContent === 'Bob';`);
    await screenshot(w, 'main');
    assert.deepEqual(await w.run(`return window.qmViolations;`), []);
    assert.deepEqual(bob.problems, []);
  });

  test('a text from the browser reaches the window through its wake socket\'s "new", before any timed pass', async () => {
    // Every "new" the window's sockets get, and every pass with the "new"s seen when it began and
    // the events it was answered.
    await w.run(`window.qmNews = 0;
      window.qmSyncs = [];
      const count = (ws) => ws.addEventListener('message', (e) => { if (e.data === 'new') window.qmNews++; });
      for (const ws of wakes.values()) count(ws);
      openWake = ((f) => (key, address) => { f(key, address); count(wakes.get(key)); })(openWake);
      invoke = ((f) => async (cmd, args) => {
        const news = window.qmNews;
        const answer = await f(cmd, args);
        if (cmd === 'sync') window.qmSyncs.push([news, answer.length]);
        return answer;
      })(invoke);`);
    // Its web engine reaches the test mailbox: the sockets open, and a pass that ends while they
    // are sets the next timed pass a minute away.
    await waitIn(w, `return listening() && !syncing;`, LONG);
    const passes = await w.run(`scheduleSync(0); return window.qmSyncs.length;`);
    await waitIn(w, `return window.qmSyncs.length > ${passes} && !syncing && listening();`, LONG);
    const [news, before] = await w.run(`return [window.qmNews, window.qmSyncs.length];`);
    await bob.page.fill('#compose', 'Through the socket');
    await bob.page.press('#compose', 'Enter');
    await waitIn(w, `return [...document.querySelectorAll('#messages .bubble')].at(-1)?.textContent === 'Through the socket';`, LONG);
    const since = await w.run(`return window.qmSyncs.slice(${before});`);
    const brought = since.find(([, events]) => events > 0);
    assert.ok(brought && brought[0] > news, `the text came with a pass after a "new": ${JSON.stringify([news, since])}`);
    assert.deepEqual(await w.run(`return window.qmViolations;`), []);
  });

  test('texts that arrive while the window is left or hidden are marked read when the user comes back', async () => {
    const title = async () => (await xprop(w.xid, '_NET_WM_NAME')).match(/= "(.*)"\n/)[1];
    const unread = `return document.querySelector('#contact-list .unread')?.textContent ?? '0';`;
    const received = (text) => `return [...document.querySelectorAll('#messages .bubble')].at(-1)?.textContent === ${JSON.stringify(text)};`;
    const bobSends = async (text) => {
      await bob.page.fill('#compose', text);
      await bob.page.press('#compose', 'Enter');
      await waitIn(w, received(text), LONG);
    };
    assert.equal(await title(), 'Quenmarrow');
    // Another program's window takes the focus; the window stays in view.
    const other = start(path.join(build, 'tests/quenmarrow_drag_source'), ['1100', '100', 'file:///nothing']);
    try {
      const { window: xid } = await other.waitFor((l) => l.event === 'ready', 30000);
      await exec('xdotool', ['windowfocus', '--sync', String(xid)]);
      await waitIn(w, `return !document.hasFocus();`);
      await bobSends('While you were away');
      await bobSends('Still away?');
      assert.equal(await w.run(unread), '2');
      await eventually(title, (t) => t === '(2) Quenmarrow');
      await exec('xdotool', ['windowfocus', '--sync', w.xid]);
      await eventually(title, (t) => t === 'Quenmarrow');
      assert.equal(await w.run(unread), '0');
    } finally {
      await other.stop();
    }
    // Unmapped, as a minimised window is: hidden and without the focus.
    await exec('xdotool', ['windowunmap', '--sync', w.xid]);
    await waitIn(w, `return document.hidden && !document.hasFocus();`);
    await bobSends('Hidden');
    await eventually(title, (t) => t === '(1) Quenmarrow');
    await exec('xdotool', ['windowmap', '--sync', w.xid]);
    await eventually(title, (t) => t === 'Quenmarrow');
    assert.equal(await w.run(unread), '0');
    assert.deepEqual(await w.run(`return window.qmViolations;`), []);
  });

  test('a file attached in the window goes as a raw body and arrives byte for byte', async () => {
    const bytes = randomBytes(150000);
    // Every upload's request as the window's bridge hands it to the web view.
    await w.run(`window.qmUploads = [];
      const realFetch = window.fetch;
      window.fetch = (url, init) => {
        if (String(url).endsWith('/send_file')) {
          window.qmUploads.push([init.headers['Content-Type'], init.body instanceof ArrayBuffer, init.body.byteLength]);
        }
        return realFetch(url, init);
      };
      const bytes = Uint8Array.from(atob(${JSON.stringify(bytes.toString('base64'))}), (c) => c.charCodeAt(0));
      attach([new File([bytes], 'window data.bin', { type: 'application/octet-stream' })]);
      document.querySelector('#composer').requestSubmit();`);
    await waitIn(w, `return [...document.querySelectorAll('#messages .file-name')].some((e) => e.textContent === 'window data.bin')
      && document.querySelector('#attached').hidden;`);
    assert.equal(await w.run(`return document.querySelector('#send-error').textContent;`), '');
    const header = JSON.stringify({ id: await w.run(`return current;`), name: 'window data.bin', mime: 'application/octet-stream' });
    assert.deepEqual(await w.run(`return window.qmUploads;`), [
      ['application/octet-stream', true, 4 + Buffer.byteLength(header) + bytes.length],
    ]);

    const line = `[...document.querySelectorAll('#messages .file-line')].find((l) => l.querySelector('.file-name').textContent === 'window data.bin')`;
    await bob.until(`${line} !== undefined`, undefined, 2 * LONG);
    await bob.page.evaluate(`${line}.querySelector('button').click()`);
    const note = await bob.until(`${line}.querySelector('.file-note').textContent`, Boolean, LONG);
    assert.equal(note, `Saved to ${path.join(bob.dirs.downloads, 'window data.bin')}`);
    assert.ok(readFileSync(path.join(bob.dirs.downloads, 'window data.bin')).equals(bytes));
    assert.deepEqual(await w.run(`return window.qmViolations;`), []);
    assert.deepEqual(bob.problems, []);
  });

  test('files dragged from another program onto the conversation are attached as files, and sent', async () => {
    // A file manager's drag: file: URIs as text/uri-list, with a folder and a web address among
    // them, which are no files to attach, and a file above the limit, which the page refuses.
    const dir = mkdtempSync(path.join(tmpdir(), 'qm-drag-'));
    const bytes = randomBytes(70000);
    const file = path.join(dir, 'dragged #1.bin');
    writeFileSync(file, bytes);
    const big = path.join(dir, 'big.bin');
    writeFileSync(big, '');
    truncateSync(big, 20 * 1024 * 1024 + 1); // sparse: nothing written
    const uris = [pathToFileURL(file).href, pathToFileURL(dir).href, 'https://example.invalid/page', pathToFileURL(big).href];
    await w.run(`document.querySelector('#compose').value = '';`);
    const drags = await dragOnto(w, '#compose', uris);
    assert.ok(drags.some(([type, files, taken]) => type === 'dragover' && files && taken), 'the page accepts the drag');
    await waitIn(w, `return [...document.querySelectorAll('#attached .chip .file-name')].map((e) => e.textContent).join() === 'dragged #1.bin';`);
    assert.deepEqual(await w.run(`return [document.querySelector('#attached .file-size').textContent, document.querySelector('#compose').value, document.querySelector('#send-error').textContent];`),
      ['68 KB', '', 'big.bin is larger than 20.0 MB, the most a file can be.']);
    // The page gets the drop once the files are here.
    assert.deepEqual(await w.run(`return window.qmDrags.filter(([type]) => type === 'drop');`), [['drop', true, true]]);
    assert.equal(await w.run(`return location.href;`), 'qm://localhost/index.html');

    await w.run(`document.querySelector('#composer').requestSubmit();`);
    await waitIn(w, `return document.querySelector('#attached').hidden;`);
    const line = `[...document.querySelectorAll('#messages .file-line')].find((l) => l.querySelector('.file-name').textContent === 'dragged #1.bin')`;
    await bob.until(`${line} !== undefined`, undefined, 2 * LONG);
    await bob.page.evaluate(`${line}.querySelector('button').click()`);
    await bob.until(`${line}.querySelector('.file-note').textContent`, Boolean, LONG);
    assert.ok(readFileSync(path.join(bob.dirs.downloads, 'dragged #1.bin')).equals(bytes));
    assert.deepEqual(await w.run(`return window.qmViolations;`), []);
  });

  test('the window takes no calls: an offer from the browser is answered "unsupported"', async () => {
    // Bob's browser can call; the window user is an accepted contact of his.
    assert.equal(await bob.page.evaluate(`!document.querySelector('#chat-call').hidden`), true);
    const received = `document.querySelectorAll('#messages li:not(.mine) .bubble').length`;
    const before = await w.run(`return ${received};`);
    await bob.page.click('#chat-call');
    assert.equal(await bob.page.textContent('#call-status'), 'Calling Window user');
    await bob.until(
      `document.querySelector('#call-status').textContent`,
      (v) => v === "Window user's device can't take calls. The web app in a browser can.",
      2 * LONG,
    );
    assert.deepEqual(await bob.page.evaluate(`qmTestSent.map((s) => s.kind)`), ['offer']);
    // The window got the offer (its line is in the conversation) and showed no call.
    await waitIn(w, `return ${received} === ${before + 1};`);
    assert.equal(await w.run(`return document.querySelector('#call').hidden && document.querySelector('#chat-call').hidden;`), true);
    assert.deepEqual(await w.run(`return window.qmViolations;`), []);
    assert.deepEqual(bob.problems, []);
  });
});

describe('key lines in the desktop window', () => {
  let w;
  before(async () => {
    w = await openWindow();
    await waitIn(w, `return !document.querySelector('#welcome').hidden;`);
  });
  after(() => w?.close());

  test('one real click selects the whole value of a key line', async () => {
    const key = 'ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567-ABCD-EFGH-IJKL-MNOP-QRST';
    // The recovery key screen as `create` leaves it; the click is the X server's, not the page's.
    const box = await w.run(`
      document.querySelector('#recovery-key').textContent = ${JSON.stringify(key)};
      show('recovery');
      getSelection().removeAllRanges();
      const r = document.querySelector('#recovery-key').getBoundingClientRect();
      return [window.devicePixelRatio, r.left + 24, r.top + r.height / 2];`);
    const [ratio, x, y] = box;
    assert.equal(ratio, 1);
    await exec('xdotool', ['mousemove', '--window', w.xid, String(Math.round(x)), String(Math.round(y)), 'click', '1']);
    await eventually(() => w.run(`return getSelection().toString();`), (text) => text === key);
    // Every key line (the recovery key, the invite link, the fingerprint, the shown key) is one.
    assert.deepEqual(
      await w.run(`return [...document.querySelectorAll('.key')].map((e) => [e.id, getComputedStyle(e).webkitUserSelect]);`),
      [
        ['recovery-key', 'all'],
        ['invite-link', 'all'],
        ['s-fp', 'all'],
        ['s-key', 'all'],
      ],
    );
  });
});
