// The desktop window and the user's files, on an X display of this file's own: files dragged from
// another program onto the conversation (a drop goes to its own drag alone, and one the page
// refused is never read, though the other program drops it regardless; large drops keep the
// window's thread free, the page decoding a part at a time and memory near one part of one file;
// a drop adds at most 100 files, and a list is never read through, by the shell or by the web view,
// however many lines it has or however long one is; only this machine's files are taken), the
// restore screen's backup chooser and key field, and the folders the web engine keeps its data and
// cache in.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { startHarness } from './lib/browser.mjs';
import { startMailbox } from './lib/mailbox.mjs';
import { keyField, keyFieldShown } from './lib/restore.mjs';
import { closeAll } from './lib/process.mjs';
import { after, before, describe, test } from './lib/test.mjs';
import { dragOnto, exec, longestTurn, openWindow, ownDisplay, waitIn } from './lib/window.mjs';

await ownDisplay();

const MiB = 1024 * 1024;
const LONG = 60000;
// The ten files of 20 MiB, handed to the page a part at a time and hashed there: beside another
// run on two busy cores they have taken over 100 s to arrive.
const LARGE_DROP = 300000;

// A bridge call to a page harness, as the page would make it.
async function call(harness, command, args = {}) {
  const res = await fetch(`${harness.url}/ipc/${command}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${command}: ${text}`);
  return JSON.parse(text);
}

// The chips of the composer's pending row: [name, size] each.
const pending = `return [...document.querySelectorAll('#attached .chip')].map((c) => [c.querySelector('.file-name').textContent, c.querySelector('.file-size').textContent]);`;

// The SHA-256 of each pending file, in hex, as the page would send it.
const pendingDigests = `const out = [];
  for (const f of attached) {
    const d = new Uint8Array(await crypto.subtle.digest('SHA-256', await f.arrayBuffer()));
    out.push([...d].map((b) => b.toString(16).padStart(2, '0')).join(''));
  }
  return out;`;

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// The processes at or below `pid`.
function family(pid) {
  const parent = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      parent.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      // gone meanwhile
    }
  }
  const below = (p) => {
    for (let q = p; q > 1; q = parent.get(q)) if (q === pid) return true;
    return false;
  };
  return [...parent.keys()].filter(below);
}

// Peak and present resident memory (MiB) of the window's program and of each web engine process it
// started, by process name.
function memory(pid) {
  const out = {};
  for (const p of family(pid)) {
    const status = readFileSync(`/proc/${p}/status`, 'utf8');
    const field = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'))?.[1] ?? 0) / 1024;
    out[status.match(/^Name:\s+(.*)$/m)[1]] = { peak: field('VmHWM'), now: field('VmRSS') };
  }
  return out;
}

// The processor time (ms) that the window's program and each web engine process it started have
// used, by process name.
function worked(pid) {
  const out = {};
  for (const p of family(pid)) {
    const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
    out[name] = (out[name] ?? 0) + ((Number(fields[11]) + Number(fields[12])) * 1000) / 100;
  }
  return out;
}

// In the shell's script world: what the shell hands the drop script (the serial and end of each
// file, in order) and what the script decodes of it, the largest text decoded at once and the
// bytes decoded in all. Installed anew for each test.
const watchShell = `const real = window.qmShell?.real ?? { fileEnds, fromBase64: Uint8Array.fromBase64 };
  window.qmShell = { real, ends: [], largest: 0, decoded: 0 };
  window.fileEnds = (serial, how) => {
    window.qmShell.ends.push([serial, how]);
    return real.fileEnds(serial, how);
  };
  Uint8Array.fromBase64 = (text, options) => {
    const bytes = real.fromBase64.call(Uint8Array, text, options);
    window.qmShell.largest = Math.max(window.qmShell.largest, text.length);
    window.qmShell.decoded += bytes.length;
    return bytes;
  };`;

// In the page: the names of the files of every drop it is handed, wherever it lands.
const watchDrops = `window.qmDropped = [];
  if (!window.qmDropWatch) {
    window.qmDropWatch = true;
    document.addEventListener('drop', (e) => window.qmDropped.push([...e.dataTransfer.files].map((f) => f.name)), true);
  }`;

// The page's own thread: the longest gap between its turns since `startBeat`, in ms.
const startBeat = `window.qmBeat = { longest: 0, last: performance.now() };
  clearInterval(window.qmBeatTimer);
  window.qmBeatTimer = setInterval(() => {
    const now = performance.now();
    window.qmBeat.longest = Math.max(window.qmBeat.longest, now - window.qmBeat.last);
    window.qmBeat.last = now;
  }, 5);`;
const readBeat = `clearInterval(window.qmBeatTimer); return window.qmBeat.longest;`;

describe('files dragged onto the desktop window from another program', () => {
  let mailbox;
  let bob;
  let w;
  let dir;
  before(async () => {
    mailbox = await startMailbox();
    bob = await startHarness({ mailbox, name: 'bob' });
    w = await openWindow({ ca: mailbox.ca });
    dir = mkdtempSync(path.join(tmpdir(), 'qm-drop-'));

    // Bob, a page harness of his own, publishes his invite; the window makes an account and adds
    // him, which opens their conversation with its composer.
    await call(bob, 'create', { name: 'Bob', mailbox: mailbox.url, passphrase: '' });
    const end = Date.now() + LONG;
    let link = '';
    while (!link && Date.now() < end) {
      link = (await call(bob, 'me')).invite || '';
      if (!link) await new Promise((r) => setTimeout(r, 200));
    }
    assert.ok(link, "Bob's invite is published");
    await waitIn(w, `return !document.querySelector('#welcome').hidden;`);
    await w.run(`
      document.querySelector('#create-name').value = 'Window user';
      document.querySelector('#create-form details').open = true;
      document.querySelector('#create-mailbox').value = ${JSON.stringify(mailbox.url)};
      document.querySelector('#create-form').requestSubmit();`);
    await waitIn(w, `return !document.querySelector('#recovery').hidden;`, LONG);
    await w.run(`document.querySelector('#recovery-ok').click(); document.querySelector('#recovery-done').click();`);
    await waitIn(w, `return me !== null && hasLink(me);`, LONG);
    await w.run(`
      document.querySelector('.actions [data-panel="add"]').click();
      document.querySelector('#add-code').value = ${JSON.stringify(link)};
      document.querySelector('#add-form').requestSubmit();`);
    await waitIn(w, `return panel === 'chat' && current !== null && !document.querySelector('#composer').hidden;`, LONG);
  });
  after(() => closeAll(() => w?.close(), () => bob?.proc.stop(), () => mailbox?.stop()));

  const clear = () => w.run(`attached = []; renderAttached(); document.querySelector('#send-error').textContent = '';`);

  test('a drop the page refused is never read, though the other program drops it; the next drag brings only its own file', async (t) => {
    await clear();
    const refused = path.join(dir, 'private.txt');
    writeFileSync(refused, 'not for this conversation');
    const wanted = path.join(dir, 'holiday.jpg');
    const bytes = randomBytes(300000);
    writeFileSync(wanted, bytes);
    // Last read before last written: the file system records the next read (relatime).
    const past = new Date(Date.now() - 3600000);
    for (const f of [refused, wanted]) utimesSync(f, past, new Date());
    const readAt = (f) => statSync(f).atimeMs;
    const unread = [readAt(refused), readAt(wanted)];
    await w.runInShell(watchShell);
    await w.run(watchDrops);
    const loads = w.proc.lines.filter((l) => l.event === 'load').length;

    // Onto the list of contacts, which takes no files: the page refuses the drag, and the other
    // program drops it all the same, which the window's engine passes on as a drop.
    const first = await dragOnto(w, '#contact-list', [pathToFileURL(refused).href], { force: true });
    const over = first.filter(([type]) => type === 'dragover');
    assert.ok(over.length > 0 && over.every(([, files, taken]) => files && !taken), JSON.stringify(first));
    // A serial that names no drop, as a script that lost track of its drags would answer: the
    // shell takes no drop for it, not even the refused one that waits.
    await w.runInShell(`window.webkit.messageHandlers.qmDropTaken.postMessage(1e9);`);
    // Then onto the conversation. Drops are read in the order they were taken, so once this one
    // is here, either of the others would have been read before it.
    await dragOnto(w, '#compose', [pathToFileURL(wanted).href]);
    await waitIn(w, `return attached.length === 1;`);
    assert.deepEqual(await w.run(`return window.qmDrags.filter(([type]) => type === 'drop');`), [['drop', true, true]]);
    assert.deepEqual(await w.run(`return window.qmDropped;`), [['holiday.jpg']]);
    const handed = await w.runInShell(`return window.qmShell.ends;`);
    assert.equal(handed.length, 1, `the shell handed over ${JSON.stringify(handed)}`);
    assert.equal(handed[0][1], 'read');
    assert.deepEqual(await w.run(pending), [['holiday.jpg', '293 KB']]);
    assert.deepEqual(await w.run(pendingDigests), [sha256(bytes)]);
    assert.equal(await w.run(`return attached[0].type;`), 'image/jpeg');
    assert.equal(await w.run(`return document.querySelector('#send-error').textContent;`), '');
    // The refused drop opened nothing: the page stayed where it was.
    assert.equal(w.proc.lines.filter((l) => l.event === 'load').length, loads);

    // Only the shell's own script can ask for a drop's files: the page has no way to.
    assert.equal(await w.run(`return typeof window.webkit?.messageHandlers?.qmDropTaken;`), 'undefined');

    if (readAt(wanted) === unread[1]) {
      t.diagnostic('this file system does not record reads: whether the refused file was read is not seen');
    } else {
      assert.equal(readAt(refused), unread[0], 'the refused file was not read');
    }
  });

  test('ten files of 20 MiB attach while the window keeps turning, a part of one file in memory at a time', { timeout: 3 * LARGE_DROP }, async (t) => {
    await clear();
    const files = [];
    for (let i = 1; i <= 10; i++) {
      const bytes = randomBytes(20 * MiB);
      const file = path.join(dir, `large ${i}.bin`);
      writeFileSync(file, bytes);
      files.push([file, sha256(bytes)]);
    }
    const pid = w.proc.lines.find((l) => l.event === 'ready').pid;
    const before = memory(pid);
    await w.runInShell(watchShell);
    await longestTurn(w);
    await w.run(startBeat);
    await dragOnto(w, '#compose', files.map(([f]) => pathToFileURL(f).href));
    await waitIn(w, `return attached.length === 10;`, LARGE_DROP);
    const windowTurn = await longestTurn(w);
    const pageTurn = await w.run(readBeat);
    const after = memory(pid);
    const shell = await w.runInShell(`const { largest, decoded } = window.qmShell; return { largest, decoded };`);

    assert.deepEqual(
      await w.run(pending),
      files.map((_, i) => [`large ${i + 1}.bin`, '20.0 MB']),
    );
    assert.equal(await w.run(`return document.querySelector('#send-error').textContent;`), '');
    // Reading back 200 MiB in the page has taken six minutes on two busy cores.
    assert.deepEqual(await w.run(pendingDigests, LARGE_DROP * 1.5), files.map(([, digest]) => digest));

    const shown = Object.entries(after).map(([name, m]) => `${name} ${Math.round(before[name]?.now ?? 0)} -> peak ${Math.round(m.peak)} MiB`);
    t.diagnostic(
      `longest turn: window ${windowTurn.ms.toFixed(1)} ms (working ${windowTurn.working.toFixed(1)} ms), ` +
        `page ${pageTurn.toFixed(1)} ms; largest text decoded at once ${shell.largest}; memory: ${shown.join(', ')}`,
    );
    // Nothing the window's thread does between two turns of its loop takes a frame's time, let
    // alone 100 ms (however long a busy machine keeps it waiting meanwhile).
    assert.ok(windowTurn.working < 100, `the window's thread worked ${windowTurn.working} ms without turning`);
    // The page's turns are measured in real time only, which on two busy cores has reached four
    // seconds for this drop: they are reported above, not bounded. Its work is bounded instead by
    // what it does at once: it decodes every byte of the files, a part of 1 MiB of text at a time
    // (768 KiB of bytes), never a whole file.
    assert.equal(shell.decoded, 200 * MiB, 'every byte the page got is decoded as it comes');
    assert.ok(shell.largest <= MiB, `the page decoded ${shell.largest} characters at once`);
    // The program holds a part or two of one file at a time; the web process passes each part on
    // to the files' store, and what it leaves behind is text the engine collects later.
    const program = Object.keys(after).find((name) => name.startsWith('quenmarrow'));
    assert.ok(after[program].peak - before[program].now < 40, `the program grew to ${after[program].peak} MiB`);
    const web = 'WebKitWebProces';
    assert.ok(after[web].peak - before[web].now < 400, `the web process grew to ${after[web].peak} MiB`);
  });

  // However many lines a drag's list has, or however long one is, the shell and the web view look
  // at no more than its first lines, and only this machine's files are taken. Each case: the list,
  // and the files the drop attaches (null: a drag the page sees without files, which is not
  // dropped).
  const file = (name) => {
    const f = path.join(dir, name);
    writeFileSync(f, name);
    return pathToFileURL(f).href;
  };
  const lines = (n, line) => Array.from({ length: n }, (_, i) => line(i)).join('\r\n') + '\r\n';
  const cases = [
    ['one file, then 1,000,000 lines naming missing files', () => `${file('wanted.txt')}\r\n${lines(1000000, (i) => `${pathToFileURL(dir).href}/missing-${i}`)}`, ['wanted.txt']],
    ['1,000,000 http: lines', () => lines(1000000, (i) => `https://example.invalid/${i}`), null],
    ['a first line of 32 MiB, then a file', () => `https://example.invalid/${'a'.repeat(32 * MiB)}\r\n${file('after-the-long-line.txt')}\r\n`, null],
    ["another machine's file, then one of localhost", () => `${file('other-host.txt').replace('file://', 'file://otherhost')}\r\n${file('localhost.txt').replace('file://', 'file://localhost')}\r\n`, ['localhost.txt']],
  ];
  for (const [what, list, attached] of cases) {
    test(`a drag of ${what}`, async (t) => {
      await clear();
      const listFile = path.join(dir, 'list');
      writeFileSync(listFile, list());
      const pid = w.proc.lines.find((l) => l.event === 'ready').pid;
      await longestTurn(w);
      const before = worked(pid);
      let slowest = 0;
      await dragOnto(w, '#compose', { list: listFile }, {
        files: attached !== null,
        during: async (over) => {
          for (let i = 0; i < 5; i++) {
            await over();
            const began = Date.now();
            await w.run(`return 1;`);
            slowest = Math.max(slowest, Date.now() - began);
          }
        },
      });
      if (attached) await waitIn(w, `return attached.length > 0;`);
      const windowTurn = await longestTurn(w);
      const after = worked(pid);
      const used = Object.entries(after).map(([name, ms]) => `${name} ${Math.round(ms - (before[name] ?? 0))} ms`);
      t.diagnostic(`longest turn: window ${windowTurn.ms.toFixed(1)} ms (working ${windowTurn.working.toFixed(1)} ms); slowest answer over it ${slowest} ms; processor time: ${used.join(', ')}`);
      assert.deepEqual(await w.run(`return attached.map((f) => f.name);`), attached ?? []);
      // What is left of the window thread's work is the toolkit taking in the whole list from the
      // other program, a part at a time.
      assert.ok(windowTurn.working < 100, `the window's thread worked ${windowTurn.working} ms without turning`);
      // The web engine converts, and shows the page on every move, no more than the shell read:
      // the rest of its work is drawing the moves. Shown whole, these lists cost it seconds.
      const web = after.WebKitWebProces - before.WebKitWebProces;
      assert.ok(web < 2000, `the web process worked ${web} ms over the drag`);
    });
  }

  test('a drop of 10,000 files adds the first 100 and names the first one it leaves out, without stalling', async (t) => {
    await clear();
    const many = path.join(dir, 'many');
    mkdirSync(many);
    const names = Array.from({ length: 10000 }, (_, i) => `note ${String(i + 1).padStart(5, '0')}.txt`);
    for (const name of names) writeFileSync(path.join(many, name), name);
    await longestTurn(w);
    await w.run(startBeat);
    await dragOnto(w, '#compose', names.map((n) => pathToFileURL(path.join(many, n)).href));
    await waitIn(w, `return document.querySelector('#send-error').textContent !== '';`, LONG);
    const windowTurn = await longestTurn(w);
    const pageTurn = await w.run(readBeat);
    assert.deepEqual(
      await w.run(pending),
      names.slice(0, 100).map((n) => [n, `${n.length} B`]),
    );
    assert.equal(
      await w.run(`return document.querySelector('#send-error').textContent;`),
      'note 00101.txt and the files after it were left out: 100 files are the most one drop can add.',
    );
    t.diagnostic(`longest turn: window ${windowTurn.ms.toFixed(1)} ms (working ${windowTurn.working.toFixed(1)} ms), page ${pageTurn.toFixed(1)} ms`);
    assert.ok(windowTurn.working < 100, `the window's thread worked ${windowTurn.working} ms without turning`);
  });
});

describe('a new desktop window and its folders', () => {
  let w;
  before(async () => {
    w = await openWindow();
    await waitIn(w, `return !document.querySelector('#welcome').hidden;`);
  });
  after(() => w?.close());

  test('the backup chooser offers files ending in .qmbackup and starts in the download folder', async () => {
    const backups = ['quenmarrow-backup-20089.qmbackup', 'OLDER.QMBACKUP'];
    const others = ['notes.txt', 'quenmarrow-backup-20089.qmbackup.txt', 'qmbackup'];
    for (const name of [...backups, ...others]) writeFileSync(path.join(w.dirs.downloads, name), name);
    await w.run(`document.querySelector('#welcome [data-go="restore"]').click();`);
    await waitIn(w, `return !document.querySelector('#restore').hidden;`);

    // A real click on the field opens the chooser.
    const [x, y] = await w.run(`const r = document.querySelector('#restore-file').getBoundingClientRect();
      return [Math.round(r.left + 20), Math.round(r.top + r.height / 2)];`);
    await exec('xdotool', ['mousemove', '--window', w.xid, String(x), String(y), 'click', '1']);
    const ask = async (command) => {
      const seen = w.proc.lines.length;
      w.proc.send({ chooser: command });
      return w.proc.waitFor((l) => l.event === 'chooser' && w.proc.lines.indexOf(l) >= seen);
    };
    let open;
    for (const end = Date.now() + 30000; Date.now() < end; await new Promise((r) => setTimeout(r, 100))) {
      open = await ask({ names: [...backups, ...others] });
      if (open.open && open.folder === w.dirs.downloads) break;
    }
    assert.deepEqual(
      [open.open, open.title, open.folder, open.filters, open.takes],
      [true, 'Choose a file', w.dirs.downloads, ['.qmbackup'], backups],
    );

    // Chosen there, the backup is the field's file.
    let chosen;
    for (const end = Date.now() + 30000; Date.now() < end; await new Promise((r) => setTimeout(r, 100))) {
      chosen = await ask({ choose: backups[0] });
      if (!chosen.open || chosen.chosen) break;
    }
    assert.equal(chosen.chosen, true);
    await waitIn(w, `return document.querySelector('#restore-file').files.length === 1;`);
    assert.deepEqual(
      await w.run(`const f = document.querySelector('#restore-file').files[0]; return [f.name, f.size];`),
      [backups[0], backups[0].length],
    );
    assert.equal((await ask({})).open, false);
    // What a field accepts comes from the shell's own script alone.
    assert.equal(await w.run(`return typeof window.webkit?.messageHandlers?.qmChooserAccepts;`), 'undefined');
  });

  test("the web engine keeps its data beside the account's folder and its cache among the user's caches, under the application's name", async () => {
    const { home } = w.dirs;
    const share = path.join(home, 'share');
    const cache = path.join(home, 'cache');
    // Web storage of the page, which the engine writes to its data folder.
    await w.run(`localStorage.setItem('qm-test', 'kept');`);
    const files = (top) => (existsSync(top) ? readdirSync(top, { recursive: true }) : []);
    const web = path.join(share, 'app.quenmarrow', 'web');
    for (let end = Date.now() + 30000; !files(web).some((f) => f.toLowerCase().includes('localstorage')); ) {
      assert.ok(Date.now() < end, `no web storage in ${web}: ${files(web)}`);
      await new Promise((r) => setTimeout(r, 200));
    }
    assert.ok(files(path.join(cache, 'app.quenmarrow')).length > 0, 'the cache folder is used');
    // Nothing named after the program's file: the application's own folders hold it all.
    const named = [share, cache].flatMap((top) => readdirSync(top).filter((f) => f.includes('quenmarrow')));
    assert.deepEqual(named, ['app.quenmarrow', 'app.quenmarrow']);
  });

  test("the restore screen's key field shows a whole key at the window's size and in the narrow layout", async () => {
    await w.run(`show('restore'); await document.fonts.ready;`);
    assert.deepEqual(await w.run(`return [innerWidth, innerHeight];`), [1000, 700]);
    assert.deepEqual(await w.run(keyField), keyFieldShown, 'at 1000 px');
    await exec('xdotool', ['windowsize', w.xid, '400', '700']);
    await waitIn(w, `return innerWidth === 400;`);
    assert.deepEqual(await w.run(keyField), keyFieldShown, 'at 400 px');
    await exec('xdotool', ['windowsize', w.xid, '1000', '700']);
    await waitIn(w, `return innerWidth === 1000;`);
  });
});
