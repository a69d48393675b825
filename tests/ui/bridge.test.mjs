// The page's bridge through the real shell (the desktop window) and through the page harness in
// Chromium: the same cases on both, with the real dispatcher behind them.
import assert from 'node:assert/strict';
import { launchChromium, openUser } from './lib/browser.mjs';
import { closeAll } from './lib/process.mjs';
import { after, before, describe, test } from './lib/test.mjs';
import { openWindow } from './lib/window.mjs';

const transports = {
  async window() {
    const w = await openWindow();
    return { target: w, close: () => w.close() };
  },
  async browser() {
    const browser = await launchChromium();
    const user = await openUser(browser);
    return {
      target: user,
      close: () => closeAll(() => user.close(), () => browser.close()),
    };
  },
};

// Bytes of every value, then a pseudo-random run, as a page script expression.
const pattern = `(n) => {
  const b = new Uint8Array(n);
  let x = 0x9e3779b9;
  for (let i = 0; i < n; i++) {
    if (i < 256) { b[i] = i; continue; }
    x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
    b[i] = x & 255;
  }
  return b;
}`;

for (const [name, open] of Object.entries(transports)) {
  describe(`bridge in the ${name}`, () => {
    let t;
    let close;
    before(async () => ({ target: t, close } = await open()));
    after(() => close());

    test('status answers its JSON value', async () => {
      const status = await t.run(`return await window.qmShell.core.invoke('status');`);
      assert.deepEqual(status, { state: 'none', error: null });
    });

    test('a raw body reaches the dispatcher byte for byte and comes back as an ArrayBuffer', async () => {
      const r = await t.run(`
        const make = ${pattern};
        const sent = make(1 << 20);
        const views = [sent, sent.buffer, sent.subarray(1000, 5000)];
        const out = [];
        for (const v of views) {
          const back = await window.qmShell.core.invoke('test_echo', v);
          const want = v instanceof ArrayBuffer ? new Uint8Array(v) : v;
          const got = new Uint8Array(back);
          out.push([back instanceof ArrayBuffer, got.length, got.every((x, i) => x === want[i])]);
        }
        const length = await window.qmShell.core.invoke('test_length', new Uint8Array(0));
        return [out, length];
      `);
      assert.deepEqual(r, [
        [
          [true, 1 << 20, true],
          [true, 1 << 20, true],
          [true, 4000, true],
        ],
        { length: 0 },
      ]);
    });

    test('JSON arguments arrive as sent; no arguments arrive as an empty object', async () => {
      const args = { text: 'h\u00e9llo \u{1F600} "q" \\ \u0000', n: [1, 2.5, null, true] };
      const r = await t.run(`
        return [await window.qmShell.core.invoke('test_echo', ${JSON.stringify(args)}),
                await window.qmShell.core.invoke('test_echo')];
      `);
      assert.deepEqual(r, [args, {}]);
    });

    test('a failed command rejects with its plain error text', async () => {
      const r = await t.run(`
        const out = [];
        for (const cmd of ['lock', 'unlock', 'test_delay']) {
          try {
            await window.qmShell.core.invoke(cmd, { ms: 'soon' });
            out.push('resolved');
          } catch (e) {
            out.push([typeof e, e]);
          }
        }
        return out;
      `);
      assert.deepEqual(r, [
        ['string', 'Command lock not found'],
        ['string', 'Command unlock not found'],
        ['string', 'test_delay wants {"ms": n, "value": v}'],
      ]);
    });

    test('a slow call holds back none made after it', async () => {
      // The slow one takes far longer than the others can, even on a busy machine; its answer is
      // not waited for.
      const order = await t.run(`
        const order = [];
        const { invoke } = window.qmShell.core;
        invoke('test_delay', { ms: 30000, value: 'slow' }).then((v) => order.push(v));
        await Promise.all([
          invoke('test_delay', { ms: 0, value: 'fast' }).then((v) => order.push(v)),
          invoke('status').then((v) => order.push(v.state)),
          invoke('nothing').catch((e) => order.push(e)),
        ]);
        return order;
      `);
      assert.deepEqual(order.sort(), ['Command nothing not found', 'fast', 'none']);
    });

    test('the policy blocks inline scripts, handler and style attributes; the bridge stays', async () => {
      const r = await t.run(`
        const s = document.createElement('script');
        s.textContent = 'window.inlineRan = true;';
        document.body.appendChild(s);
        const box = document.createElement('div');
        box.innerHTML = '<p style="color: rgb(255, 0, 0)">styled</p>';
        document.body.appendChild(box);
        const styled = getComputedStyle(box.firstChild).color;
        const set = document.createElement('p');
        document.body.appendChild(set);
        set.style.color = 'rgb(0, 0, 255)';
        const button = document.createElement('button');
        button.setAttribute('onclick', 'window.handlerRan = true;');
        document.body.appendChild(button);
        button.click();
        const global = Object.getOwnPropertyDescriptor(window, 'qmShell');
        return [window.inlineRan === true, styled, getComputedStyle(set).color, window.handlerRan === true,
                global.writable, global.configurable, Object.isFrozen(window.qmShell.core)];
      `);
      assert.equal(r[0], false, 'inline script ran');
      assert.notEqual(r[1], 'rgb(255, 0, 0)', 'style attribute applied');
      assert.equal(r[2], 'rgb(0, 0, 255)', 'a single style property set by script');
      assert.equal(r[3], false, 'event-handler attribute ran');
      assert.deepEqual(r.slice(4), [false, false, true]);
    });
  });
}
