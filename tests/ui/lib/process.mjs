// Child processes that speak JSON lines: every line they print is kept, and a test waits for the
// first line that matches, with a bounded wait. A child that is never stopped and whose end nobody
// looked at, but that did not end by itself with status 0 (a report at its exit after its test
// passed), fails the file's process as it ends.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const build = path.resolve(process.env.QM_BUILD_DIR || path.join(root, 'build'));
const keyringSession = path.join(root, 'tests/ui/keyring-session');

// The children started here that nobody has stopped or asked how they ended.
const unwatched = new Set();
const endedBadly = (exited) => exited.code !== 0 || exited.signal !== null;
process.on('exit', () => {
  for (const child of unwatched) {
    const exited = child.exited();
    if (!exited || !endedBadly(exited)) continue;
    console.error(`${child.name} ended with ${JSON.stringify(exited)} and was never stopped: ${child.stderr().slice(-4000)}`);
    process.exitCode = 1;
  }
});

// `cwd`: where the child runs; a relative path it is given lands there, not in the checkout.
// `name`: what its failures call it.
export function start(command, args, env = {}, cwd = undefined, name = path.basename(command)) {
  const child = spawn(command, args, {
    cwd,
    env: { ...process.env, ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const lines = [];
  const waiters = new Set();
  let stderr = '';
  let exited = null;
  const exit = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      exited = { code, signal };
      for (const w of waiters) w.fail();
      resolve(exited);
    });
  });
  child.stderr.on('data', (d) => (stderr += d));
  // A child that has gone shows by its exit, not by a failed write to it.
  child.stdin.on('error', () => {});
  readline.createInterface({ input: child.stdout }).on('line', (text) => {
    let line;
    try {
      line = JSON.parse(text);
    } catch {
      return;
    }
    lines.push(line);
    for (const w of waiters) w.check(line);
  });

  // The first line (printed or still to come) for which `match` holds.
  function waitFor(match, ms = 30000) {
    const seen = lines.find(match);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const w = {
        check(line) {
          if (match(line)) done(() => resolve(line));
        },
        fail() {
          done(() => reject(new Error(`${name} ended (${JSON.stringify(exited)}): ${stderr}`)));
        },
      };
      const timer = setTimeout(
        () => done(() => reject(new Error(`no answer from ${name} in ${ms} ms: ${stderr}`))),
        ms,
      );
      function done(settle) {
        clearTimeout(timer);
        waiters.delete(w);
        settle();
      }
      waiters.add(w);
      if (exited) w.fail();
    });
  }

  const watch = { name, exited: () => exited, stderr: () => stderr };
  unwatched.add(watch);

  return {
    child,
    lines,
    // How it ended, for a caller that looks at that itself.
    get exit() {
      unwatched.delete(watch);
      return exit;
    },
    waitFor,
    stderr: () => stderr,
    send: (value) => child.stdin.write(JSON.stringify(value) + '\n'),
    // Closing standard input ends the harnesses; a kill ends anything else. A child that did not
    // end by itself with status 0 (a crash, a report at its exit, one that had to be killed)
    // fails the caller, whether it ended now or earlier.
    async stop() {
      unwatched.delete(watch);
      if (!exited) {
        child.stdin.end();
        const t = setTimeout(() => child.kill('SIGKILL'), 5000);
        await exit;
        clearTimeout(t);
      }
      if (endedBadly(exited)) {
        throw new Error(`${name} ended with ${JSON.stringify(exited)}: ${stderr.slice(-4000)}`);
      }
    },
  };
}

// A test user's own folders: HOME and XDG_DATA_HOME (where its key store lives), the data
// directory that the harness is given for the account, and the download directory that the
// user's directory settings name (where backups and saved files go).
export function userDirs(name) {
  const home = mkdtempSync(path.join(tmpdir(), `qm-${name}-`));
  const dirs = {
    home,
    data: path.join(home, 'app'),
    run: path.join(home, 'run'),
    downloads: path.join(home, 'Downloads'),
  };
  mkdirSync(dirs.run, { mode: 0o700 });
  mkdirSync(dirs.downloads);
  mkdirSync(path.join(home, 'config'));
  writeFileSync(path.join(home, 'config/user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
  return dirs;
}

// Starts `args` under a private D-Bus session with a fresh gnome-keyring, as the user `dirs`.
export function startAsUser(dirs, args, env = {}) {
  const userEnv = {
    HOME: dirs.home,
    XDG_DATA_HOME: path.join(dirs.home, 'share'),
    XDG_CONFIG_HOME: path.join(dirs.home, 'config'),
    XDG_CACHE_HOME: path.join(dirs.home, 'cache'),
    XDG_RUNTIME_DIR: dirs.run,
    NO_AT_BRIDGE: '1',
    ...env,
  };
  return start('dbus-run-session', ['--', keyringSession, ...args], userEnv, undefined, path.basename(args[0]));
}

// Closes what a test file or a test user opened: each step in order, whatever the steps before it
// did (a step is a function, or an array of them run together), then throws what failed. A
// harness or window that fails at its exit so fails its caller (a test's hook) at once, by name,
// and leaves nothing open (a browser, the mailbox) that would hold the file's process until the
// runner's limit.
export async function closeAll(...steps) {
  const failures = [];
  for (const step of steps) {
    const ends = await Promise.allSettled([step].flat().map(async (close) => close()));
    for (const end of ends) if (end.status === 'rejected') failures.push(end.reason);
  }
  if (failures.length === 1) throw failures[0];
  if (failures.length > 1) throw new AggregateError(failures, failures.map((e) => e.message).join('\n'));
}
