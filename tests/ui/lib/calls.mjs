// Calls between test pages in Chromium (launched with `media`). `watchCalls` prepares a user's
// browser context before its page opens:
// - the page's STUN list is emptied once its scripts have run, so a peer connection uses only
//   this machine's own addresses, and a peer connection made with any server fails the test at
//   once: no request leaves the machine;
// - the call's frame worker is the page's own worker behind a counter that sees every frame
//   before and after it: `qmTestFrames` holds, per transform ("sealed audio", "opened video",
//   ...), the frames in, the frames out, and those whose length did not change by 28 bytes.
//   With `qmTestWrongKey` set before a call, that call's worker uses another call key;
// - the camera is asked for 320×240 pictures;
// - `qmTestPcs` keeps the peer connections (for their statistics), `qmTestSent` every call step
//   handed to `call_send` (`done` once it was delivered), and `qmTestTones` the audio contexts of
//   the ring tone.

const COUNTER = '/qm-test-call-worker.js';

const counterWorker = `'use strict';
importScripts('/call-worker.js');
const handle = self.onrtctransform;
const wrong = location.search === '?wrong';
const counts = {};
const entered = new WeakMap();
self.onrtctransform = (event) => {
  const { readable, writable, options } = event.transformer;
  const name = (options.seal ? 'sealed ' : 'opened ') + options.kind;
  const c = (counts[name] ??= { in: 0, out: 0, mislength: 0 });
  const change = options.seal ? 28 : -28;
  const before = new TransformStream({
    transform(frame, controller) {
      c.in++;
      entered.set(frame, frame.data.byteLength);
      controller.enqueue(frame);
    },
  });
  const after = new TransformStream({
    transform(frame, controller) {
      c.out++;
      if (frame.data.byteLength !== entered.get(frame) + change) c.mislength++;
      controller.enqueue(frame);
    },
  });
  after.readable.pipeTo(writable).catch(() => {});
  handle({
    transformer: {
      readable: readable.pipeThrough(before),
      writable: after.writable,
      options: wrong ? { ...options, key: 'f0'.repeat(32) } : options,
    },
  });
};
setInterval(() => postMessage(counts), 100);
`;

const pageWatch = `(() => {
  document.addEventListener('DOMContentLoaded', () => ICE_SERVERS.splice(0));
  // The fake camera at 320×240: both pages encode, seal, open, decode and draw every frame in
  // software, and at 640×480 that starves two busy cores.
  const devices = navigator.mediaDevices;
  if (devices) {
    const open = devices.getUserMedia.bind(devices);
    devices.getUserMedia = (c) => open(c && c.video === true ? { ...c, video: { width: 320, height: 240 } } : c);
  }
  window.qmTestPcs = [];
  const Pc = window.RTCPeerConnection;
  if (Pc) {
    window.RTCPeerConnection = class extends Pc {
      constructor(config) {
        if (config && config.iceServers && config.iceServers.length > 0) {
          throw new Error('a test call must not reach a server: ' + JSON.stringify(config.iceServers));
        }
        super(config);
        window.qmTestPcs.push(this);
      }
    };
  }
  window.qmTestFrames = {};
  const PageWorker = window.Worker;
  window.Worker = class extends PageWorker {
    constructor(url, options) {
      const counted = url === 'call-worker.js';
      super(counted ? '${COUNTER}' + (window.qmTestWrongKey ? '?wrong' : '') : url, options);
      if (counted) {
        window.qmTestFrames = {};
        this.addEventListener('message', (e) => (window.qmTestFrames = e.data));
      }
    }
  };
  window.qmTestSent = [];
  const pageFetch = window.fetch;
  window.fetch = async function (input, init) {
    const step = String(input).endsWith('/call_send') ? { ...JSON.parse(init.body).call, done: false } : null;
    if (step) window.qmTestSent.push(step);
    const res = await pageFetch.call(this, input, init);
    if (step) step.done = res.ok;
    return res;
  };
  window.qmTestTones = [];
  const Audio = window.AudioContext;
  if (Audio) {
    window.AudioContext = class extends Audio {
      constructor(...args) {
        super(...args);
        window.qmTestTones.push(this);
      }
    };
  }
})();`;

// For `openUser`'s `prepare`: the context of a user and the address of its harness.
export async function watchCalls(context, url) {
  await context.addInitScript({ content: pageWatch });
  await context.route(`${url}${COUNTER}*`, (route) =>
    route.fulfill({ contentType: 'text/javascript', body: counterWorker }),
  );
}
