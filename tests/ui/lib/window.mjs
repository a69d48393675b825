// The desktop window (the test build of the program) under the current X display, as one test
// user with a private D-Bus session and key store.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { promisify } from 'node:util';
import { build, startAsUser, userDirs } from './process.mjs';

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
  async function run(script, ms = 30000) {
    const id = next++;
    proc.send({ id, script });
    const r = await proc.waitFor((l) => l.id === id, ms);
    if (!r.ok) throw new Error(r.error);
    return r.value;
  }
  // The desktop's dark-theme preference, which the page's colour scheme follows.
  const setDark = (dark) => proc.send({ dark });
  return { kind: 'window', xid: String(ready.window), dirs, proc, run, setDark, close: () => proc.stop() };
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
