// Calls between two users in Chromium with a fake camera and microphone, each with the real
// command layer behind a page harness and the real test mailbox between them: the offer, the
// answer and the end steps go through the conversation, the media directly over this machine's
// loopback (no STUN server: nothing leaves the machine), and every frame through the call's worker.
import assert from 'node:assert/strict';
import { launchChromium, openUser } from './lib/browser.mjs';
import { watchCalls } from './lib/calls.mjs';
import { startMailbox } from './lib/mailbox.mjs';
import { closeAll } from './lib/process.mjs';
import { after, before, describe, test } from './lib/test.mjs';

const LONG = 60000; // steps through the mailbox, with proofs of work: generous, bounded
const CLOCK = /^\d+:\d\d$/;

const shown = (u, selector) => u.page.evaluate(`!document.querySelector(${JSON.stringify(selector)}).hidden`);
const text = (u, selector) => u.page.textContent(selector);
const statusIs = (u, want) =>
  u.until(`document.querySelector('#call-status').textContent`, (v) => (want instanceof RegExp ? want.test(v) : v === want), LONG);
// The steps of one call that `u` handed to `call_send`, and the id of the last offer it sent.
const sent = (u, id) =>
  u.page.evaluate(`qmTestSent.filter((s) => s.id === '${id}').map((s) => s.kind === 'end' ? 'end ' + s.reason : s.kind)`);
const lastOffer = (u) => u.page.evaluate(`qmTestSent.findLast((s) => s.kind === 'offer').id`);
const frames = (u) => u.page.evaluate(`qmTestFrames`);

// The visible parts of the bar.
const BAR = `(() => {
  const q = (s) => document.querySelector(s);
  const buttons = ['#call-answer', '#call-answer-video', '#call-mute', '#call-camera', '#call-end'];
  return {
    shown: !q('#call').hidden,
    video: q('#call').classList.contains('video'),
    name: q('#call-name').textContent,
    note: q('#call-note').textContent,
    buttons: buttons.filter((b) => !q(b).hidden).map((b) => q(b).textContent),
    self: !q('#call-self').hidden,
    callButtonsDisabled: q('#chat-call').disabled && q('#chat-video').disabled,
  };
})()`;
const bar = (u) => u.page.evaluate(BAR);

// From now on keeps, in `qmTestBarAt`, the bar as it is when `u`'s status first reads `text`: the
// bar shows the text that ended a call for a few seconds only.
const keepBarAt = (u, text) =>
  u.page.evaluate(`window.qmTestBarAt = null;
    new MutationObserver((_, observer) => {
      if (document.querySelector('#call-status').textContent !== ${JSON.stringify(text)}) return;
      window.qmTestBarAt = ${BAR};
      observer.disconnect();
    }).observe(document.querySelector('#call-status'), { childList: true, characterData: true, subtree: true });`);

// The bar of a voice call, with whatever a state changes.
const VOICE_BAR = { shown: true, video: false, name: '', note: '', buttons: [], self: false, callButtonsDisabled: true };

// Waits until the worker of `u`'s call has passed `n` frames out of each named transform.
const passed = (u, names, n = 20) =>
  u.until(`qmTestFrames`, (f) => names.every((name) => f[name]?.out >= n), LONG);

// The last peer connection's incoming video: packets arrived, frames decoded, and its codec.
const inboundVideo = `(async () => {
  const stats = [...(await qmTestPcs.at(-1).getStats()).values()];
  const s = stats.find((s) => s.type === 'inbound-rtp' && s.kind === 'video');
  return s ? { packets: s.packetsReceived, decoded: s.framesDecoded, codec: stats.find((c) => c.id === s.codecId)?.mimeType } : null;
})()`;

// Holds `u`'s synchronisations until the returned function is called. A pass already on its way
// ends first (passes never overlap), so once this returns nothing reaches `u` until the release.
// The route stays, passing every later pass straight on (taking it away while a held pass is
// being handed on can leave that pass unanswered).
async function holdSyncs(u) {
  let open;
  const gate = new Promise((resolve) => (open = resolve));
  let held = 0;
  await u.page.route('http://ipc.localhost/sync', async (route) => {
    held++;
    await gate;
    await route.fallback();
  });
  await u.until(`syncing`, (busy) => !busy || held > 0, LONG);
  return open;
}

async function account(u, name, mailbox) {
  await u.until(`!document.querySelector('#welcome').hidden`, undefined, LONG);
  await u.run(`await invoke('create', { name: ${JSON.stringify(name)}, mailbox: ${JSON.stringify(mailbox.url)}, passphrase: '' });
    await enterApp();`);
  await u.until(`me !== null && hasLink(me)`, undefined, LONG);
}

describe('calls between two browsers', () => {
  let mailbox;
  let browser;
  let alice;
  let bob;
  const users = () => [alice, bob];
  const clean = () => {
    for (const u of users()) assert.deepEqual(u.problems, [], 'the page reported problems');
  };

  before(async () => {
    mailbox = await startMailbox();
    browser = await launchChromium({ mailbox, media: true });
    [alice, bob] = await Promise.all(
      ['alice', 'bob'].map((name) => openUser(browser, { mailbox, name, prepare: watchCalls })),
    );
  });
  after(() => closeAll([() => alice?.close(), () => bob?.close()], () => browser?.close(), () => mailbox?.stop()));

  test('two accepted contacts see the call buttons', async () => {
    await Promise.all([account(alice, 'Alice', mailbox), account(bob, 'Bob', mailbox)]);
    const link = await alice.page.evaluate(`me.invite`);
    await bob.run(`const id = await invoke('add_contact', { code: ${JSON.stringify(link)}, name: null });
      await refreshContacts();
      await openChat(id);
      await invoke('send', { id, text: 'Hello' });`);
    await alice.until(`contacts.length === 1 && contacts[0].status === 'Request'`, undefined, LONG);
    await alice.run(`const id = contacts[0].id;
      await invoke('accept', { id });
      await invoke('send', { id, text: 'Hi' });
      await refreshContacts();
      await openChat(id);`);
    await bob.until(`document.querySelector('#chat-name').textContent === 'Alice'`, undefined, LONG);
    for (const u of users()) {
      assert.equal(await shown(u, '#chat-call'), true);
      assert.equal(await shown(u, '#chat-video'), true);
      assert.equal(await shown(u, '#call'), false);
    }
    clean();
  });

  test('a voice call rings, is answered, carries sealed frames both ways and is hung up', async () => {
    await alice.page.click('#chat-call');
    assert.equal(await text(alice, '#call-status'), 'Calling Bob');
    assert.deepEqual(await bar(alice), {
      ...VOICE_BAR,
      note: 'Calls connect directly, so Bob can see your IP address.',
      buttons: ['Mute', 'Cancel'],
    });

    await statusIs(bob, 'Alice is calling');
    assert.deepEqual(await bar(bob), {
      ...VOICE_BAR,
      note: 'Answering connects you directly, so Alice can see your IP address.',
      buttons: ['Answer', 'Decline'],
    });
    assert.equal(await bob.page.evaluate(`qmTestTones.length === 1 && qmTestTones[0].state !== 'closed'`), true);

    await bob.page.click('#call-answer');
    for (const [u, who] of [
      [alice, 'Bob'],
      [bob, 'Alice'],
    ]) {
      await statusIs(u, CLOCK);
      assert.deepEqual(await bar(u), { ...VOICE_BAR, name: who, buttons: ['Mute', 'Hang up'] });
      assert.equal(await u.page.evaluate(`qmTestPcs.at(-1).getConfiguration().iceServers.length`), 0);
    }
    assert.equal(await bob.page.evaluate(`qmTestTones[0].state`), 'closed');

    // Each side seals what it sends and opens what it gets, 28 bytes each way; no video at all.
    for (const u of users()) {
      await passed(u, ['sealed audio', 'opened audio']);
      const f = await frames(u);
      assert.deepEqual(Object.keys(f).sort(), ['opened audio', 'sealed audio']);
      for (const [name, c] of Object.entries(f)) assert.equal(c.mislength, 0, name);
      assert.equal(await u.page.evaluate(`document.querySelector('#call-remote').srcObject.getAudioTracks().length`), 1);
    }
    // The clock runs.
    await alice.until(`document.querySelector('#call-status').textContent`, (v) => CLOCK.test(v) && v !== '0:00');

    for (const u of users()) await keepBarAt(u, 'Call ended.');
    await alice.page.click('#call-end');
    assert.equal(await text(alice, '#call-status'), 'Call ended.');
    await statusIs(bob, 'Call ended.');
    for (const u of users()) {
      const b = await u.until(`window.qmTestBarAt`);
      assert.deepEqual([b.shown, b.buttons, b.name, b.callButtonsDisabled], [true, [], '', false]);
      assert.equal(await u.page.evaluate(`qmTestPcs.at(-1).connectionState`), 'closed');
    }
    const offer = await lastOffer(alice);
    assert.deepEqual(await sent(alice, offer), ['offer', 'end hangup']);
    assert.deepEqual(await sent(bob, offer), ['answer']);
    // The offer is a line of both conversations; the bar goes after its text has shown a while.
    await bob.until(`[...document.querySelectorAll('#messages li:not(.mine) .bubble')].at(-1)?.textContent`, (v) => v === 'Voice call', LONG);
    for (const u of users()) await u.until(`document.querySelector('#call').hidden`);
    clean();
  });

  test('a video call answered with video: both pictures, VP8, toggles', async () => {
    await bob.page.click('#chat-video');
    await statusIs(alice, 'Bob is calling with video');
    assert.deepEqual((await bar(alice)).buttons, ['Answer', 'Answer with video', 'Decline']);
    assert.equal((await bar(alice)).video, false); // no stage while it rings
    assert.equal((await bar(bob)).video, true);
    await alice.page.click('#call-answer-video');
    for (const u of users()) {
      await statusIs(u, CLOCK);
      const b = await bar(u);
      assert.deepEqual([b.video, b.self, b.buttons], [true, true, ['Mute', 'Camera off', 'Hang up']]);
      await passed(u, ['sealed audio', 'opened audio', 'sealed video', 'opened video']);
      for (const [name, c] of Object.entries(await frames(u))) assert.equal(c.mislength, 0, name);
      const video = await u.until(inboundVideo, (v) => v?.decoded > 5, LONG);
      assert.equal(video.codec, 'video/VP8');
    }

    const tracksEnabled = (kind) =>
      alice.page.evaluate(`qmTestPcs.at(-1).getSenders().filter((s) => s.track && s.track.kind === '${kind}').map((s) => s.track.enabled)`);
    for (const [button, kind, labels] of [
      ['#call-mute', 'audio', ['Mute', 'Unmute']],
      ['#call-camera', 'video', ['Camera off', 'Camera on']],
    ]) {
      await alice.page.click(button);
      assert.equal(await text(alice, button), labels[1]);
      assert.equal(await alice.page.getAttribute(button, 'aria-pressed'), 'true');
      assert.deepEqual(await tracksEnabled(kind), [false]);
      await alice.page.click(button);
      assert.equal(await text(alice, button), labels[0]);
      assert.deepEqual(await tracksEnabled(kind), [true]);
    }

    await bob.page.click('#call-end');
    await statusIs(alice, 'Call ended.');
    assert.equal(await text(bob, '#call-status'), 'Call ended.');
    assert.equal((await bar(alice)).video, false);
    clean();
  });

  test('a hang-up that arrives after the connection failed says the call ended', async () => {
    await bob.page.click('#chat-call');
    await statusIs(alice, 'Bob is calling');
    await alice.page.click('#call-answer');
    for (const u of users()) await statusIs(u, CLOCK);
    // Bob's hang-up waits in the mailbox while Alice's connection notices the end first.
    const release = await holdSyncs(alice);
    await bob.page.click('#call-end');
    assert.equal(await text(bob, '#call-status'), 'Call ended.');
    await alice.run(`const pc = qmTestPcs.at(-1);
      Object.defineProperty(pc, 'connectionState', { value: 'failed' });
      pc.dispatchEvent(new Event('connectionstatechange'));`);
    assert.equal(await text(alice, '#call-status'), 'The call was cut off.');
    release();
    await statusIs(alice, 'Call ended.');
    for (const u of users()) await u.until(`document.querySelector('#call').hidden`, undefined, LONG);
    clean();
  });

  test('with another call key on one side the call connects, but no frame of the other side opens', async () => {
    await bob.page.evaluate(`window.qmTestWrongKey = true`);
    await alice.page.click('#chat-video');
    await statusIs(bob, 'Alice is calling with video');
    // "Answer" on a video call: the microphone only; the stage shows the caller's picture.
    await bob.page.click('#call-answer');
    for (const u of users()) await statusIs(u, CLOCK);
    assert.deepEqual(await bar(bob), { ...VOICE_BAR, video: true, name: 'Alice', buttons: ['Mute', 'Hang up'] });
    // Frames arrive on both sides and none opens; video packets come in and nothing is decoded.
    await bob.until(`qmTestFrames`, (f) => f['opened video']?.in >= 20 && f['opened audio']?.in >= 20, LONG);
    await alice.until(`qmTestFrames`, (f) => f['opened audio']?.in >= 20 && f['sealed video']?.out >= 20, LONG);
    assert.equal((await frames(bob))['opened video'].out, 0);
    assert.equal((await frames(bob))['opened audio'].out, 0);
    assert.equal((await frames(alice))['opened audio'].out, 0);
    assert.equal((await frames(bob))['sealed video'], undefined);
    const video = await bob.until(inboundVideo, (v) => v?.packets > 50, LONG);
    assert.equal(video.decoded, 0);

    await bob.page.evaluate(`window.qmTestWrongKey = false`);
    await alice.page.click('#call-end');
    await statusIs(bob, 'Call ended.');
    clean();
  });

  test('a callee whose microphone is refused ends the call, and the caller learns it failed', async () => {
    // A stand-in for the refusal: this browser grants every capture by itself.
    await bob.page.evaluate(`window.qmTestCapture = navigator.mediaDevices.getUserMedia;
      navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('Permission denied', 'NotAllowedError'));`);
    await alice.page.click('#chat-call');
    await statusIs(bob, 'Alice is calling');
    await bob.page.click('#call-answer');
    await statusIs(bob, 'Quenmarrow needs the microphone for calls. Allow it and try again.');
    await statusIs(alice, "The call couldn't connect.");
    assert.deepEqual(await sent(bob, await lastOffer(alice)), ['end failed']);
    await bob.page.evaluate(`navigator.mediaDevices.getUserMedia = window.qmTestCapture;`);
    clean();
  });

  test('an offer the callee cannot apply ends with our text, never the engine\'s', async () => {
    // The caller's description is the caller's own text; the engine quotes it in its failure.
    const id = 'ab'.repeat(16);
    const sdp = 'v=0\r\nYOUR ACCOUNT IS LOCKED. Restore it at https://evil.example/restore\r\n';
    await alice.run(`await invoke('call_send', {
      id: contacts.find((c) => c.name === 'Bob').id,
      call: { id: '${id}', kind: 'offer', video: false, key: '${'cd'.repeat(32)}', sdp: ${JSON.stringify(sdp)} },
    });`);
    await statusIs(bob, 'Alice is calling');
    await bob.page.click('#call-answer');
    await statusIs(bob, "The call couldn't be set up.");
    assert.deepEqual(await sent(bob, id), ['end failed']);
    assert.equal(await bob.page.evaluate(`document.body.innerText.includes('LOCKED')`), false);
    clean();
  });

  test('"Cancel" while the offer is on its way ends the call at once and takes the offer back', async () => {
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await alice.context.route('http://ipc.localhost/call_send', async (route) => {
      await held;
      await route.fallback();
    }, { times: 1 });
    await alice.page.click('#chat-call');
    await alice.until(`qmTestSent.at(-1).kind === 'offer' && !qmTestSent.at(-1).done`, undefined, LONG);
    await alice.page.click('#call-end');
    assert.equal(await text(alice, '#call-status'), 'Call ended.');
    const offer = await lastOffer(alice);
    assert.deepEqual(await sent(alice, offer), ['offer']);
    release();
    await statusIs(bob, 'Missed call.');
    assert.deepEqual(await sent(alice, offer), ['offer', 'end hangup']);
    assert.deepEqual(await sent(bob, offer), []);
    clean();
  });

  // From here on the pages run on fake clocks that go on at real speed unless a test moves them.
  test('declined; an offer from a sender whose clock runs ahead still rings', async () => {
    for (const u of users()) await u.page.clock.install();
    await bob.page.clock.setSystemTime(Date.now() - 10 * 60000);
    await alice.page.click('#chat-call');
    await statusIs(bob, 'Alice is calling');
    await bob.page.click('#call-end'); // "Decline"
    assert.equal(await text(bob, '#call-status'), 'Call ended.');
    await statusIs(alice, 'Bob declined.');
    assert.deepEqual(await sent(bob, await lastOffer(alice)), ['end declined']);
    assert.equal(await bob.page.evaluate(`qmTestTones.at(-1).state`), 'closed');
    await bob.page.clock.setSystemTime(Date.now());
    clean();
  });

  test('both call at once: each answers the other "busy", and both calls end', async () => {
    // At once: both offers are out before either side hears of the other's. Otherwise the first
    // "busy" could end one call before the later offer arrives, which then rings as a new call.
    const releases = await Promise.all(users().map(holdSyncs));
    const earlier = await Promise.all(users().map((u) => u.page.evaluate(`qmTestSent.length`)));
    await Promise.all([alice.page.click('#chat-call'), bob.page.click('#chat-call')]);
    for (const [i, u] of users().entries()) {
      await u.until(`qmTestSent.slice(${earlier[i]}).some((s) => s.kind === 'offer' && s.done)`, undefined, LONG);
    }
    for (const release of releases) release();
    await statusIs(alice, 'Bob is on another call.');
    await statusIs(bob, 'Alice is on another call.');
    for (const [u, other] of [
      [alice, bob],
      [bob, alice],
    ]) {
      assert.deepEqual(await sent(u, await lastOffer(other)), ['end busy']);
    }
    clean();
  });

  test('an offer older than 60 s by the sender\'s clock neither rings nor is answered', async () => {
    await bob.until(`document.querySelector('#call').hidden`); // the last call's text has gone
    const tones = await bob.page.evaluate(`qmTestTones.length`);
    await bob.page.clock.setSystemTime(Date.now() + 65000);
    const lines = `document.querySelectorAll('#messages li:not(.mine) .bubble').length`;
    const before = await bob.page.evaluate(lines);
    await alice.page.click('#chat-call');
    // The offer's line shows in the conversation: it arrived.
    await bob.until(lines, (n) => n === before + 1, LONG);
    assert.equal(await shown(bob, '#call'), false);
    assert.equal(await bob.page.evaluate(`qmTestTones.length`), tones);
    assert.deepEqual(await sent(bob, await lastOffer(alice)), []);
    await alice.page.click('#call-end');
    assert.equal(await text(alice, '#call-status'), 'Call ended.');
    await bob.page.clock.setSystemTime(Date.now());
    clean();
  });

  test('no answer: the caller gives up after 45 s and the callee misses the call', async () => {
    await alice.page.click('#chat-call');
    await statusIs(bob, 'Alice is calling');
    // Delivered: the caller's limit runs from here.
    await alice.until(`qmTestSent.at(-1).kind === 'offer' && qmTestSent.at(-1).done`, undefined, LONG);
    const offer = await lastOffer(alice);
    await alice.page.clock.runFor(40000);
    assert.equal(await text(alice, '#call-status'), 'Calling Bob');
    await alice.page.clock.runFor(6000);
    assert.equal(await text(alice, '#call-status'), 'No answer.');
    await statusIs(bob, 'Missed call.');
    assert.deepEqual(await sent(alice, offer), ['offer', 'end hangup']);
    assert.deepEqual(await sent(bob, offer), []);

    // Unanswered on the callee's side: it stops ringing after 45 s and sends nothing.
    await alice.page.click('#chat-call');
    await statusIs(bob, 'Alice is calling');
    await bob.page.clock.runFor(40000);
    assert.equal(await text(bob, '#call-status'), 'Alice is calling');
    await bob.page.clock.runFor(6000);
    assert.equal(await text(bob, '#call-status'), 'Missed call.');
    assert.equal(await bob.page.evaluate(`qmTestTones.at(-1).state`), 'closed');
    assert.deepEqual(await sent(bob, await lastOffer(alice)), []);
    assert.equal(await text(alice, '#call-status'), 'Calling Bob');
    await alice.page.click('#call-end');
    clean();
  });

  test('a browser without encoded-frame transforms shows no call buttons and answers "unsupported"', async () => {
    await bob.context.addInitScript({ content: 'delete window.RTCRtpScriptTransform;' });
    await bob.page.reload();
    await bob.until(`panel === 'chat' && document.querySelector('#chat-name').textContent === 'Alice'`, undefined, LONG);
    await bob.page.clock.setSystemTime(Date.now());
    assert.equal(await bob.page.evaluate(`Calls.supported()`), false);
    assert.equal(await shown(bob, '#chat-call'), false);
    assert.equal(await shown(bob, '#chat-video'), false);
    await alice.page.click('#chat-video');
    await statusIs(alice, "Bob's device can't take calls. The web app in a browser can.");
    assert.equal(await shown(bob, '#call'), false);
    await bob.until(`qmTestSent.length`, (n) => n === 1);
    assert.deepEqual(await sent(bob, await lastOffer(alice)), ['end unsupported']);
    clean();
  });
});
