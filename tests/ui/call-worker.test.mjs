// The call's frame worker, run in Chromium as the page serves it, against an independent
// computation in Node (HKDF-SHA-256 and aes-256-gcm of its crypto module): frames that the worker
// seals open here, frames sealed here open in the worker, and everything else is dropped. The
// worker gets its frames from a small driver that hands it a transform's streams and options,
// as the engine does for an encoded-frame script transform.
import assert from 'node:assert/strict';
import { createCipheriv, createDecipheriv, hkdfSync, randomBytes } from 'node:crypto';
import { launchChromium, openUser } from './lib/browser.mjs';
import { closeAll } from './lib/process.mjs';
import { after, before, describe, test } from './lib/test.mjs';

const driver = `'use strict';
importScripts('/call-worker.js');
const handle = self.onrtctransform;
// The keys that the worker seals and opens with, each with what became of an attempt to export it.
const keys = [];
for (const use of ['encrypt', 'decrypt']) {
  const real = crypto.subtle[use].bind(crypto.subtle);
  crypto.subtle[use] = (params, key, data) => {
    keys.push(
      crypto.subtle.exportKey('raw', key).then(
        () => ({ use, exported: true }),
        (e) => ({ use, exported: e.name, extractable: key.extractable, usages: key.usages, algorithm: key.algorithm }),
      ),
    );
    return real(params, key, data);
  };
}
self.onmessage = ({ data: { options, frames } }) => {
  const out = [];
  const readable = new ReadableStream({
    start(controller) {
      for (const frame of frames) controller.enqueue(frame);
      controller.close();
    },
  });
  const writable = new WritableStream({
    write(frame) {
      out.push({ type: frame.type, data: frame.data });
    },
    async close() {
      postMessage({ failed: false, frames: out, keys: await Promise.all(keys) });
    },
    async abort() {
      postMessage({ failed: true, frames: out, keys: await Promise.all(keys) });
    },
  });
  handle({ transformer: { readable, writable, options } });
};`;

// Node's side of the frame format.
function frameKey(callKey, sender, kind) {
  const info = `Quenmarrow-v2:call-frame:${sender}:${kind}`;
  return Buffer.from(hkdfSync('sha256', Buffer.from(callKey, 'hex'), Buffer.alloc(32), info, 32));
}

function nodeSeal(key, n, plain, iv) {
  const cipher = createCipheriv('aes-256-gcm', key, iv);
  cipher.setAAD(plain.subarray(0, n));
  const body = Buffer.concat([cipher.update(plain.subarray(n)), cipher.final()]);
  return Buffer.concat([plain.subarray(0, n), body, cipher.getAuthTag(), iv]);
}

// The plain frame, or null when it does not open.
function nodeOpen(key, n, sealed) {
  const iv = sealed.subarray(sealed.length - 12);
  const tag = sealed.subarray(sealed.length - 28, sealed.length - 12);
  const decipher = createDecipheriv('aes-256-gcm', key, iv);
  decipher.setAAD(sealed.subarray(0, n));
  decipher.setAuthTag(tag);
  try {
    const rest = Buffer.concat([decipher.update(sealed.subarray(n, sealed.length - 28)), decipher.final()]);
    return Buffer.concat([sealed.subarray(0, n), rest]);
  } catch {
    return null;
  }
}

const callKey = () => randomBytes(32).toString('hex');

// The prefix that stays clear, by the frame format: 1 byte of audio, 10 of a video key frame,
// 3 of any other video frame.
const KINDS = [
  { kind: 'audio', type: undefined, n: 1 },
  { kind: 'video', type: 'key', n: 10 },
  { kind: 'video', type: 'delta', n: 3 },
];

describe('the call frame worker', () => {
  let browser;
  let u;
  before(async () => {
    browser = await launchChromium();
    u = await openUser(browser, {
      name: 'frames',
      prepare: (context, url) =>
        context.route(`${url}/qm-test-driver.js`, (route) =>
          route.fulfill({ contentType: 'text/javascript', body: driver }),
        ),
    });
  });
  after(() => closeAll(() => u?.close(), () => browser?.close()));

  // Runs one transform in a fresh worker: the frames ({ type, data: Buffer }) in, what passed out.
  async function transform(options, frames) {
    const result = await u.page.evaluate(
      ([options, frames]) =>
        new Promise((resolve, reject) => {
          const w = new Worker('/qm-test-driver.js');
          const timer = setTimeout(() => reject(new Error('the worker did not finish')), 30000);
          const settle = (value) => {
            clearTimeout(timer);
            w.terminate();
            resolve(value);
          };
          w.onerror = (e) => settle({ error: e.message });
          w.onmessage = (e) =>
            settle({
              keys: e.data.keys,
              failed: e.data.failed,
              frames: e.data.frames.map((f) => ({ type: f.type, data: Array.from(new Uint8Array(f.data)) })),
            });
          const given = frames.map((f) => ({ ...f, data: new Uint8Array(f.data).buffer }));
          w.postMessage({ options, frames: given });
        }),
      [options, frames.map((f) => ({ ...f, data: Array.from(f.data) }))],
    );
    assert.equal(result.error, undefined);
    return {
      keys: result.keys,
      failed: result.failed,
      frames: result.frames.map((f) => ({ ...f, data: Buffer.from(f.data) })),
    };
  }

  test('sealed frames open in Node: clear prefix, 28 bytes more, IV prefix and counter from 0', async () => {
    for (const { kind, type, n } of KINDS) {
      for (const sender of ['caller', 'callee']) {
        const key = callKey();
        const plains = [40, 1200, 11, 300].map((len) => randomBytes(len));
        const { failed, frames } = await transform(
          { seal: true, kind, sender, key },
          plains.map((data) => ({ type, data })),
        );
        const what = `${kind} ${type} ${sender}`;
        assert.equal(failed, false, what);
        assert.equal(frames.length, plains.length, what);
        const ivPrefix = frames[0].data.subarray(frames[0].data.length - 12, frames[0].data.length - 8);
        for (const [i, { data, type: t }] of frames.entries()) {
          assert.equal(t, type, what);
          assert.equal(data.length, plains[i].length + 28, what);
          assert.deepEqual(data.subarray(0, n), plains[i].subarray(0, n), `${what}: prefix in clear`);
          const iv = data.subarray(data.length - 12);
          assert.deepEqual(iv.subarray(0, 4), ivPrefix, `${what}: one IV prefix per transform`);
          assert.equal(iv.readBigUInt64BE(4), BigInt(i), `${what}: counter`);
          assert.deepEqual(nodeOpen(frameKey(key, sender, kind), n, data), plains[i], what);
          // The key is the sender role's and the kind's own.
          const other = sender === 'caller' ? 'callee' : 'caller';
          assert.equal(nodeOpen(frameKey(key, other, kind), n, data), null, what);
          assert.equal(nodeOpen(frameKey(key, sender, kind === 'audio' ? 'video' : 'audio'), n, data), null, what);
        }
      }
    }
  });

  test('each sending transform draws its own IV prefix and counts from 0', async () => {
    const key = callKey();
    const frame = { type: 'delta', data: randomBytes(50) };
    const ivs = [];
    for (let i = 0; i < 2; i++) {
      const { frames } = await transform({ seal: true, kind: 'video', sender: 'caller', key }, [frame]);
      ivs.push(frames[0].data.subarray(frames[0].data.length - 12));
    }
    assert.notDeepEqual(ivs[0].subarray(0, 4), ivs[1].subarray(0, 4));
    assert.deepEqual(ivs.map((iv) => iv.readBigUInt64BE(4)), [0n, 0n]);
  });

  test('the worker opens what Node sealed and drops, in order, every frame that does not open', async () => {
    for (const { kind, type, n } of KINDS) {
      const key = callKey();
      const own = frameKey(key, 'caller', kind);
      const iv = (i) => Buffer.concat([Buffer.from([9, 8, 7, 6]), Buffer.from(i.toString(16).padStart(16, '0'), 'hex')]);
      const plains = [randomBytes(60), randomBytes(700), randomBytes(n + 1)];
      const good = plains.map((p, i) => nodeSeal(own, n, p, iv(i)));
      const tampered = Buffer.from(good[1]);
      tampered[0] ^= 1;
      const cases = [
        good[0],
        tampered, // the clear prefix changed on the way
        nodeSeal(frameKey(callKey(), 'caller', kind), n, plains[1], iv(1)), // another call key
        nodeSeal(frameKey(key, 'callee', kind), n, plains[1], iv(1)), // the other role's key
        nodeSeal(frameKey(key, 'caller', kind === 'audio' ? 'video' : 'audio'), n, plains[1], iv(1)),
        Buffer.from(plains[1]), // never sealed
        good[1].subarray(0, n + 27), // too short to be sealed
        good[1],
        good[1], // a repeat opens again: no record of IVs is kept
        good[2],
      ];
      const { failed, frames } = await transform(
        { seal: false, kind, sender: 'caller', key },
        cases.map((data) => ({ type, data })),
      );
      assert.equal(failed, false);
      assert.deepEqual(
        frames.map((f) => f.data),
        [plains[0], plains[1], plains[1], plains[2]],
        `${kind} ${type}`,
      );
    }
  });

  test('a frame shorter than its prefix is sealed whole in clear, and the other side drops it', async () => {
    const key = callKey();
    const short = [
      // [kind, type, frame, opens on the other side]
      ['audio', undefined, randomBytes(1), true], // 1 clear byte, empty ciphertext: 29 bytes
      ['video', 'delta', randomBytes(2), false], // 2 of 3 prefix bytes: too short to open
      ['video', 'key', randomBytes(9), false],
    ];
    for (const [kind, type, plain, opens] of short) {
      const sealed = await transform({ seal: true, kind, sender: 'callee', key }, [{ type, data: plain }]);
      const data = sealed.frames[0].data;
      assert.equal(data.length, plain.length + 28);
      assert.deepEqual(data.subarray(0, plain.length), plain);
      assert.deepEqual(nodeOpen(frameKey(key, 'callee', kind), plain.length, data), plain);
      const opened = await transform({ seal: false, kind, sender: 'callee', key }, [{ type, data }]);
      assert.deepEqual(
        opened.frames.map((f) => f.data),
        opens ? [plain] : [],
        `${kind} ${type} of ${plain.length} bytes`,
      );
    }
  });

  test('the frame keys seal and open only, and cannot be exported', async () => {
    const key = callKey();
    const plain = randomBytes(40);
    const sealed = await transform({ seal: true, kind: 'audio', sender: 'caller', key }, [{ data: plain }]);
    const opened = await transform({ seal: false, kind: 'audio', sender: 'caller', key }, [{ data: sealed.frames[0].data }]);
    assert.deepEqual(opened.frames.map((f) => f.data), [plain]);
    const refused = (use) => ({
      use,
      exported: 'InvalidAccessError',
      extractable: false,
      usages: ['encrypt', 'decrypt'],
      algorithm: { name: 'AES-GCM', length: 256 },
    });
    assert.deepEqual([...sealed.keys, ...opened.keys], [refused('encrypt'), refused('decrypt')]);
  });

  test('a call key that cannot be used fails the stream: no frame passes', async () => {
    for (const seal of [true, false]) {
      const { failed, frames } = await transform({ seal, kind: 'audio', sender: 'caller', key: 'zz'.repeat(32) }, [
        { data: randomBytes(40) },
      ]);
      assert.equal(failed, true);
      assert.deepEqual(frames, []);
    }
    assert.deepEqual(u.problems, []);
  });
});
