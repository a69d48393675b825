// Attachments with the real command layer: two users in Chromium, each with a page harness of
// their own, and the real test mailbox between them. Bob sends a photograph carrying EXIF data and
// a PDF with a text; Alice sees them first as a request, then accepts, sees the picture inline and
// saves both. Nothing here is answered by a stand-in.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { createUntilRecovery, launchChromium, openUser } from './lib/browser.mjs';
import { drawPicture, exifSegment, insertAfterFirstSegment, jpegSegments, makePdf } from './lib/files.mjs';
import { startMailbox } from './lib/mailbox.mjs';
import { closeAll } from './lib/process.mjs';
import { after, before, describe, test } from './lib/test.mjs';

const LONG = 60000; // network steps with proofs of work: generous, bounded
// Long enough that the size shown tells the photograph with it from the one without.
const CAMERA = `QM Test Camera, 51.50070 N 0.12460 W, serial ${'0123456789'.repeat(300)}`;

async function signUp(u, name, mailbox) {
  await createUntilRecovery(u, name, mailbox, LONG);
  await u.page.check('#recovery-ok');
  await u.page.click('#recovery-done');
  await u.until(`me !== null && hasLink(me)`, undefined, LONG);
}

// The file lines of the open conversation: name, size, the Save button's label (or null) and the
// note.
const fileLines = `[...document.querySelectorAll('#messages .file-line')].map((l) => [l.querySelector('.file-name').textContent,
  l.querySelector('.file-size').textContent, l.querySelector('button')?.getAttribute('aria-label') ?? null,
  l.querySelector('.file-note').textContent])`;
const loadedPicture = `(() => { const img = document.querySelector('#messages .shot img');
  return img !== null && img.complete && img.naturalWidth > 0 ? [img.naturalWidth, img.naturalHeight, img.alt] : null; })()`;

// Presses Save on the file line named `name` and answers the saved file's path.
async function save(u, name) {
  const line = `[...document.querySelectorAll('#messages .file-line')].find((l) => l.querySelector('.file-name').textContent === ${JSON.stringify(name)})`;
  await u.page.evaluate(`${line}.querySelector('.file-note').textContent = ''; ${line}.querySelector('button').click()`);
  const note = await u.until(`${line}.querySelector('.file-note').textContent`, Boolean, LONG);
  assert.match(note, /^Saved to /);
  return note.slice('Saved to '.length);
}

describe('files between two users, with the real command layer', () => {
  let mailbox;
  let browser;
  let alice;
  let bob;
  let jpeg;
  let photo;
  const pdf = makePdf('Quarterly figures');
  const aliceReads = [];
  const sizes = {};

  before(async () => {
    mailbox = await startMailbox();
    browser = await launchChromium({ mailbox });
    jpeg = await drawPicture(browser, { width: 320, height: 240 });
    photo = insertAfterFirstSegment(jpeg, exifSegment(CAMERA));
    [alice, bob] = await Promise.all([
      openUser(browser, { mailbox, name: 'alice' }),
      openUser(browser, { mailbox, name: 'bob' }),
    ]);
    alice.page.on('request', (r) => {
      if (r.url().startsWith('http://ipc.localhost/file')) aliceReads.push(r.url());
    });
    await Promise.all([signUp(alice, 'Alice', mailbox), signUp(bob, 'Bob', mailbox)]);
  });
  after(() => closeAll([() => alice?.close(), () => bob?.close()], () => browser?.close(), () => mailbox?.stop()));

  const clean = () => {
    for (const u of [alice, bob]) assert.deepEqual(u.problems, [], 'the page reported problems');
  };

  test('Bob attaches a photograph with EXIF data and a PDF through the paper clip and sends them with a text', async () => {
    // The fixture really carries the block that must not leave Bob's computer.
    assert.ok(jpegSegments(photo).some(([m, s]) => m === 0xe1 && s.includes(CAMERA)));
    // The sizes as the page writes them: the PDF in bytes, the photograph in whole KB.
    assert.ok(pdf.length < 1024 && jpeg.length >= 1024 && jpeg.length < 1024 * 1024);
    assert.notEqual(Math.round(photo.length / 1024), Math.round(jpeg.length / 1024));
    sizes.pdf = `${pdf.length} B`;
    sizes.jpeg = `${Math.round(jpeg.length / 1024)} KB`;
    await bob.page.click('.actions [data-panel="add"]');
    await bob.page.fill('#add-code', await alice.page.evaluate(`me.invite`));
    await bob.page.click('#add-form button[type="submit"]');
    await bob.until(`panel === 'chat' && current !== null`, undefined, LONG);

    const [chooser] = await Promise.all([bob.page.waitForEvent('filechooser'), bob.page.click('#attach')]);
    await chooser.setFiles([
      { name: 'photo.jpg', mimeType: 'image/jpeg', buffer: photo },
      { name: 'report.pdf', mimeType: 'application/pdf', buffer: pdf },
    ]);
    assert.deepEqual(await bob.page.evaluate(`[...document.querySelectorAll('#attached .file-name')].map((e) => e.textContent)`), [
      'photo.jpg',
      'report.pdf',
    ]);
    await bob.page.fill('#compose', 'The photo and the figures.');
    await bob.page.press('#compose', 'Enter');
    // The text goes after the files: the composer empties before it is drawn.
    await bob.until(`document.querySelector('#compose').value === '' && document.querySelector('#attached').hidden
      && document.querySelectorAll('#messages .file-line').length === 2
      && [...document.querySelectorAll('#messages .bubble')].at(-1)?.textContent === 'The photo and the figures.'`, undefined, LONG);
    assert.equal(await bob.page.textContent('#send-error'), '');
    // His own files are drawn as received ones are: the picture from his own copy, the sizes
    // those of what was sent, the photograph's without its EXIF block.
    assert.deepEqual(await bob.page.evaluate(fileLines), [
      ['photo.jpg', sizes.jpeg, 'Save photo.jpg', ''],
      ['report.pdf', sizes.pdf, 'Save report.pdf', ''],
    ]);
    assert.deepEqual(await bob.until(loadedPicture, Boolean, LONG), [320, 240, 'photo.jpg']);
    clean();
  });

  test('Alice gets a request: the files say "Accept to open", and nothing is read', async () => {
    await alice.until(`[...document.querySelectorAll('#contact-list .name')].some((e) => e.textContent === 'Bob')`, undefined, LONG);
    await alice.page.click('#contact-list .contact');
    await alice.until(`panel === 'chat' && document.querySelectorAll('#messages .file-line').length === 2`, undefined, LONG);
    assert.deepEqual(await alice.page.evaluate(fileLines), [
      ['photo.jpg', sizes.jpeg, null, 'Accept to open'],
      ['report.pdf', sizes.pdf, null, 'Accept to open'],
    ]);
    assert.equal(await alice.page.evaluate(`document.querySelectorAll('#messages .shot, #messages img').length`), 0);
    assert.deepEqual(aliceReads, []);
    clean();
  });

  test('after Accept she sees the picture inline and saves both; the saved photograph has no EXIF block', async () => {
    await alice.page.click('#req-accept');
    assert.deepEqual(await alice.until(loadedPicture, Boolean, LONG), [320, 240, 'photo.jpg']);
    assert.equal(
      await alice.page.evaluate(`document.querySelector('#messages .shot').getAttribute('aria-label')`),
      'photo.jpg, show larger',
    );

    const saved = await save(alice, 'photo.jpg');
    assert.equal(saved, path.join(alice.dirs.downloads, 'photo.jpg'));
    const picture = readFileSync(saved);
    assert.ok(!picture.includes(CAMERA), 'the camera text was saved');
    assert.ok(!jpegSegments(picture).some(([m]) => m === 0xe1), 'an APP1 segment was saved');
    // What Chromium's encoder wrote, before the test put the EXIF block in.
    assert.ok(picture.equals(jpeg));

    const first = await save(alice, 'report.pdf');
    assert.equal(first, path.join(alice.dirs.downloads, 'report.pdf'));
    assert.ok(readFileSync(first).equals(pdf));
    const second = await save(alice, 'report.pdf');
    assert.equal(second, path.join(alice.dirs.downloads, 'report (1).pdf'));
    assert.ok(readFileSync(second).equals(pdf));
    assert.ok(readFileSync(first).equals(pdf));
    clean();
  });
});
