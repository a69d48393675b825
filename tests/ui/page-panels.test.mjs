// The invite, add-contact and verification panels against a scripted stand-in of the native
// side: the verification panel's refresh on a fake clock, answers that arrive late or for another
// contact, marking and checking codes, adding contacts, copying the link, and links in the
// page's address.
import assert from 'node:assert/strict';
import {
  Failure,
  ME,
  T0,
  contact,
  deferred,
  eventually,
  lastOf,
  message,
  standInSession,
  texts,
  visible,
} from './lib/standin.mjs';
import { describe, test } from './lib/test.mjs';

// `user`: the page the running test opened (closed and checked after it by the session).
const session = standInSession();
let user;

async function open(answers, options = {}) {
  user = await session.open({ answers, ...options });
  await user.until(`typeof syncTimer === 'number'`);
  return user;
}

const NUMBER = Array.from({ length: 12 }, (_, i) => String(i * 7919).padStart(5, '0')).join(' ');
let codes = 0;
// A `safety` answer: the same number, a new code and QR every time.
function safety(verified = false) {
  const n = ++codes;
  return {
    number: NUMBER,
    verified,
    my_code: `qm2q-code${n}`,
    my_qr: `<svg xmlns="http://www.w3.org/2000/svg" width="${200 + n}" height="${200 + n}" viewBox="0 0 ${200 + n} ${200 + n}"><rect x="0" y="0" width="10" height="10" fill="#eee6d8"/></svg>`,
  };
}

const panelState = `({
  groups: [...document.querySelectorAll('#v-number > *')].map((e) => e.textContent),
  badge: document.querySelector('#v-state').hidden ? null : document.querySelector('#v-state').textContent,
  mark: document.querySelector('#v-mark').hidden ? null : [document.querySelector('#v-mark').textContent, document.querySelector('#v-mark').className],
  qr: document.querySelector('#v-qr svg')?.getAttribute('width') ?? null,
  copy: document.querySelector('#v-copy').disabled ? null : document.querySelector('#v-copy').dataset.code,
  current,
  panel,
})`;

describe('the verification panel', () => {
  test('refreshes every 30 s while open, and stops at the first firing after it was left', async () => {
    const u = await open({ contacts: () => [contact(1)], safety: () => safety() }, { clock: T0 });
    await u.page.clock.runFor(0);
    await u.until(`!syncing && !document.querySelector('#p-chat').hidden`);
    await u.page.click('#chat-verify');
    await u.until(`document.querySelectorAll('#v-number > *').length === 12`);
    const seen = [];
    const look = async () => seen.push(await u.page.evaluate(panelState));
    await look();
    for (let i = 0; i < 3; i++) {
      await u.page.clock.runFor(30000);
      await eventually(() => u.callsOf('safety').length === i + 2);
      await u.until(`document.querySelector('#v-copy').dataset.code === 'qm2q-code${codes}'`);
      await look();
    }
    await u.page.clock.runFor(10000); // 100 s in all
    assert.equal(u.callsOf('safety').length, 4);
    assert.deepEqual(new Set(seen.map((s) => s.groups.join(' '))), new Set([NUMBER]));
    assert.equal(new Set(seen.map((s) => s.copy)).size, 4);
    assert.equal(new Set(seen.map((s) => s.qr)).size, 4);
    assert.deepEqual(seen[0].groups, NUMBER.split(' '));
    assert.equal(seen[0].current, contact(1).id);
    // Back to the chat: the next firing stops the timer and asks nothing.
    await u.page.click('#v-back');
    await u.until(`panel === 'chat'`);
    await u.page.clock.runFor(120000);
    assert.equal(u.callsOf('safety').length, 4);
    assert.equal(await u.page.evaluate(`verifyTimer`), null);
  });

  test('shows no number and no mark button until that contact\'s own answer arrives', async () => {
    const held = new Map();
    let asked = 0;
    const u = await open({
      contacts: () => [contact(1), contact(2)],
      safety: (a) => {
        const d = deferred();
        held.set(a.id, d);
        asked += 1;
        return d.promise;
      },
    });
    // The panel shows before its question reaches the stand-in: each opening waits for its own.
    const verify = async (n) => {
      const before = asked;
      await u.page.click(`#contact-list .contact:nth-of-type(${n})`);
      await u.until(`current === '${contact(n).id}' && panel === 'chat'`);
      await u.page.click('#chat-verify');
      await u.until(`panel === 'verify'`);
      await eventually(() => asked > before);
    };
    await verify(1);
    held.get(contact(1).id).resolve(safety(true));
    await u.until(`document.querySelectorAll('#v-number > *').length === 12`);
    assert.equal((await u.page.evaluate(panelState)).badge, 'Verified');
    // Another contact's panel: nothing of the first one's, and nothing while its answer is out.
    await u.page.click('#v-back');
    await verify(2);
    const empty = { groups: [], badge: null, mark: null, qr: null, copy: null, current: contact(2).id, panel: 'verify' };
    assert.deepEqual(await u.page.evaluate(panelState), empty);
    assert.deepEqual(await u.page.evaluate(texts('#v-name, #v-name-2')), ['Contact 2', 'Contact 2']);
    // A late answer for the first contact, from a refresh still out, is not drawn here.
    await u.countSettled();
    await u.page.click('#v-back');
    await verify(1);
    const late = held.get(contact(1).id);
    await u.page.click('#v-back');
    await verify(2);
    late.resolve(safety(true));
    await u.until(`window.qmTestSettled.safety === 1`);
    assert.deepEqual(await u.page.evaluate(panelState), empty);
    held.get(contact(2).id).resolve(safety(false));
    await u.until(`document.querySelectorAll('#v-number > *').length === 12`);
    const drawn = await u.page.evaluate(panelState);
    assert.deepEqual([drawn.badge, drawn.mark], ['Unverified', ['Mark as verified', 'primary']]);
  });

  test('marking, and checking codes: another contact\'s, an empty one, the right one', async () => {
    let verified = false;
    const u = await open({
      contacts: () => [contact(1, { verified }), contact(2)],
      safety: () => safety(verified),
      set_verified: (a) => {
        verified = a.verified;
        return null;
      },
      scan_verify: (a) => {
        if (a.code === '') return new Failure('malformed input: verify code prefix');
        if (a.code === 'qm2q-other') return contact(2).id;
        verified = true;
        return contact(1).id;
      },
    });
    await u.until(`panel === 'chat'`);
    await u.page.click('#chat-verify');
    await u.until(`document.querySelector('#v-mark').hidden === false`);
    await u.page.click('#v-mark');
    await u.until(`document.querySelector('#v-mark').textContent === 'Mark as unverified'`);
    const s = await u.page.evaluate(panelState);
    assert.deepEqual([s.badge, s.mark], ['Verified', ['Mark as unverified', 'secondary']]);
    await u.page.click('#v-mark');
    await u.until(`document.querySelector('#v-mark').textContent === 'Mark as verified'`);
    assert.deepEqual(u.callsOf('set_verified').map((c) => c.args), [
      { id: contact(1).id, verified: true },
      { id: contact(1).id, verified: false },
    ]);

    await u.page.click('#p-verify summary');
    const error = `document.querySelector('#v-form .error').textContent`;
    await u.page.click('#v-form button[type="submit"]');
    await u.until(`${error} !== ''`);
    assert.equal(await u.page.evaluate(error), 'malformed input: verify code prefix');
    await u.page.fill('#v-code', 'qm2q-other');
    await u.page.click('#v-form button[type="submit"]');
    await u.until(`${error} === 'That code belongs to a different contact.'`);
    assert.equal(await u.page.inputValue('#v-code'), 'qm2q-other');
    assert.equal((await u.page.evaluate(panelState)).badge, 'Unverified');
    await u.page.fill('#v-code', 'qm2q-theirs');
    await u.page.click('#v-form button[type="submit"]');
    await u.until(`document.querySelector('#v-state').textContent === 'Verified'`);
    assert.equal(await u.page.evaluate(error), '');
    assert.equal(await u.page.inputValue('#v-code'), '');
    assert.deepEqual(u.callsOf('scan_verify').map((c) => c.args.code), ['', 'qm2q-other', 'qm2q-theirs']);
  });

  test('"Back to chat" returns to the same conversation with its earlier messages', async () => {
    const history = Array.from({ length: 450 }, (_, i) => message(i));
    const u = await open({
      contacts: () => [contact(1)],
      messages: (a) => lastOf(history, a.limit, a.text_bytes, a.before),
      safety: () => safety(),
    });
    await u.until(`document.querySelectorAll('#messages .bubble').length === 200`);
    await u.page.click('#messages button.link');
    await u.until(`document.querySelectorAll('#messages .bubble').length === 450`);
    await u.page.click('#chat-verify');
    await u.until(`panel === 'verify'`);
    assert.equal(await u.page.evaluate(`document.querySelector('[aria-current="true"]')`), null);
    await u.page.click('#v-back');
    await u.until(`panel === 'chat' && document.querySelectorAll('#messages .bubble').length === 450`);
    assert.equal(u.callsOf('messages').at(-1).args.limit, 600);
  });
});

describe('adding and inviting', () => {
  test('adding a contact: a failure keeps the fields; success empties them and opens the chat', async () => {
    let list = [];
    const u = await open({
      contacts: () => list,
      add_contact: (a) => {
        if (a.code.includes('expired')) return new Failure('that invite has expired or been replaced; ask for a new one');
        list = [contact(5, { name: a.name ?? 'Contact 05050505' })];
        return contact(5).id;
      },
    });
    await u.page.click('[data-panel="add"]');
    assert.equal(await u.page.evaluate(`document.activeElement.id`), 'add-code');
    await u.page.fill('#add-code', 'https://quenmarrow.app/s#qm2-expired');
    await u.page.fill('#add-name', 'Ann');
    await u.page.click('#add-form button[type="submit"]');
    const error = `document.querySelector('#add-form .error').textContent`;
    await u.until(`${error} !== ''`);
    assert.equal(await u.page.evaluate(error), 'that invite has expired or been replaced; ask for a new one');
    assert.deepEqual([await u.page.inputValue('#add-code'), await u.page.inputValue('#add-name')], [
      'https://quenmarrow.app/s#qm2-expired',
      'Ann',
    ]);
    // Opening the panel again clears the error and keeps the fields.
    await u.page.click('[data-panel="invite"]');
    await u.page.click('[data-panel="add"]');
    assert.equal(await u.page.evaluate(error), '');
    await u.page.fill('#add-code', ' qm2-fine ');
    await u.page.fill('#add-name', '');
    await u.page.click('#add-form button[type="submit"]');
    await u.until(`panel === 'chat' && current === '${contact(5).id}'`);
    assert.deepEqual(u.callsOf('add_contact').map((c) => c.args), [
      { code: 'https://quenmarrow.app/s#qm2-expired', name: 'Ann' },
      { code: ' qm2-fine ', name: null },
    ]);
    assert.deepEqual([await u.page.inputValue('#add-code'), await u.page.inputValue('#add-name')], ['', '']);
    assert.equal(await u.page.textContent('#chat-name'), 'Contact 05050505');
  });

  test('the invite panel: the link, its QR code, copying it, and a new link', async () => {
    let n = 0;
    const u = await open({
      me: () => ({ ...ME, invite: `${ME.invite}${n}` }),
      new_invite: () => {
        n++;
        return null;
      },
    });
    await u.page.click('#p-empty [data-panel="invite"]');
    assert.deepEqual(await u.page.evaluate(visible), ['app', 'p-invite']);
    assert.equal(await u.page.textContent('#invite-link'), `${ME.invite}0`);
    assert.equal(await u.page.evaluate(`document.querySelector('#invite-qr svg').namespaceURI`), 'http://www.w3.org/2000/svg');
    assert.equal(u.callsOf('me').length, 1); // a link once shown is not asked for again
    await u.page.click('#invite-copy');
    await u.until(`document.querySelector('#invite-note').textContent === 'Copied.'`);
    assert.equal(await u.page.evaluate(`navigator.clipboard.readText()`), `${ME.invite}0`);
    await u.page.click('#invite-new');
    await u.until(`document.querySelector('#invite-note').textContent === 'New link ready. The old one no longer works.'`);
    assert.equal(await u.page.textContent('#invite-link'), `${ME.invite}1`);
    // Opening the panel empties the note.
    await u.page.click('.actions [data-panel="invite"]');
    assert.equal(await u.page.textContent('#invite-note'), '');
  });

  test('an invite in the page\'s address opens nothing in the desktop program', async () => {
    user = await session.open({ path: '/#qm2-aaaaa-bbbbb' });
    await user.until(`typeof syncTimer === 'number' && panel !== null`);
    assert.deepEqual(await user.page.evaluate(visible), ['app', 'p-empty']);
    assert.equal(await user.page.inputValue('#add-code'), '');
    assert.equal(await user.page.evaluate(`location.hash`), '#qm2-aaaaa-bbbbb');
  });

  test('in the browser-hosted edition the same address opens the add panel and drops the fragment', async () => {
    user = await session.open({
      path: '/#qm2-aaaaa%2Dbbbbb',
      // What the browser-hosted build's script in the head does, before the page's scripts run.
      init: `new MutationObserver((_, o) => {
        if (document.documentElement) { document.documentElement.classList.add('web'); o.disconnect(); }
      }).observe(document, { childList: true });`,
    });
    await user.until(`typeof syncTimer === 'number' && panel === 'add'`);
    assert.equal(await user.page.inputValue('#add-code'), 'qm2-aaaaa-bbbbb');
    assert.equal(await user.page.evaluate(`document.activeElement.id`), 'add-name');
    assert.equal(await user.page.evaluate(`location.href`), `${session.server.url}/`);
  });
});
