'use strict';

// The frame worker of a call: every encoded audio and video frame that leaves this device is
// sealed once more, and every one that arrives is opened, under AES-256-GCM keys derived from the
// call key. The call key travels inside the offer through the post-quantum ratchet, so recorded
// media stays closed even to someone who later breaks the classical key exchange of WebRTC.
// A frame that does not open is dropped, never played.
//
// Sealed frame: clear prefix | ciphertext and 16-byte tag | 12-byte IV. The prefix is the
// additional data; the IV is a 4-byte random prefix of the transform and a 64-bit big-endian
// frame counter from 0.

const INFO = 'Quenmarrow-v2:call-frame:';
const TAG_BYTES = 16;
const IV_BYTES = 12;
const OVERHEAD = TAG_BYTES + IV_BYTES;

function hex(text) {
  if (typeof text !== 'string' || !/^[0-9a-f]{64}$/i.test(text)) throw new Error('bad call key');
  const bytes = new Uint8Array(32);
  for (let i = 0; i < 32; i++) bytes[i] = parseInt(text.slice(2 * i, 2 * i + 2), 16);
  return bytes;
}

// One key per sender role and media kind; it can seal and open, and never leaves Web Crypto.
async function frameKey({ key, sender, kind }) {
  const material = await crypto.subtle.importKey('raw', hex(key), 'HKDF', false, ['deriveKey']);
  return crypto.subtle.deriveKey(
    {
      name: 'HKDF',
      hash: 'SHA-256',
      salt: new Uint8Array(32),
      info: new TextEncoder().encode(`${INFO}${sender}:${kind}`),
    },
    material,
    { name: 'AES-GCM', length: 256 },
    false,
    ['encrypt', 'decrypt'],
  );
}

// The bytes that stay readable, because the media stack tells key frames from the rest by them
// (the sizes are those of VP8, the only video codec that calls offer).
function clearBytes(kind, frame, length) {
  const size = kind === 'audio' ? 1 : frame.type === 'key' ? 10 : 3;
  return Math.min(size, length);
}

function sealer(kind) {
  const prefix = crypto.getRandomValues(new Uint8Array(4));
  let counter = 0n;
  return async (key, frame, controller) => {
    const data = new Uint8Array(frame.data);
    const n = clearBytes(kind, frame, data.length);
    const iv = new Uint8Array(IV_BYTES);
    iv.set(prefix);
    new DataView(iv.buffer).setBigUint64(4, counter);
    counter += 1n;
    const sealed = new Uint8Array(
      await crypto.subtle.encrypt(
        { name: 'AES-GCM', iv, additionalData: data.subarray(0, n) },
        key,
        data.subarray(n),
      ),
    );
    const out = new Uint8Array(n + sealed.length + IV_BYTES);
    out.set(data.subarray(0, n));
    out.set(sealed, n);
    out.set(iv, n + sealed.length);
    frame.data = out.buffer;
    controller.enqueue(frame);
  };
}

// Keeps no record of IVs: a frame that arrives twice opens twice.
function opener(kind) {
  return async (key, frame, controller) => {
    const data = new Uint8Array(frame.data);
    const n = clearBytes(kind, frame, data.length);
    if (data.length < n + OVERHEAD) return;
    let plain;
    try {
      plain = await crypto.subtle.decrypt(
        { name: 'AES-GCM', iv: data.subarray(data.length - IV_BYTES), additionalData: data.subarray(0, n) },
        key,
        data.subarray(n, data.length - IV_BYTES),
      );
    } catch {
      return; // not sealed under this call's key, or changed on the way
    }
    const out = new Uint8Array(n + plain.byteLength);
    out.set(data.subarray(0, n));
    out.set(new Uint8Array(plain), n);
    frame.data = out.buffer;
    controller.enqueue(frame);
  };
}

// One transform per sender and receiver of the call, each with its own key, IV prefix and counter.
// Frames wait for the key in their order, so none passes before it is ready; a key that cannot be
// derived fails the stream and nothing passes in that direction.
self.onrtctransform = (event) => {
  const { readable, writable, options } = event.transformer;
  const key = frameKey(options);
  key.catch(() => {}); // a failure is met by the frames that wait for the key
  const step = options.seal ? sealer(options.kind) : opener(options.kind);
  readable
    .pipeThrough(
      new TransformStream({
        async transform(frame, controller) {
          await step(await key, frame, controller);
        },
      }),
    )
    .pipeTo(writable)
    .catch(() => {}); // the failed stream is the whole effect
};
