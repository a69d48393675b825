// A scripted stand-in of the native side, for the cases that the real command layer cannot give
// on demand (a failure at a given step, a history of 700 messages, an answer held back). The page
// and its policy are the embedded files as a page harness serves them; only the bridge's
// http://ipc.localhost calls are answered here, by a table of scripted answers, and every call
// is recorded.
import assert from 'node:assert/strict';
import { after, afterEach, before } from 'node:test';
import { launchChromium, newContext, startHarness, until } from './browser.mjs';
import { closeAll } from './process.mjs';

// Polls `read` (in the test, not the page) until it holds; bounded as `until` is.
export async function eventually(read, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await read();
    if (value) return value;
    if (Date.now() > end) assert.fail(`still ${JSON.stringify(value)} after ${ms} ms`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// A contact view and a message view as the native side writes them.
export function contact(n, over = {}) {
  const id = n.toString(16).padStart(2, '0').repeat(32);
  return {
    id,
    name: `Contact ${n}`,
    short_id: `${id.slice(0, 4)} ${id.slice(4, 8)} ${id.slice(8, 12)} ${id.slice(12, 16)}`,
    status: 'Accepted',
    verified: false,
    pq_confirmed: true,
    unread: 0,
    last_text: null,
    last_ts: 0,
    ...over,
  };
}

export const DAY = 86400000;
export const T0 = Date.UTC(2025, 0, 6, 12, 0, 0); // a Monday, noon UTC

export function message(i, over = {}) {
  return {
    id: i.toString(16).padStart(32, '0'),
    from_me: i % 2 === 0,
    text: `message ${i}`,
    ts: T0 + i * 1000,
    file: null,
    ...over,
  };
}

// The last `limit` of `history`, as `messages` answers; with `textBytes`, only the newest of
// them while the texts taken hold fewer UTF-8 bytes than that; with `before`, the same of the
// messages before the one of that id (none when the history holds no such message).
export function lastOf(history, limit, textBytes, before) {
  const end = before === null || before === undefined ? history.length : Math.max(0, history.findIndex((m) => m.id === before));
  let first = limit === null || limit === undefined || limit >= end ? 0 : end - limit;
  if (textBytes !== null && textBytes !== undefined) {
    let held = 0;
    let i = end;
    while (i > first && held < textBytes) held += Buffer.byteLength(history[--i].text);
    first = i;
  }
  return history.slice(first, end);
}

export const ME = {
  name: 'Dana',
  short_id: 'abcd ef01 2345 6789',
  fingerprint: 'abcdef0123456789'.repeat(4),
  invite: 'https://quenmarrow.app/s#qm2-aaaaa-bbbbb-ccccc-ddddd-eeeee',
  invite_qr:
    '<?xml version="1.0" standalone="yes"?>\n<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="232" height="232" viewBox="0 0 232 232" shape-rendering="crispEdges"><rect x="0" y="0" width="232" height="232" fill="#eee6d8"/><path fill="#0c0b0a" d="M32 32h8v8h-8z"/></svg>',
  invite_error: null,
  mailbox: 'https://mailbox.quenmarrow.app',
};

// A promise with its settle functions, to hold an answer back until the test lets it go.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

// A failure answer: the text that the command rejects with.
export class Failure {
  constructor(text) {
    this.text = text;
  }
}

// An answer lost on its way: the request fails as a broken connection does, whatever the native
// side did with it.
export const LOST = Symbol('lost');

// The answers of a ready account with no contacts and nothing to fetch.
const defaults = {
  status: () => ({ state: 'ready', error: null }),
  me: () => ME,
  contacts: () => [],
  messages: () => [],
  sync: () => [],
  wake: () => [],
  mark_read: () => null,
  accept: () => null,
  block: () => null,
  rename: () => null,
  set_verified: () => null,
};

// One page harness serves the page for every stand-in of a test file.
export async function standInServer() {
  const harness = await startHarness({ name: 'standin' });
  return { url: harness.url, stop: () => harness.proc.stop() };
}

// For a test file whose tests each open one stand-in: one browser and server for the file, and
// after each test the page closed and its problems checked. `session.open(options)` opens the
// stand-in of the running test (options as for openStandIn).
export function standInSession() {
  const session = {
    browser: null,
    server: null,
    user: null,
    async open(options) {
      session.user = await openStandIn(session.browser, session.server, options);
      return session.user;
    },
  };
  before(async () => {
    [session.browser, session.server] = await Promise.all([launchChromium(), standInServer()]);
  });
  after(() => closeAll(() => session.browser?.close(), () => session.server?.stop()));
  afterEach(async () => {
    const u = session.user;
    if (!u) return;
    session.user = null;
    await u.close();
    assert.deepEqual(u.problems, [], 'the page reported problems');
  });
  return session;
}

// Opens the page with `answers` (command -> function(args, calls) returning the value, a
// Failure, LOST, raw bytes (a Uint8Array or Buffer, answered as a raw body), or a promise of any) in
// front of the defaults. `clock`: a fake clock paused at that time from before the page loads.
// `viewport`: the window's size. `path`: the address to open, below the page's origin. `init`: a
// script run before the page's own, at every load. `prepare`: called with the context before the
// page opens (routes: a WebSocket route reaches only documents loaded after it).
export async function openStandIn(browser, server, { answers = {}, clock, viewport, path = '/', init, prepare } = {}) {
  const { context, problems } = await newContext(browser, { clock });
  const table = { ...defaults, ...answers };
  const calls = [];
  let closing = false;
  await context.route('http://ipc.localhost/**', async (route) => {
    const request = route.request();
    const cmd = decodeURIComponent(new URL(request.url()).pathname.slice(1));
    const raw = request.headers()['content-type'] === 'application/octet-stream';
    const args = raw ? request.postDataBuffer() : JSON.parse(request.postData() || '{}');
    calls.push({ cmd, args });
    const answer = table[cmd];
    let value = answer ? await answer(args, calls) : new Failure(`Command ${cmd} not found`);
    if (value === undefined) value = null;
    const answer400 = { status: 400, contentType: 'text/plain; charset=utf-8', body: value?.text };
    const answer200 =
      value instanceof Uint8Array
        ? { status: 200, contentType: 'application/octet-stream', body: Buffer.from(value) }
        : { status: 200, contentType: 'application/json', body: JSON.stringify(value) };
    try {
      if (value === LOST) await route.abort('connectionreset');
      else await route.fulfill(value instanceof Failure ? answer400 : answer200);
    } catch (e) {
      // An answer held back past the end of its test has nobody left to take it.
      if (!closing) throw e;
    }
  });
  if (init) await context.addInitScript({ content: init });
  if (prepare) await prepare(context);
  const page = await context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  await page.goto(`${server.url}${path}`);
  const user = {
    page,
    context,
    calls,
    problems,
    table,
    // The calls of one command, in order.
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd),
    // Polls a page expression until `holds` accepts its value (bounded; real time).
    until: (expression, holds, ms) => until(page, expression, holds, ms),
    // From now on counts the page's commands that have settled, by name, in
    // `window.qmTestSettled`.
    countSettled: () =>
      page.evaluate(`window.qmTestSettled = {};
        invoke = ((f) => (cmd, args) => f(cmd, args).finally(() => {
          window.qmTestSettled[cmd] = (window.qmTestSettled[cmd] ?? 0) + 1;
        }))(invoke);`),
    // Waits until the start is done and the first synchronisation, which it asks for, has ended
    // (real timers). Until that pass has begun, `syncing` is false just the same.
    async firstPass() {
      await user.until(`typeof syncTimer === 'number'`);
      await eventually(() => calls.some((c) => c.cmd === 'sync'));
      await user.until(`!syncing`);
    },
    // Waits until the page has started: some screen shown, or the body replaced.
    started: () =>
      user.until(`[...document.querySelectorAll('.screen')].some((s) => !s.hidden) || !document.querySelector('.screen')`),
    async close() {
      closing = true;
      await context.close();
    },
  };
  return user;
}

// Texts of the elements that match `selector`, as the page shows them.
export const texts = (selector) =>
  `[...document.querySelectorAll(${JSON.stringify(selector)})].map((e) => e.textContent)`;

// The ids of the visible screens and panels.
export const visible = `[...document.querySelectorAll('.screen, .panel')].filter((e) => !e.hidden && !e.closest('[hidden]')).map((e) => e.id)`;
