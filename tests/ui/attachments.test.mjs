// Attachments against a scripted stand-in of the native side, for the cases that the real command
// layer cannot give on demand: the size limits, the three ways in, the pending row, the bodies of
// the uploads as the test parses them, failures at a given file, the forms of a `file` answer,
// pictures near the view, the cache of decrypted pictures and saving.
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { drawPicture } from './lib/files.mjs';
import {
  Failure,
  contact,
  deferred,
  eventually,
  lastOf,
  message,
  standInSession,
  texts,
} from './lib/standin.mjs';
import { before, describe, test } from './lib/test.mjs';

const MAX = 20 * 1024 * 1024;

const session = standInSession();

// Opens the page on a ready account and waits for its first synchronisation to have ended.
// `init`: a script run in the page before its own.
async function open(answers, init) {
  const u = await session.open({ answers, init });
  await u.firstPass();
  return u;
}

// The body of an upload as the test reads it: the length field, the header text, the bytes.
function unpack(body) {
  const length = body.readUInt32LE(0);
  return { length, header: body.subarray(4, 4 + length).toString('utf8'), bytes: body.subarray(4 + length) };
}

// An account whose one conversation (`c`) records what is sent to it. `sendFile` may hold or
// fail an upload; by default each is recorded as a file message.
function recording(c, { sendFile } = {}) {
  const history = [];
  let n = 0;
  const record = (m) => {
    history.push(m);
    return m;
  };
  return {
    history,
    answers: {
      contacts: () => [c],
      messages: (a) => lastOf(history, a.limit, a.text_bytes, a.before),
      send_file: async (body, calls) => {
        const held = sendFile ? await sendFile(body, calls) : undefined;
        if (held instanceof Failure) return held;
        const { header, bytes } = unpack(body);
        const meta = JSON.parse(header);
        return record(message(++n, { from_me: true, text: meta.name, file: { size: bytes.length, mime: meta.mime, image: false } }));
      },
      send: (a) => record(message(++n, { from_me: true, text: a.text })),
    },
  };
}

// Files made in the page from [name, size, type, fill byte] (and, for a drag, `text`) and handed
// over as `how`: chosen in the file field, pasted into the composer, or dragged over and dropped
// on the message list. A paste and the drag's events answer whether the page took them (their
// default prevented).
const hand = (how, specs, text = null) => `(() => {
  const dt = new DataTransfer();
  for (const [name, size, type, fill] of ${JSON.stringify(specs)}) {
    dt.items.add(new File([new Uint8Array(size).fill(fill ?? 7)], name, { type: type ?? '' }));
  }
  if (${JSON.stringify(text)} !== null) dt.setData('text/plain', ${JSON.stringify(text)});
  if (${JSON.stringify(how)} === 'choose') {
    const input = document.querySelector('#attach-input');
    input.files = dt.files;
    input.dispatchEvent(new Event('change', { bubbles: true }));
    return null;
  }
  if (${JSON.stringify(how)} === 'paste') {
    const e = new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true });
    return !document.querySelector('#compose').dispatchEvent(e);
  }
  const target = document.querySelector('#messages');
  return ['dragenter', 'dragover', 'drop'].map((type) =>
    !target.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true })));
})()`;

const chips = `[...document.querySelectorAll('#attached .chip')].map((c) => [c.querySelector('.file-name').textContent,
  c.querySelector('.file-size').textContent, c.querySelector('button').textContent, c.querySelector('button').getAttribute('aria-label')])`;
const chipNames = texts('#attached .chip .file-name');
const sendError = `document.querySelector('#send-error').textContent`;
const removeChip = (i) => `document.querySelectorAll('#attached .chip button')[${i}].click()`;

describe('attaching', () => {
  const tooBig = (name) => `${name} is larger than 20.0 MB, the most a file can be.`;
  const cases = [
    { name: 'exactly the limit is added', files: [['limit.bin', MAX]], pending: ['limit.bin'], error: '' },
    { name: 'one byte more is refused', files: [['over.bin', MAX + 1]], pending: [], error: tooBig('over.bin') },
    { name: 'an empty file is refused', files: [['empty.txt', 0]], pending: [], error: 'empty.txt is empty.' },
    {
      name: 'of three, the first and third too big: the second is added, the third named',
      files: [['first.iso', MAX + 1], ['second.txt', 10], ['third.iso', MAX + 100]],
      pending: ['second.txt'],
      error: tooBig('third.iso'),
    },
    {
      name: 'a refusal then a good file: the refusal stays shown',
      files: [['nothing.txt', 0], ['fine.txt', 1]],
      pending: ['fine.txt'],
      error: 'nothing.txt is empty.',
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const u = await open({ contacts: () => [contact(1)] });
      await u.page.evaluate(`document.querySelector('#send-error').textContent = 'Not sent: earlier'`);
      await u.page.evaluate(hand('choose', c.files));
      assert.deepEqual(await u.page.evaluate(chipNames), c.pending);
      assert.equal(await u.page.evaluate(sendError), c.error);
      assert.equal(await u.page.evaluate(`document.querySelector('#attached').hidden`), c.pending.length === 0);
      assert.equal(await u.page.evaluate(`document.activeElement.id`), 'compose');
      // The field is emptied, so that the same file can be chosen again.
      assert.equal(await u.page.evaluate(`document.querySelector('#attach-input').files.length`), 0);
    });
  }

  test('the pending row: chips with name, size and Remove; the same file twice stands twice', async () => {
    const u = await open({ contacts: () => [contact(1)] });
    assert.equal(await u.page.getAttribute('#attached', 'aria-label'), 'Files to send');
    assert.equal(await u.page.getAttribute('#attach', 'aria-label'), 'Attach a file or picture');
    assert.equal(await u.page.getAttribute('#attach', 'title'), 'Attach a file or picture');
    // The paper clip opens the chooser of the hidden field, which takes several files.
    const [chooser] = await Promise.all([u.page.waitForEvent('filechooser'), u.page.click('#attach')]);
    assert.equal(chooser.isMultiple(), true);
    await chooser.setFiles([
      { name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.alloc(1023, 1) },
      { name: 'b.pdf', mimeType: 'application/pdf', buffer: Buffer.alloc(1536, 2) },
    ]);
    await u.page.evaluate(hand('choose', [['a.txt', 1023]]));
    assert.deepEqual(await u.page.evaluate(chips), [
      ['a.txt', '1023 B', 'Remove', 'Remove a.txt'],
      ['b.pdf', '2 KB', 'Remove', 'Remove b.pdf'],
      ['a.txt', '1023 B', 'Remove', 'Remove a.txt'],
    ]);
    // Remove takes exactly that entry; removed and chosen again, a file is added again.
    await u.page.evaluate(removeChip(1));
    assert.deepEqual(await u.page.evaluate(chipNames), ['a.txt', 'a.txt']);
    await u.page.evaluate(removeChip(0));
    await u.page.evaluate(removeChip(0));
    assert.equal(await u.page.evaluate(`document.querySelector('#attached').hidden`), true);
    await u.page.evaluate(hand('choose', [['b.pdf', 1536]]));
    assert.deepEqual(await u.page.evaluate(chipNames), ['b.pdf']);
  });

  test('pending files stay when the same conversation opens again and go when another opens', async () => {
    const u = await open({ contacts: () => [contact(1), contact(2)] });
    await u.page.evaluate(hand('choose', [['a.txt', 5]]));
    await u.page.click('#contact-list .contact:nth-of-type(1)');
    await u.until(`panel === 'chat' && current === ${JSON.stringify(contact(1).id)}`);
    assert.deepEqual(await u.page.evaluate(chipNames), ['a.txt']);
    await u.page.click('#contact-list .contact:nth-of-type(2)');
    await u.until(`current === ${JSON.stringify(contact(2).id)}`);
    assert.deepEqual(await u.page.evaluate(chipNames), []);
    assert.equal(await u.page.evaluate(`document.querySelector('#attached').hidden`), true);
  });
});

describe('pasting and dropping', () => {
  const png = [['screenshot.png', 300, 'image/png']];
  test('a paste with files attaches them instead of pasting; a paste of text only pastes', async () => {
    const u = await open({ contacts: () => [contact(1)] });
    assert.equal(await u.page.evaluate(hand('paste', png)), true);
    assert.deepEqual(await u.page.evaluate(chipNames), ['screenshot.png']);
    // A real paste of text, through the clipboard.
    await u.page.evaluate(`navigator.clipboard.writeText('pasted words')`);
    await u.page.focus('#compose');
    await u.page.keyboard.press('Control+V');
    await u.until(`document.querySelector('#compose').value === 'pasted words'`);
    assert.deepEqual(await u.page.evaluate(chipNames), ['screenshot.png']);
  });

  // One drop adds at most 100 files; the error line names the first one left out.
  const notes = (n) => Array.from({ length: n }, (_, i) => [`note ${i + 1}.txt`, 3]);
  const names = (files) => files.map(([name]) => name);
  const drops = [
    { name: 'files on a conversation are taken', status: 'Accepted', files: png, taken: [true, true, true], pending: ['screenshot.png'] },
    { name: 'files on a contact request do nothing', status: 'Request', files: png, taken: [false, false, false], pending: [] },
    { name: 'a drag of text does nothing', status: 'Accepted', files: [], text: 'dragged words', taken: [false, false, false], pending: [] },
    { name: '100 files are all taken', status: 'Accepted', files: notes(100), taken: [true, true, true], pending: names(notes(100)) },
    {
      name: 'of 101 files the last is left out and named',
      status: 'Accepted',
      files: notes(101),
      taken: [true, true, true],
      pending: names(notes(100)),
      error: 'note 101.txt was left out: 100 files are the most one drop can add.',
    },
    {
      name: 'of 103 files the first one left out is named, and that more follow',
      status: 'Accepted',
      files: [...notes(100), ['big.iso', MAX + 1], ['c.txt', 1], ['d.txt', 1]],
      taken: [true, true, true],
      pending: names(notes(100)),
      error: 'big.iso and the files after it were left out: 100 files are the most one drop can add.',
    },
  ];
  for (const c of drops) {
    test(`drop: ${c.name}`, async () => {
      const u = await open({ contacts: () => [contact(1, { status: c.status })] });
      await u.until(`!document.querySelector('#p-chat').hidden`);
      assert.deepEqual(await u.page.evaluate(hand('drop', c.files, c.text)), c.taken);
      assert.deepEqual(await u.page.evaluate(chipNames), c.pending);
      assert.equal(await u.page.evaluate(sendError), c.error ?? '');
    });
  }
});

describe('sending files', () => {
  test('one at a time, before the text; each body is the length, the header and the bytes', async () => {
    const c = contact(1);
    const held = [deferred(), deferred()];
    const { answers, history } = recording(c, { sendFile: (_body, calls) => held[calls.filter((x) => x.cmd === 'send_file').length - 1].promise });
    const u = await open(answers);
    const files = [
      ['notes.txt', 5, 'text/plain', 0x41],
      ['Grüße 📷 ümlaut.pdf', 3, '', 0xff],
    ];
    // The header's length in UTF-8 bytes, counted by hand: {"id":" (7), the id (64), ","name":"
    // (10), the name, ","mime":" (10), the type, "} (2). "notes.txt" is 9 bytes and "text/plain"
    // 10; in the second name ü and ß take 2 bytes each and the camera 4: 24 bytes for 19
    // characters (20 UTF-16 units).
    const lengths = [7 + 64 + 10 + 9 + 10 + 10 + 2, 7 + 64 + 10 + 24 + 10 + 0 + 2];
    await u.page.evaluate(hand('choose', files));
    await u.page.fill('#compose', 'with two files');
    await u.page.press('#compose', 'Enter');
    await u.until(`document.querySelector('#send-status').textContent === 'Sending notes.txt'`);
    await eventually(() => u.callsOf('send_file').length === 1);
    held[0].resolve();
    await u.until(`document.querySelector('#send-status').textContent === 'Sending Grüße 📷 ümlaut.pdf'`);
    // The first has left the row while the second is on its way.
    assert.deepEqual(await u.page.evaluate(chipNames), ['Grüße 📷 ümlaut.pdf']);
    assert.equal(u.callsOf('send').length, 0);
    held[1].resolve();
    await u.until(`document.querySelectorAll('#messages .file-line').length === 2 && document.querySelector('#compose').value === ''`);
    assert.deepEqual(u.calls.filter((x) => ['send_file', 'send'].includes(x.cmd)).map((x) => x.cmd), ['send_file', 'send_file', 'send']);
    for (const [i, [name, size, mime, fill]] of files.entries()) {
      const body = u.callsOf('send_file')[i].args;
      assert.ok(Buffer.isBuffer(body), 'sent as a raw body, not as JSON');
      const header = `{"id":"${c.id}","name":"${name}","mime":"${mime}"}`;
      assert.deepEqual(unpack(body), { length: lengths[i], header, bytes: Buffer.alloc(size, fill) });
      assert.equal(body.length, 4 + lengths[i] + size);
    }
    assert.deepEqual(u.callsOf('send').map((x) => x.args), [{ id: c.id, text: 'with two files' }]);
    assert.deepEqual(history.map((m) => m.text), ['notes.txt', 'Grüße 📷 ümlaut.pdf', 'with two files']);
    assert.deepEqual(await u.page.evaluate(chipNames), []);
    assert.equal(await u.page.evaluate(`document.querySelector('#send-status').textContent`), '');
  });

  test('the same file chosen twice is sent twice', async () => {
    const { answers } = recording(contact(1));
    const u = await open(answers);
    await u.page.evaluate(hand('choose', [['twice.bin', 4, 'application/octet-stream', 9]]));
    await u.page.evaluate(hand('choose', [['twice.bin', 4, 'application/octet-stream', 9]]));
    await u.page.press('#compose', 'Enter');
    await u.until(`document.querySelectorAll('#messages .file-line').length === 2`);
    const bodies = u.callsOf('send_file').map((x) => x.args);
    assert.equal(bodies.length, 2);
    assert.deepEqual(bodies[0], bodies[1]);
    assert.equal(u.callsOf('send').length, 0);
  });

  test('a file removed while an earlier one uploads is not sent; the one uploading is', async () => {
    const first = deferred();
    const { answers, history } = recording(contact(1), {
      sendFile: (_body, calls) => (calls.filter((x) => x.cmd === 'send_file').length === 1 ? first.promise : undefined),
    });
    const u = await open(answers);
    await u.page.evaluate(hand('choose', [['one.txt', 3], ['two.txt', 4], ['three.txt', 5]]));
    await u.page.press('#compose', 'Enter');
    await eventually(() => u.callsOf('send_file').length === 1);
    // "two.txt" goes before its turn; "one.txt" is on its way and still arrives.
    await u.page.evaluate(removeChip(1));
    await u.page.evaluate(removeChip(0));
    assert.deepEqual(await u.page.evaluate(chipNames), ['three.txt']);
    first.resolve();
    await u.until(`!document.querySelector('#composer button[type="submit"]').disabled`);
    assert.deepEqual(history.map((m) => m.text), ['one.txt', 'three.txt']);
    assert.deepEqual(await u.page.evaluate(chipNames), []);
    assert.equal(await u.page.evaluate(sendError), '');
  });

  // A sending that ends while another panel is open clears what it sent, so that coming back and
  // pressing Send does not send it again.
  const away = [
    { name: 'the verification panel', leave: '#chat-verify', back: '#v-back' },
    { name: 'the settings panel', leave: '#me-button', back: '#contact-list .contact' },
  ];
  for (const a of away) {
    test(`a sending that ends while ${a.name} is open is not sent again`, async () => {
      const held = [deferred(), deferred()];
      const c = contact(1);
      const { answers, history } = recording(c, { sendFile: () => held[0].promise });
      const send = answers.send;
      const u = await open({
        ...answers,
        send: async (args) => {
          await held[1].promise;
          return send(args);
        },
        safety: () => ({ number: '12345 67890', verified: false, my_code: 'qm2q-code', my_qr: null }),
      });
      await u.page.evaluate(hand('choose', [['report.pdf', 6]]));
      await u.page.fill('#compose', 'the report');
      await u.page.press('#compose', 'Enter');
      await eventually(() => u.callsOf('send_file').length === 1);
      await u.page.click(a.leave);
      await u.until(`panel !== 'chat'`);
      held[0].resolve();
      held[1].resolve();
      await u.until(`!document.querySelector('#composer button[type="submit"]').disabled`);
      await u.page.click(a.back);
      await u.until(`panel === 'chat' && current === ${JSON.stringify(c.id)}`);
      assert.deepEqual(await u.page.evaluate(chipNames), []);
      assert.equal(await u.page.inputValue('#compose'), '');
      await u.page.click('#composer button[type="submit"]');
      await u.page.press('#compose', 'Enter');
      await u.until(`document.querySelectorAll('#messages li:not(.day)').length === 2`);
      assert.deepEqual(history.map((m) => m.text), ['report.pdf', 'the report']);
      assert.deepEqual(u.calls.filter((x) => ['send_file', 'send'].includes(x.cmd)).map((x) => x.cmd), ['send_file', 'send']);
    });
  }

  const failures = [
    { name: 'the command fails', fail: new Failure('files can be up to 20 MB'), error: 'Not sent: files can be up to 20 MB' },
    { name: 'the file changed on disk since it was chosen', changed: true, error: /^Not sent: NotReadableError: / },
  ];
  for (const f of failures) {
    test(`a failed second file (${f.name}) stays pending, and the text is not sent`, async () => {
      const { answers, history } = recording(contact(1), {
        sendFile: (_body, calls) => (calls.filter((x) => x.cmd === 'send_file').length === 2 ? f.fail : undefined),
      });
      const u = await open(answers);
      const dir = mkdtempSync(path.join(tmpdir(), 'qm-attach-'));
      const files = ['one.txt', 'two.txt', 'three.txt'].map((name, i) => {
        writeFileSync(path.join(dir, name), 'x'.repeat(i + 3));
        return path.join(dir, name);
      });
      await u.page.setInputFiles('#attach-input', files);
      assert.deepEqual(await u.page.evaluate(chipNames), ['one.txt', 'two.txt', 'three.txt']);
      // The browser reads a chosen file when it is sent, and refuses one that changed meanwhile.
      if (f.changed) writeFileSync(files[1], 'changed since');
      await u.page.fill('#compose', 'after the files');
      await u.page.press('#compose', 'Enter');
      await u.until(`document.querySelector('#send-error').textContent !== ''`);
      const error = await u.page.evaluate(sendError);
      if (f.error instanceof RegExp) assert.match(error, f.error);
      else assert.equal(error, f.error);
      assert.deepEqual(await u.page.evaluate(chipNames), ['two.txt', 'three.txt']);
      assert.equal(await u.page.inputValue('#compose'), 'after the files');
      assert.equal(u.callsOf('send').length, 0);
      assert.deepEqual(history.map((m) => m.text), ['one.txt']);
      await u.until(`document.querySelectorAll('#messages .file-line').length === 1`);
      assert.equal(await u.page.evaluate(`document.querySelector('#send-status').textContent`), '');
    });
  }
});

describe('counting UTF-8 bytes', () => {
  // The page counts a text's UTF-8 bytes without encoding it (a drawing's bound is in bytes, as
  // the file header's length is): the count must be the encoder's, neither less nor more. By
  // hand: below U+0080 one byte, below U+0800 two, the rest of the BMP three, above it (a
  // surrogate pair) four, and a surrogate without its partner the three of U+FFFD that it is
  // encoded as.
  test('the UTF-8 length of a text is what TextEncoder writes, lone surrogates included', async () => {
    const u = await open({});
    const cases = [
      ['', 0],
      ['a\u007f', 2],
      ['\u0080é\u07ff', 6],
      ['\u0800€\ud7ff\ue000\uffff', 15],
      ['\u{10000}😀\u{10ffff}', 12],
      ['Grüße 📷', 12],
      ['\ud83d', 3],
      ['\ude00', 3],
      ['x\ud83d', 4],
      ['\ude00\ud83d', 6],
      ['\ud83d\ud83d\ude00', 7],
      ['\ud83d\ude00\ude00', 7],
      ['\ud83dx\ude00', 7],
    ];
    // Every UTF-16 unit in order, so that neighbouring surrogates also pair (U+DBFF U+DC00), and
    // every 97th character above the BMP.
    const units = Array.from({ length: 0x10000 }, (_, i) => String.fromCharCode(i)).join('');
    const astral = Array.from({ length: 0x100000 / 97 }, (_, i) => String.fromCodePoint(0x10000 + i * 97)).join('');
    const counted = await u.page.evaluate(
      (texts) => texts.map((t) => [utf8Length(t), new TextEncoder().encode(t).length]),
      [...cases.map(([text]) => text), units, astral],
    );
    for (const [i, [text, bytes]] of cases.entries()) {
      assert.deepEqual(counted[i], [bytes, bytes], JSON.stringify(text));
    }
    assert.equal(counted[cases.length][0], counted[cases.length][1], 'every UTF-16 unit');
    assert.equal(counted[cases.length + 1][0], counted[cases.length + 1][1], 'characters above the BMP');
  });
});

// A conversation whose file messages are pictures (`pictures` of them, image/png), with `file`
// answering `bytes`.
function pictureMessages(n, over = {}) {
  return Array.from({ length: n }, (_, i) =>
    message(i + 1, { from_me: false, text: `picture ${i + 1}.png`, file: { size: 2048, mime: 'image/png', image: true }, ...over }),
  );
}

const shots = `[...document.querySelectorAll('#messages .shot')].map((s) => [s.textContent, s.getAttribute('aria-label'),
  s.getAttribute('aria-expanded'), s.querySelector('img')?.alt ?? null, s.disabled])`;
// Two rendering frames and a task after them: visibility changes have been reported by then.
const frames = `new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 0))))`;
const loadedPictures = `[...document.querySelectorAll('#messages .shot img')].filter((i) => i.complete && i.naturalHeight > 0).length`;

describe('file messages', () => {
  const art = {};
  before(async () => {
    art.tall = await drawPicture(session.browser, { width: 60, height: 200, type: 'image/png' });
    art.short = await drawPicture(session.browser, { width: 60, height: 120, type: 'image/png' });
  });

  test('a picture from a request: a bubble with "Accept to open"; after Accept, the picture and Save', async () => {
    let status = 'Request';
    const history = [...pictureMessages(1), message(2, { text: 'report.pdf', file: { size: 1536, mime: 'application/pdf', image: false } })];
    const u = await open({
      contacts: () => [contact(1, { status })],
      messages: () => history,
      accept: () => {
        status = 'Accepted';
        return null;
      },
      file: () => art.tall,
    });
    await u.until(`document.querySelectorAll('#messages .file-line').length === 2`);
    const lines = `[...document.querySelectorAll('#messages li:not(.day)')].map((li) => [...li.children].map((e) =>
      e.tagName === 'TIME' ? 'time' : e.className + ':' + [...e.children].map((x) => x.className + '=' + x.textContent).join('|')))`;
    assert.deepEqual(await u.page.evaluate(lines), [
      ['bubble file-line:file-name=picture 1.png|file-size=2 KB|file-note=Accept to open', 'time'],
      ['bubble file-line:file-name=report.pdf|file-size=2 KB|file-note=Accept to open', 'time'],
    ]);
    assert.equal(u.callsOf('file').length, 0);
    await u.page.click('#req-accept');
    await u.until(`${loadedPictures} === 1`);
    assert.deepEqual(await u.page.evaluate(lines), [
      ['shot:=', 'file-line:file-name=picture 1.png|file-size=2 KB|link=Save|file-note=', 'time'],
      ['bubble file-line:file-name=report.pdf|file-size=2 KB|link=Save|file-note=', 'time'],
    ]);
    assert.deepEqual(await u.page.evaluate(shots), [['', 'picture 1.png, show larger', 'false', 'picture 1.png', false]]);
    assert.deepEqual(
      await u.page.evaluate(`[...document.querySelectorAll('#messages .file-line button')].map((b) => b.getAttribute('aria-label'))`),
      ['Save picture 1.png', 'Save report.pdf'],
    );
    assert.equal(await u.page.getAttribute('#messages .file-note', 'aria-live'), 'polite');
  });

  test('file names with markup are shown literally: the pending chip, "Sending", the file line', async () => {
    const local = '<img src=x onerror=alert(1)>.txt';
    const received = '<b onmouseover="alert(2)">report</b>.pdf';
    const held = deferred();
    const { answers, history } = recording(contact(1), { sendFile: () => held.promise });
    history.push(message(100, { from_me: false, text: received, file: { size: 10, mime: 'application/pdf', image: false } }));
    const u = await open(answers);
    await u.until(`document.querySelector('#messages .file-name') !== null`);
    await u.page.evaluate(hand('choose', [[local, 3]]));
    await u.page.press('#compose', 'Enter');
    await u.until(`document.querySelector('#send-status').textContent !== ''`);
    const markup = `document.querySelectorAll(['#attached', '#send-status', '#messages']
      .flatMap((p) => ['img', 'b', 'script'].map((t) => p + ' ' + t)).join(', ')).length`;
    const labels = (where) => `[...document.querySelectorAll('${where} button')].map((b) => b.getAttribute('aria-label'))`;
    assert.deepEqual(await u.page.evaluate(`[${chipNames}, ${labels('#attached')}, document.querySelector('#send-status').textContent,
      ${texts('#messages .file-name')}, ${labels('#messages .file-line')}, ${markup}]`), [
      [local],
      [`Remove ${local}`],
      `Sending ${local}`,
      [received],
      [`Save ${received}`],
      0,
    ]);
    held.resolve();
    await u.until(`document.querySelectorAll('#messages .file-line').length === 2`);
    assert.deepEqual(await u.page.evaluate(`[${texts('#messages .file-name')}, ${labels('#messages .file-line')}, ${markup}]`), [
      [received, local],
      [`Save ${received}`, `Save ${local}`],
      0,
    ]);
  });

  const forms = {
    'a raw body (an ArrayBuffer)': { answer: (bytes) => bytes },
    'a JSON array of numbers': { answer: (bytes) => [...bytes] },
    // A bridge that hands over a typed array instead.
    'a typed byte array': {
      answer: (bytes) => bytes,
      init: `invoke = ((f) => async (cmd, args) => (cmd === 'file' ? new Uint8Array(await f(cmd, args)) : f(cmd, args)))(invoke);`,
    },
  };
  for (const [name, form] of Object.entries(forms)) {
    test(`a file answer as ${name} is shown as the picture`, async () => {
      let history = [];
      const u = await open({ contacts: () => [contact(1)], messages: () => history, file: () => form.answer(art.tall) });
      if (form.init) await u.page.evaluate(form.init);
      // The picture arrives once the bridge is as the case wants it.
      history = pictureMessages(1);
      await u.page.evaluate(`renderChat(true)`);
      await u.until(`${loadedPictures} === 1`);
      assert.equal(await u.page.evaluate(`document.querySelector('#messages .shot img').naturalWidth`), 60);
      assert.deepEqual(u.callsOf('file').map((x) => x.args), [{ id: contact(1).id, msg: message(1).id }]);
    });
  }

  const heights = [
    { height: 120, small: true },
    { height: 200, small: false },
  ];
  for (const h of heights) {
    test(`a picture ${h.height} px high ${h.small ? 'is' : 'is not'} small; a click opens and closes it`, async () => {
      const u = await open({ contacts: () => [contact(1)], messages: () => pictureMessages(1), file: () => (h.small ? art.short : art.tall) });
      await u.until(`${loadedPictures} === 1`);
      assert.equal(await u.page.evaluate(`document.querySelector('#messages .shot').classList.contains('small')`), h.small);
      const state = `[document.querySelector('#messages .shot').classList.contains('open'), document.querySelector('#messages .shot').getAttribute('aria-expanded')]`;
      await u.page.click('#messages .shot');
      assert.deepEqual(await u.page.evaluate(state), [true, 'true']);
      await u.page.click('#messages .shot');
      assert.deepEqual(await u.page.evaluate(state), [false, 'false']);
    });
  }

  const broken = [
    {
      name: 'an undecodable picture shows the fixed text',
      file: () => new Uint8Array([0x89, 0x50, 0x4e, 0x47, 1, 2, 3]),
      shown: ["This picture can't be shown here. Save it to open it.", null, null, null, false],
    },
    {
      name: 'a failed reading shows its text as a sentence and disables the placeholder',
      file: () => new Failure('this file is no longer available: the mailbox keeps files for 14 days'),
      shown: ['This file is no longer available: the mailbox keeps files for 14 days.', null, null, null, true],
    },
  ];
  for (const b of broken) {
    test(b.name, async () => {
      const u = await open({ contacts: () => [contact(1)], messages: () => pictureMessages(1), file: b.file });
      await u.until(`document.querySelector('#messages .shot')?.textContent.startsWith('Th')`);
      assert.deepEqual(await u.page.evaluate(shots), [b.shown]);
      // A click changes nothing; the Save button stays.
      await u.page.click('#messages .shot', { force: true });
      assert.equal(await u.page.evaluate(`document.querySelector('#messages .shot').classList.contains('open')`), false);
      assert.equal(await u.page.textContent('#messages .file-line button'), 'Save');
    });
  }

  test('Save: "Saved to" and the path, or the failure as a sentence; disabled while it runs', async () => {
    const held = deferred();
    let saves = 0;
    const u = await open({
      contacts: () => [contact(1)],
      messages: () => [message(1, { text: 'report.pdf', file: { size: 10, mime: 'application/pdf', image: false } })],
      save_file: () => (++saves === 1 ? held.promise : new Failure('unknown path')),
    });
    await u.until(`document.querySelector('#messages .file-line button') !== null`);
    const note = `document.querySelector('#messages .file-note').textContent`;
    await u.page.click('#messages .file-line button');
    assert.equal(await u.page.evaluate(`document.querySelector('#messages .file-line button').disabled`), true);
    held.resolve('/home/dana/Downloads/report (1).pdf');
    await u.until(`${note} !== ''`);
    assert.equal(await u.page.evaluate(note), 'Saved to /home/dana/Downloads/report (1).pdf');
    await u.page.click('#messages .file-line button');
    await u.until(`${note} === 'Unknown path.'`);
    assert.deepEqual(u.callsOf('save_file').map((x) => x.args), [
      { id: contact(1).id, msg: message(1).id },
      { id: contact(1).id, msg: message(1).id },
    ]);
  });

  test('pictures load only near the visible part of the list, each once', async () => {
    const history = pictureMessages(60);
    const held = [];
    const u = await session.open({
      answers: {
        contacts: () => [contact(1)],
        messages: () => history,
        file: () => {
          const d = deferred();
          held.push(d);
          return d.promise;
        },
      },
      // What the style sheet does: a list that scrolls, and placeholders of a fixed height.
      init: `const sheet = new CSSStyleSheet();
        sheet.replaceSync('#messages { height: 300px; overflow-y: auto } #messages .shot { display: block; height: 100px }');
        document.adoptedStyleSheets = [sheet];`,
    });
    await u.until(`document.querySelectorAll('#messages .shot').length === 60`);
    const asked = () => new Set(u.callsOf('file').map((x) => x.args.msg));
    await eventually(() => asked().has(history.at(-1).id));
    await u.page.evaluate(frames);
    const first = asked();
    assert.ok(!first.has(history[0].id), 'the oldest, far above the view, is not asked for');
    assert.ok(first.size < 20, `${first.size} pictures asked for`);
    // A redraw while they load asks for none of them again (counted as the page makes its calls).
    await u.page.evaluate(`window.qmFileCalls = 0;
      invoke = ((f) => (cmd, args) => { if (cmd === 'file') window.qmFileCalls++; return f(cmd, args); })(invoke);
      renderChat(false);`);
    await u.page.evaluate(frames);
    assert.equal(await u.page.evaluate(`window.qmFileCalls`), 0);
    for (const d of held) d.resolve(art.tall);
    await u.until(`${loadedPictures} >= ${first.size}`);
    // Scrolled to the top: the oldest loads, and no picture is ever asked for twice.
    await u.page.evaluate(`document.querySelector('#messages').scrollTop = 0`);
    await eventually(() => asked().has(history[0].id));
    const ids = u.callsOf('file').map((x) => x.args.msg);
    assert.equal(new Set(ids).size, ids.length);
    for (const d of held) d.resolve(art.tall);
  });

  // A list tall enough that every picture of a conversation is near the view.
  const NEAR_ALL = `addEventListener('DOMContentLoaded', () => {
    const sheet = new CSSStyleSheet();
    sheet.replaceSync('#messages { height: 100000px !important; max-height: none !important; flex: none !important }');
    document.adoptedStyleSheets = [sheet];
  });`;

  test('at most 50 decrypted pictures: the first decrypted goes first, even when shown again', async () => {
    const convs = [
      [contact(1), pictureMessages(1)],
      [contact(2), pictureMessages(48).map((m, i) => ({ ...m, id: message(101 + i).id }))],
      [contact(3), pictureMessages(2).map((m, i) => ({ ...m, id: message(201 + i).id }))],
    ];
    const u = await open({
      contacts: () => convs.map(([c]) => c),
      messages: (a) => convs.find(([c]) => c.id === a.id)[1],
      file: () => art.tall,
    }, NEAR_ALL);
    const first = message(1).id;
    const fileCalls = (id) => u.callsOf('file').filter((x) => x.args.msg === id).length;
    const openConversation = async (n, pictures) => {
      await u.page.click(`#contact-list .contact:nth-of-type(${n})`);
      await u.until(`current === ${JSON.stringify(contact(n).id)} && ${loadedPictures} === ${pictures}`);
    };
    // Whether an object address still gives its picture: a revoked one no longer does.
    const loads = (url) => u.page.evaluate(`new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve(true);
      img.onerror = () => resolve(false);
      img.src = ${JSON.stringify(url)};
    })`);

    await u.until(`${loadedPictures} === 1`);
    const firstUrl = await u.page.evaluate(`pictures.get(${JSON.stringify(first)})`);
    await openConversation(2, 48);
    // Shown again from the cache: no new reading, and no new place in the order.
    await openConversation(1, 1);
    assert.equal(fileCalls(first), 1);
    assert.equal(await u.page.evaluate(`pictures.size`), 49);
    assert.equal(await loads(firstUrl), true);
    await openConversation(3, 2);
    assert.equal(await u.page.evaluate(`pictures.size`), 50);
    assert.equal(await u.page.evaluate(`pictures.has(${JSON.stringify(first)})`), false);
    assert.equal(await loads(firstUrl), false);
    assert.equal(await loads(await u.page.evaluate(`[...pictures.values()][0]`)), true);
    // Evicted, it is read again the next time its conversation is drawn.
    await openConversation(1, 1);
    assert.equal(fileCalls(first), 2);
    assert.equal(await u.page.evaluate(`pictures.size`), 50);
  });
});
