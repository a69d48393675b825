'use strict';

// The call controller: voice and video calls with one contact at a time, the media flowing
// directly between the two devices. Each step (offer, answer, end) goes to the contact through
// the conversation with `call_send`; the contact's steps come back as "Call" events of a
// synchronisation. The offer and the answer each carry a whole session description, with every
// network address gathered, so a call is set up with two messages. Every media frame also passes
// through the call's worker (call-worker.js), which seals it under keys derived from the call key
// that the offer carries.
//
// The page calls `Calls.init()` once at load, asks `Calls.supported()` before it shows the call
// buttons, starts a call with `Calls.start(contact, video)` and hands every "Call" event of a
// synchronisation to `Calls.onEvent(event)`, in the order of the answer.

// The one server the peer connection asks, only so that the device learns its public address;
// there is no relay.
const ICE_SERVERS = [{ urls: 'stun:stun.quenmarrow.app:3478' }];
const RING_MS = 45000; // the caller gives up, and the callee stops ringing
const FRESH_MS = 60000; // an older offer, by the sender's clock, does not ring
const CONNECT_MS = 30000; // from the answer to connected media
const GATHER_MS = 3000; // longest wait for this device's addresses before a description goes out
const CALL_BAR_MS = 4000; // how long the bar shows the text that ended a call
const UNREACHABLE = "Couldn't connect. One of you is on a network that blocks direct calls.";

const Calls = (() => {
  const CAMERA_TEXT = 'Quenmarrow needs the microphone and camera for a video call. Allow them and try again.';
  const MIC_TEXT = 'Quenmarrow needs the microphone for calls. Allow it and try again.';
  const SETUP_TEXT = "The call couldn't be set up.";
  const BAR_BUTTONS = ['#call-answer', '#call-answer-video', '#call-mute', '#call-camera', '#call-end'];

  let call = null; // the call record, or null
  let tone = null; // the ring tone while it plays: its audio context and repeat timer
  let hideTimer = null;
  // The call whose connection failed while it was active: its contact's hang-up can arrive after
  // the failure, and then the bar says what happened.
  let cutOff = null;

  function supported() {
    return (
      typeof RTCPeerConnection === 'function' &&
      typeof RTCRtpScriptTransform === 'function' &&
      typeof navigator.mediaDevices?.getUserMedia === 'function'
    );
  }

  function randomHex(n) {
    return Array.from(crypto.getRandomValues(new Uint8Array(n)), (b) => b.toString(16).padStart(2, '0')).join('');
  }

  function nameOf(id) {
    return contacts.find((c) => c.id === id)?.name ?? 'Your contact';
  }

  function textOf(e) {
    return e instanceof Error ? e.message : String(e);
  }

  function record(fields) {
    return {
      offer: null,
      offered: false,
      local: null,
      pc: null,
      worker: null,
      transform: null,
      timer: null,
      tick: null,
      since: 0,
      ...fields,
    };
  }

  // Sets the call's one pending time limit; it acts only while its call is the current one.
  function limit(c, ms, action) {
    clearTimeout(c.timer);
    c.timer = setTimeout(() => {
      if (call === c) action();
    }, ms);
  }

  function send(c, step) {
    return invoke('call_send', { id: c.contact, call: { id: c.id, ...step } });
  }

  // Never waited for, never shown when it fails.
  function sendEnd(c, reason) {
    send(c, { kind: 'end', reason }).catch(ignore);
  }

  function stopTracks(stream) {
    for (const track of stream.getTracks()) track.stop();
  }

  function hasCamera(stream) {
    return stream !== null && stream.getVideoTracks().length > 0;
  }

  async function media(video) {
    try {
      return await navigator.mediaDevices.getUserMedia({ audio: true, video });
    } catch {
      throw video ? CAMERA_TEXT : MIC_TEXT;
    }
  }

  // ---------------------------------------------------------------------------------------------
  // Placing a call

  async function start(contact, video) {
    if (call || !supported()) return;
    const c = record({ id: randomHex(16), key: randomHex(32), contact, video, role: 'caller', state: 'calling' });
    call = c;
    resetButtons();
    render();
    try {
      const local = await media(video);
      if (call !== c) {
        stopTracks(local);
        return;
      }
      captured(c, local);
      if (video) $('#call-self').srcObject = local;
      connect(c);
      sendTracks(c);
      await c.pc.setLocalDescription(await c.pc.createOffer());
      const sdp = await described(c.pc);
      if (call !== c) return;
      await send(c, { kind: 'offer', video, key: c.key, sdp });
      if (call !== c) {
        sendEnd(c, 'hangup'); // cancelled while on its way: the other side would ring on
        return;
      }
      c.offered = true;
      // An answer can arrive before the delivery has been confirmed; then it no longer rings.
      if (c.state === 'calling') limit(c, RING_MS, () => end('hangup', 'No answer.'));
    } catch (e) {
      if (call === c) finish(textOf(e)); // no offer went out: nothing to take back
    }
  }

  // ---------------------------------------------------------------------------------------------
  // The contact's steps

  function onEvent(event) {
    const step = event.call;
    if (step.kind === 'offer') {
      offerArrived(event);
      return;
    }
    const c = call;
    if (!c) {
      if (step.kind === 'end' && step.reason === 'hangup' && cutOff?.id === step.id && cutOff.contact === event.contact) {
        $('#call-status').textContent = endText(step.reason, nameOf(event.contact));
      }
      return;
    }
    if (step.id !== c.id || event.contact !== c.contact) return;
    if (step.kind === 'answer' && c.role === 'caller' && c.state === 'calling') {
      answerArrived(c, step.sdp);
    } else if (step.kind === 'end') {
      finish(c.state === 'ringing' ? 'Missed call.' : endText(step.reason, nameOf(c.contact)));
    }
  }

  function offerArrived(event) {
    const step = event.call;
    if (Date.now() - event.ts > FRESH_MS) return; // missed; its line is in the conversation
    const peer = { id: step.id, contact: event.contact };
    if (!supported()) {
      sendEnd(peer, 'unsupported');
      return;
    }
    if (call) {
      sendEnd(peer, 'busy');
      return;
    }
    const c = record({
      id: step.id,
      key: step.key,
      contact: event.contact,
      video: step.video,
      role: 'callee',
      state: 'ringing',
      offer: step.sdp,
    });
    call = c;
    limit(c, RING_MS, () => finish('Missed call.')); // the caller's own limit ends its side
    resetButtons();
    ring();
    render();
  }

  function answerArrived(c, sdp) {
    c.offered = true;
    c.state = 'connecting';
    render();
    limit(c, CONNECT_MS, () => end('failed', UNREACHABLE));
    c.pc.setRemoteDescription({ type: 'answer', sdp }).catch(() => {
      if (call === c) end('failed', SETUP_TEXT);
    });
  }

  function endText(reason, who) {
    switch (reason) {
      case 'declined':
        return `${who} declined.`;
      case 'busy':
        return `${who} is on another call.`;
      case 'unsupported':
        return `${who}'s device can't take calls. The web app in a browser can.`;
      case 'failed':
        return "The call couldn't connect.";
      default:
        return 'Call ended.';
    }
  }

  // ---------------------------------------------------------------------------------------------
  // Answering (the callee)

  async function answer(withVideo) {
    const c = call;
    if (!c || c.state !== 'ringing') return;
    stopRing();
    clearTimeout(c.timer);
    c.state = 'connecting';
    render();
    try {
      const local = await media(c.video && withVideo);
      if (call !== c) {
        stopTracks(local);
        return;
      }
      captured(c, local);
      if (hasCamera(local)) $('#call-self').srcObject = local;
      render();
      connect(c);
      // The tracks join the media lines that the offer describes, so they come after it.
      await c.pc.setRemoteDescription({ type: 'offer', sdp: c.offer });
      sendTracks(c);
      await c.pc.setLocalDescription(await c.pc.createAnswer());
      const sdp = await described(c.pc);
      if (call !== c) return;
      await send(c, { kind: 'answer', sdp });
      if (call === c && c.state !== 'active') limit(c, CONNECT_MS, () => end('failed', UNREACHABLE));
    } catch (e) {
      // Texts of ours (a capture or a delivery failure) are strings; the web engine's own
      // failures quote the caller's description, so they never reach the bar.
      if (call === c) end('failed', typeof e === 'string' ? e : SETUP_TEXT);
    }
  }

  // ---------------------------------------------------------------------------------------------
  // Ending

  function end(reason, text) {
    const c = call;
    if (!c) return;
    if (c.role === 'callee' || c.offered) sendEnd(c, reason);
    finish(text);
  }

  function finish(text) {
    const c = call;
    if (!c) return;
    call = null;
    cutOff = null;
    $('#chat-call').disabled = false;
    $('#chat-video').disabled = false;
    stopRing();
    clearTimeout(c.timer);
    clearInterval(c.tick);
    if (c.local) stopTracks(c.local);
    if (c.pc) c.pc.close();
    if (c.worker) c.worker.terminate();
    $('#call-remote').srcObject = null;
    $('#call-self').srcObject = null;
    $('#call-self').hidden = true;
    const bar = $('#call');
    $('#call-status').textContent = text;
    $('#call-name').textContent = '';
    $('#call-note').textContent = '';
    bar.classList.remove('video');
    for (const button of BAR_BUTTONS) $(button).hidden = true;
    bar.hidden = false;
    clearTimeout(hideTimer);
    hideTimer = setTimeout(() => {
      if (!call) bar.hidden = true;
    }, CALL_BAR_MS);
  }

  // ---------------------------------------------------------------------------------------------
  // The peer connection, its tracks and its description

  function connect(c) {
    c.worker = new Worker('call-worker.js');
    const peer = c.role === 'caller' ? 'callee' : 'caller';
    // Each side seals with its own role's keys and opens with the other's.
    c.transform = (seal, kind) =>
      new RTCRtpScriptTransform(c.worker, { seal, kind, sender: seal ? c.role : peer, key: c.key });
    const pc = new RTCPeerConnection({ iceServers: ICE_SERVERS });
    c.pc = pc;
    pc.addEventListener('track', (e) => {
      if (call !== c) return;
      openReceiver(c, e.receiver);
      const video = $('#call-remote');
      if (!video.srcObject) video.srcObject = new MediaStream();
      video.srcObject.addTrack(e.track);
    });
    pc.addEventListener('connectionstatechange', () => {
      if (call !== c) return;
      if (pc.connectionState === 'connected' && c.state !== 'active') {
        clearTimeout(c.timer);
        c.state = 'active';
        c.since = Date.now();
        render();
        c.tick = setInterval(() => {
          $('#call-status').textContent = clock(c.since);
        }, 1000);
      } else if (pc.connectionState === 'failed') {
        const active = c.state === 'active';
        end('failed', active ? 'The call was cut off.' : UNREACHABLE);
        if (active) cutOff = { id: c.id, contact: c.contact };
      }
    });
  }

  // A receiver gets its opening transform as soon as it exists: an engine may let frames through
  // unopened while a transform is still missing.
  function openReceiver(c, receiver) {
    if (!receiver.transform) receiver.transform = c.transform(false, receiver.track.kind);
  }

  function sendTracks(c) {
    for (const track of c.local.getTracks()) {
      c.pc.addTrack(track, c.local).transform = c.transform(true, track.kind);
    }
    const transceivers = c.pc.getTransceivers();
    for (const t of transceivers) openReceiver(c, t.receiver);
    // The worker's clear prefixes are those of VP8 (rtx is its retransmission format).
    const codecs = (RTCRtpReceiver.getCapabilities('video')?.codecs ?? []).filter((codec) =>
      /\/(vp8|rtx)$/i.test(codec.mimeType),
    );
    if (codecs.length === 0) return;
    for (const t of transceivers) if (t.receiver.track.kind === 'video') t.setCodecPreferences(codecs);
  }

  // The local description once this device's addresses are gathered, or at most GATHER_MS from
  // now with those found so far; later ones are never sent.
  function described(pc) {
    return new Promise((resolve) => {
      const done = () => {
        clearTimeout(timer);
        pc.removeEventListener('icegatheringstatechange', check);
        resolve(pc.localDescription?.sdp ?? '');
      };
      const check = () => {
        if (pc.iceGatheringState === 'complete') done();
      };
      const timer = setTimeout(done, GATHER_MS);
      pc.addEventListener('icegatheringstatechange', check);
      check();
    });
  }

  // ---------------------------------------------------------------------------------------------
  // The bar, the clock, the toggles and the ring tone

  function clock(since) {
    const s = Math.max(0, Math.floor((Date.now() - since) / 1000));
    return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
  }

  function render() {
    const bar = $('#call');
    const c = call;
    if (!c) {
      bar.hidden = true;
      return;
    }
    clearTimeout(hideTimer);
    const who = nameOf(c.contact);
    const stage = c.video && c.state !== 'ringing';
    const camera = hasCamera(c.local);
    $('#chat-call').disabled = true;
    $('#chat-video').disabled = true;
    $('#call-status').textContent = {
      calling: `Calling ${who}`,
      ringing: `${who} is calling${c.video ? ' with video' : ''}`,
      connecting: 'Connecting',
      active: clock(c.since),
    }[c.state];
    $('#call-name').textContent = c.state === 'active' ? who : '';
    $('#call-answer').hidden = c.state !== 'ringing';
    $('#call-answer-video').hidden = !(c.state === 'ringing' && c.video);
    $('#call-mute').hidden = c.state === 'ringing';
    $('#call-camera').hidden = !(stage && camera);
    $('#call-end').hidden = false;
    $('#call-end').textContent = { calling: 'Cancel', ringing: 'Decline' }[c.state] ?? 'Hang up';
    $('#call-note').textContent = {
      calling: `Calls connect directly, so ${who} can see your IP address.`,
      ringing: `Answering connects you directly, so ${who} can see your IP address.`,
    }[c.state] ?? '';
    $('#call-self').hidden = !camera;
    bar.classList.toggle('video', stage);
    bar.hidden = false;
    $('#app').classList.add('in-pane');
  }

  const TOGGLES = [
    { button: '#call-mute', kind: 'audio', labels: ['Mute', 'Unmute'] },
    { button: '#call-camera', kind: 'video', labels: ['Camera off', 'Camera on'] },
  ];

  function setToggle(toggle, pressed) {
    const button = $(toggle.button);
    button.setAttribute('aria-pressed', String(pressed));
    button.textContent = toggle.labels[pressed ? 1 : 0];
    if (!call?.local) return;
    for (const track of call.local.getTracks()) if (track.kind === toggle.kind) track.enabled = !pressed;
  }

  function pressed(toggle) {
    return $(toggle.button).getAttribute('aria-pressed') === 'true';
  }

  function resetButtons() {
    for (const toggle of TOGGLES) setToggle(toggle, false);
  }

  // A toggle pressed while the capture was still asked for holds for the tracks it brings.
  function captured(c, local) {
    c.local = local;
    for (const toggle of TOGGLES) setToggle(toggle, pressed(toggle));
  }

  function note(context, hz, at) {
    const oscillator = context.createOscillator();
    oscillator.frequency.value = hz;
    const gain = context.createGain();
    gain.gain.setValueAtTime(0.0001, at);
    gain.gain.exponentialRampToValueAtTime(0.15, at + 0.03);
    gain.gain.exponentialRampToValueAtTime(0.0001, at + 0.4);
    oscillator.connect(gain).connect(context.destination);
    oscillator.start(at);
    oscillator.stop(at + 0.45);
  }

  function ring() {
    stopRing();
    let context;
    try {
      context = new AudioContext();
    } catch {
      return; // no sound; the bar still shows
    }
    const beep = () => {
      const t = context.currentTime;
      note(context, 523, t);
      note(context, 659, t + 0.25);
    };
    beep();
    tone = { context, timer: setInterval(beep, 2500) };
  }

  function stopRing() {
    if (!tone) return;
    clearInterval(tone.timer);
    tone.context.close().catch(ignore);
    tone = null;
  }

  function init() {
    $('#call-answer').addEventListener('click', () => answer(false));
    $('#call-answer-video').addEventListener('click', () => answer(true));
    $('#call-end').addEventListener('click', () => {
      if (call) end(call.state === 'ringing' ? 'declined' : 'hangup', 'Call ended.');
    });
    for (const toggle of TOGGLES) {
      $(toggle.button).addEventListener('click', () => setToggle(toggle, !pressed(toggle)));
    }
    // The end step reaches the peer only if the process lives long enough to send it.
    window.addEventListener('pagehide', () => end('hangup', ''));
  }

  return { init, supported, start, onEvent };
})();
