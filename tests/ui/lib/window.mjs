// The desktop window (the test build of the program) under the current X display, as one test
// user with a private D-Bus session and key store; real drags onto it from another program; an X
// display of a test file's own.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import path from 'node:path';
import { promisify } from 'node:util';
import { build, start, startAsUser, userDirs } from './process.mjs';

export const exec = promisify(execFile);

export const renderEnv = { LIBGL_ALWAYS_SOFTWARE: '1', WEBKIT_DISABLE_DMABUF_RENDERER: '1' };

// `ca`: the CA file that the command layer trusts; `cert`: the server certificate that the web
// engine accepts (its wake sockets), given only with `ca`.
export async function openWindow({ ca, cert } = {}) {
  const dirs = userDirs('window');
  const exe = path.join(build, 'tests/quenmarrow_test_window');
  const proc = startAsUser(dirs, [exe, dirs.data, ...(ca ? [ca] : []), ...(ca && cert ? [cert] : [])], renderEnv);
  const ready = await proc.waitFor((l) => l.event === 'ready', 90000);
  let next = 1;
  // Bounded as `waitIn` is: on two busy cores three round trips of 1 MiB through the bridge have
  // taken over 30 s.
  async function evaluate(script, ms, shell) {
    const id = next++;
    proc.send({ id, script, shell });
    const r = await proc.waitFor((l) => l.id === id, ms);
    if (!r.ok) throw new Error(r.error);
    return r.value;
  }
  const run = (script, ms = 60000) => evaluate(script, ms, false);
  // In the shell's own script world, which the page cannot reach (its drop and chooser scripts).
  const runInShell = (script, ms = 60000) => evaluate(script, ms, true);
  // The desktop's dark-theme preference, which the page's colour scheme follows.
  const setDark = (dark) => proc.send({ dark });
  return { kind: 'window', xid: String(ready.window), dirs, proc, run, runInShell, setDark, close: () => proc.stop() };
}

// Polls a script in the window until it answers true; bounded.
export async function waitIn(w, script, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await w.run(script)) return;
    if (Date.now() > end) assert.fail(`still false after ${ms} ms: ${script}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// A real X drag (XDND) from another program's window onto the element `selector` of window `w`,
// as a file manager offers files: `uris` as text/uri-list, or `{ list: FILE }`, FILE's bytes as
// they are. It moves over the element until the page has seen a drag of files there, then drops:
// with `force`, the source drops whether or not the window took the drag (a release alone drops
// only where it did). With `files` false, a drag that the page is to see without files: it moves
// until the page sees it there at all, then goes back to release over its own window, which drops
// nothing. `during(over)`, when given, runs once the page has seen the drag, before it ends;
// `over()` moves the pointer over the element once more. Answers the drag events the page saw,
// after its own handlers: [type, carries files, taken by the page].
export async function dragOnto(w, selector, uris, { force = false, files = true, during } = {}) {
  await w.run(`if (!window.qmDrags) {
      for (const type of ['dragover', 'drop']) {
        document.addEventListener(type, (e) => window.qmDrags.push([type, e.dataTransfer.types.includes('Files'), e.defaultPrevented]));
      }
    }
    window.qmDrags = [];`);
  const offered = Array.isArray(uris) ? uris : ['--list', uris.list];
  const source = start(path.join(build, 'tests/quenmarrow_drag_source'), ['1100', '100', ...offered]);
  try {
    await source.waitFor((l) => l.event === 'ready', 30000);
    const origin = (await exec('xwininfo', ['-id', w.xid])).stdout;
    const [x0, y0] = ['X', 'Y'].map((a) => Number(origin.match(new RegExp(`Absolute upper-left ${a}:\\s+(-?\\d+)`))[1]));
    const [cx, cy] = await w.run(`const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];`);
    const move = (x, y) => exec('xdotool', ['mousemove', String(x), String(y)]);
    await move(1160, 160);
    await exec('xdotool', ['mousedown', '1']);
    for (let i = 1; i <= 10; i++) await move(1160 - i * 8, 160);
    let moves = 0;
    const over = () => move(x0 + cx + (moves++ % 2), y0 + cy);
    const seen = `return window.qmDrags.some(([type, files]) => type === 'dragover' && files === ${files});`;
    while (moves < 600 && !(await w.run(seen))) await over();
    assert.equal(await w.run(seen), true, `the page sees a drag ${files ? 'of files' : 'without files'}`);
    if (during) await during(over);
    if (!files) await move(1160, 160);
    if (force) {
      source.send({ drop: true });
      assert.equal((await source.waitFor((l) => l.event === 'dropped', 30000)).drag, true, 'a drag to drop');
    }
    await exec('xdotool', ['mouseup', '1']);
    await source.waitFor((l) => l.event === 'end', 30000);
  } finally {
    await source.stop();
  }
  return w.run(`return window.qmDrags;`);
}

// The longest the window's thread went without turning its loop since the last asking, in ms: in
// real time (`ms`) and in the time it worked meanwhile (`working`, what it did itself however busy
// the machine was).
export async function longestTurn(w) {
  const seen = w.proc.lines.length;
  w.proc.send({ longest: true });
  const line = await w.proc.waitFor((l) => l.event === 'longest' && w.proc.lines.indexOf(l) >= seen);
  return { ms: line.ms, working: line.working_ms };
}

// An X display of the calling test file's own, for windows that must be alone on their display
// (the runner runs two files at a time, and drags move the display's one pointer). Everything the
// file starts afterwards uses it; the server ends with the file's process.
export async function ownDisplay() {
  // Killed with this process, however it ends.
  const args = ['--pdeathsig', 'KILL', 'Xvfb', '-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'];
  const server = spawn('setpriv', args, { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  let errors = '';
  server.stderr.on('data', (d) => (errors += d));
  const number = await new Promise((resolve, reject) => {
    let text = '';
    server.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.trim());
    });
    server.on('exit', (code) => reject(new Error(`Xvfb ended (${code}): ${errors}`)));
  });
  // The server does not keep the file's process alive.
  server.unref();
  for (const stream of [server.stderr, server.stdio[3]]) stream.unref();
  process.env.DISPLAY = `:${number}`;
}
