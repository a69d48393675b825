// The page with its real style sheet, fonts and policy (served by the page harness) against a
// scripted stand-in of the native side: the two-column and the narrow layout, the hooks that
// scripts switch, the dark and light themes, long words, and the fonts.
import assert from 'node:assert/strict';
import { KEY, keyField, keyFieldShown } from './lib/restore.mjs';
import { Failure, ME, contact, lastOf, message, standInSession } from './lib/standin.mjs';
import { describe, test } from './lib/test.mjs';

// `user`: the page the running test opened (closed and checked after it by the session).
const session = standInSession();
let user;

const WIDE = { width: 1000, height: 700 };

// Opens the page on a ready account and waits until its first panel is drawn.
async function open(answers, { viewport = WIDE, ...options } = {}) {
  user = await session.open({ answers, viewport, ...options });
  // Start has opened the first panel and left in-pane (it does so last), so that nothing of it
  // runs into what a test does next.
  await user.until(
    `panel !== null && !document.querySelector('#app').hidden && !document.querySelector('#app').classList.contains('in-pane')`,
  );
  return user;
}

const shown = (selector) =>
  `(() => { const e = document.querySelector(${JSON.stringify(selector)}); return e !== null && e.getClientRects().length > 0; })()`;
const layout = `({
  columns: getComputedStyle(document.querySelector('#app')).gridTemplateColumns.split(' ').length,
  sidebar: ${shown('.sidebar')},
  pane: ${shown('.pane')},
  back: ${shown('#back')},
})`;

describe('the main screen', () => {
  const friend = contact(1, { last_text: 'hello' });
  const answers = { contacts: () => [friend], messages: () => [message(1)] };

  test('two columns above 720 px; at 720 px one, the list or the pane by in-pane', async () => {
    const u = await open(answers, { viewport: { width: 721, height: 600 } });
    const at = (width) => u.page.setViewportSize({ width, height: 600 });
    // The first conversation is open behind the list, and in-pane is gone: nothing changes wide.
    assert.deepEqual(await u.page.evaluate(layout), { columns: 2, sidebar: true, pane: true, back: false });

    await at(720);
    assert.deepEqual(await u.page.evaluate(layout), { columns: 1, sidebar: true, pane: false, back: false });
    await u.page.click('#contact-list .contact');
    await u.until(`document.querySelector('#app').classList.contains('in-pane')`);
    assert.deepEqual(await u.page.evaluate(layout), { columns: 1, sidebar: false, pane: true, back: true });
    assert.ok(await u.page.evaluate(shown('#messages .bubble')));

    await at(721);
    assert.deepEqual(await u.page.evaluate(layout), { columns: 2, sidebar: true, pane: true, back: false });
    await at(720);
    await u.page.click('#back');
    await u.until(`!document.querySelector('#app').classList.contains('in-pane')`);
    assert.deepEqual(await u.page.evaluate(layout), { columns: 1, sidebar: true, pane: false, back: false });
  });

  test('the main screen is as high as the window and only its lists scroll', async () => {
    const many = Array.from({ length: 80 }, (_, i) => message(i));
    const u = await open({ ...answers, messages: () => many });
    await u.until(`document.querySelectorAll('#messages .bubble').length === 80`);
    const r = await u.page.evaluate(`({
      app: document.querySelector('#app').getBoundingClientRect().height,
      page: document.documentElement.scrollHeight,
      list: document.querySelector('#messages').scrollHeight > document.querySelector('#messages').clientHeight,
      composer: document.querySelector('#composer').getBoundingClientRect().bottom,
    })`);
    assert.equal(r.app, WIDE.height);
    assert.equal(r.page, WIDE.height);
    assert.ok(r.list, 'the message list scrolls');
    assert.ok(r.composer <= WIDE.height, 'the composer stays in the window');
  });
});

describe('the hooks', () => {
  // Classes that scripts draw, beside the elements of the document itself.
  const drawn = ['contact', 'unread', 'bubble', 'bubble file-line', 'chip', 'shot', 'day', 'section-label'];
  const allHidden = `(() => {
    const box = document.createElement('div');
    for (const c of ${JSON.stringify(drawn)}) box.append(Object.assign(document.createElement('div'), { className: c }));
    document.body.append(box);
    const all = [...document.querySelectorAll('body *')];
    const was = all.map((e) => e.hasAttribute('hidden'));
    for (const e of all) e.setAttribute('hidden', '');
    const seen = all.filter((e) => getComputedStyle(e).display !== 'none').map((e) => e.id || e.getAttribute('class') || e.localName);
    all.forEach((e, i) => was[i] || e.removeAttribute('hidden'));
    box.remove();
    return seen;
  })()`;

  test('the hidden attribute beats every grid and flex rule, wide and narrow', async () => {
    const u = await open({});
    for (const width of [1000, 600]) {
      await u.page.setViewportSize({ width, height: 700 });
      assert.deepEqual(await u.page.evaluate(allHidden), [], `at ${width} px`);
    }
  });

  test('elements of the browser-hosted edition show only with the root class web', async () => {
    const u = await open({});
    const displayed = (marker) =>
      `[...document.querySelectorAll('[${marker}]')].filter((e) => getComputedStyle(e).display !== 'none').length`;
    const count = (marker) => u.page.evaluate(`document.querySelectorAll('[${marker}]').length`);
    assert.equal(await u.page.evaluate(displayed('data-web')), 0);
    assert.equal(await u.page.evaluate(displayed('data-desktop')), await count('data-desktop'));
    await u.page.evaluate(`document.documentElement.classList.add('web')`);
    assert.equal(await u.page.evaluate(displayed('data-web')), await count('data-web'));
    assert.equal(await u.page.evaluate(displayed('data-desktop')), 0);
  });

  test('an empty error line, note or file note takes no room; with a text it does', async () => {
    const u = await open({});
    const heights = `[...document.querySelectorAll('#p-settings .error, #s-note, .file-note')].map((e) => e.getBoundingClientRect().height)`;
    await u.page.click('#me-button');
    await u.page.evaluate(`document.querySelector('#p-settings').append(Object.assign(document.createElement('span'), { className: 'file-note' }))`);
    assert.deepEqual(await u.page.evaluate(heights), [0, 0, 0]);
    await u.page.evaluate(`for (const e of document.querySelectorAll('#p-settings .error, #s-note, .file-note')) e.textContent = 'text'`);
    assert.ok((await u.page.evaluate(heights)).every((h) => h > 0));
  });

  test('the focus ring shows for keyboard focus only, on text fields as on buttons', async () => {
    const u = await open({});
    await u.page.emulateMedia({ colorScheme: 'dark' });
    await u.page.click('#me-button');
    const ring = `(() => { const e = document.activeElement; const s = getComputedStyle(e);
      return [e.id, s.outlineStyle === 'none' ? null : [s.outlineStyle, s.outlineWidth, s.outlineOffset, s.outlineColor]]; })()`;
    const drawn = ['solid', '2px', '2px', 'rgb(240, 96, 58)'];
    // [what the user does, the element that has the focus, its ring]
    const steps = [
      [() => u.page.click('#s-name'), 's-name', null],
      [() => u.page.keyboard.type('Dana B'), 's-name', null],
      [() => u.page.keyboard.press('Tab'), 's-mailbox', drawn],
      [() => u.page.click('#s-mailbox'), 's-mailbox', null],
      [() => u.page.keyboard.press('Shift+Tab'), 's-name', drawn],
      [() => u.page.click('#s-reveal'), 's-reveal', null],
      [() => u.page.keyboard.press('Shift+Tab'), 's-backup', drawn],
    ];
    for (const [act, id, want] of steps) {
      await act();
      assert.deepEqual(await u.page.evaluate(ring), [id, want], `${act} on ${id}`);
    }
  });

  test("the empty panel's banner is 38 % of the panel's height, between 160 and 360 px", async () => {
    const u = await open({});
    await u.until(`panel === 'empty'`);
    for (const height of [380, 500, 700, 900, 1000]) {
      await u.page.setViewportSize({ width: 1000, height });
      const [panelHeight, banner] = await u.page.evaluate(`[document.querySelector('#p-empty').getBoundingClientRect().height,
        document.querySelector('#p-empty .banner').getBoundingClientRect().height]`);
      const want = Math.min(360, Math.max(160, 0.38 * panelHeight));
      assert.ok(Math.abs(banner - want) < 0.5, `window ${height} px: banner ${banner} px in a panel of ${panelHeight} px`);
    }
  });

  test('a disabled button is at half opacity and keeps its background under the pointer', async () => {
    const u = await open({});
    await u.page.click('#me-button');
    for (const kind of ['secondary', 'ghost']) {
      const id = kind === 'secondary' ? '#s-backup' : '#s-reveal';
      const look = `(() => { const s = getComputedStyle(document.querySelector('${id}')); return [s.opacity, s.backgroundColor]; })()`;
      await u.page.evaluate(`document.querySelector('${id}').disabled = true`);
      const box = await u.page.locator(id).boundingBox();
      await u.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      assert.deepEqual(await u.page.evaluate(look), ['0.5', 'rgba(0, 0, 0, 0)'], kind);
      await u.page.evaluate(`document.querySelector('${id}').disabled = false`);
      await u.page.mouse.move(box.x + 1, box.y + 1);
      await u.until(look, ([opacity, bg]) => opacity === '1' && bg !== 'rgba(0, 0, 0, 0)');
    }
  });

  test('a picture placeholder stays 200 px high when its picture arrives; small and open take the picture', async () => {
    const u = await open({ contacts: () => [contact(1)], messages: () => [message(1)] });
    // The conversation's own drawing replaces the list: the items added here come after it.
    await u.until(`document.querySelectorAll('#messages .bubble').length === 1`);
    // Placeholders as the attachment drawing makes them, with pictures drawn here.
    const place = (w, h, extra = '') => `(async () => {
      const canvas = Object.assign(document.createElement('canvas'), { width: ${w}, height: ${h} });
      const img = new Image();
      img.src = canvas.toDataURL();
      await img.decode();
      const shot = Object.assign(document.createElement('button'), { className: 'shot ${extra}', textContent: 'Loading picture' });
      const item = document.createElement('li');
      item.append(shot);
      document.querySelector('#messages').append(item);
      const before = shot.getBoundingClientRect().height;
      shot.replaceChildren(img);
      const s = shot.getBoundingClientRect();
      const p = img.getBoundingClientRect();
      return { before, box: [Math.round(s.width), Math.round(s.height)], img: [Math.round(p.width), Math.round(p.height)], item: Math.round(item.getBoundingClientRect().width) };
    })()`;
    const wide = await u.page.evaluate(place(3000, 300));
    assert.equal(wide.before, 200);
    assert.equal(wide.box[1], 200);
    assert.deepEqual(wide.img, [wide.item, 200], 'a wide picture is cropped to the item, not squeezed');
    assert.equal(await u.page.evaluate(`getComputedStyle(document.querySelector('.shot img')).objectFit`), 'cover');

    const tall = await u.page.evaluate(place(100, 400));
    assert.deepEqual([tall.before, tall.box[1], tall.img[0], tall.img[1]], [200, 200, 50, 200]);
    assert.equal(tall.box[0], 160, 'at least 160 px wide');

    const small = await u.page.evaluate(place(120, 90, 'small'));
    assert.deepEqual(small.img, [120, 90]);
    assert.deepEqual(small.box, [120, 90]);

    const opened = await u.page.evaluate(place(300, 2000, 'open'));
    assert.equal(opened.img[1], Math.round(0.7 * WIDE.height));
    assert.ok(Math.abs(opened.img[0] - (0.7 * WIDE.height * 300) / 2000) <= 1, 'shown whole, in proportion');
  });
});

// The tokens as the theme defines them: name, dark value, light value.
const TOKENS = [
  ['--ground', '#0c0b0a', '#f3ede3'],
  ['--raised', '#15130f', '#ebe3d6'],
  ['--raised-2', '#1d1a16', '#e1d7c8'],
  ['--line', '#2a2621', '#d6cbba'],
  ['--line-strong', '#716a5e', '#8a7e6c'],
  ['--text', '#eee6d8', '#1a1612'],
  ['--text-2', '#b6ac9c', '#4a4238'],
  ['--text-3', '#8f8676', '#645a4d'],
  ['--ember', '#f0603a', '#b13a17'],
  ['--on-ember', '#1a0a05', '#fff4ee'],
  ['--moss', '#a3b18a', '#3f6b3a'],
  ['--danger', '#f0603a', '#b13a17'],
  ['--lh', '1.5', '1.45'],
  ['--ease', 'cubic-bezier(0.25, 1, 0.5, 1)', 'cubic-bezier(0.25, 1, 0.5, 1)'],
];
const rgb = (hex) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(', ')})`;

describe('the theme', () => {
  const theme = `(() => {
    const root = getComputedStyle(document.documentElement);
    const body = getComputedStyle(document.body);
    return {
      tokens: ${JSON.stringify(TOKENS.map(([name]) => name))}.map((t) => root.getPropertyValue(t).trim()),
      scheme: root.colorScheme,
      ground: body.backgroundColor,
      text: body.color,
      lineHeight: body.lineHeight,
      qr: getComputedStyle(document.querySelector('#invite-qr')).backgroundColor,
      stage: getComputedStyle(document.querySelector('#call .stage')).backgroundColor,
    };
  })()`;
  const expected = (column) => ({
    tokens: TOKENS.map((t) => t[column]),
    scheme: column === 1 ? 'dark' : 'light',
    ground: rgb(TOKENS[0][column]),
    text: rgb(TOKENS[5][column]),
    lineHeight: `${16 * Number(TOKENS[12][column])}px`,
    qr: rgb('#eee6d8'),
    stage: 'rgb(0, 0, 0)',
  });

  // Chromium has no "no preference" of its own; the window test sees the default of the web view.
  test('dark, then light while the system prefers it, switched at once both ways', async () => {
    const u = await open({});
    await u.page.emulateMedia({ colorScheme: 'dark' });
    assert.deepEqual(await u.page.evaluate(theme), expected(1));
    await u.page.emulateMedia({ colorScheme: 'light' });
    assert.deepEqual(await u.page.evaluate(theme), expected(2));
    await u.page.emulateMedia({ colorScheme: 'dark' });
    assert.deepEqual(await u.page.evaluate(theme), expected(1));
  });

  test('reduced motion switches the transitions off', async () => {
    const u = await open({});
    const duration = `getComputedStyle(document.querySelector('#me-button')).transitionDuration`;
    assert.match(await u.page.evaluate(duration), /0\.15s/);
    await u.page.emulateMedia({ reducedMotion: 'reduce' });
    assert.match(await u.page.evaluate(duration), /^0s(, 0s)*$/);
  });
});

describe('blanks in a bubble', () => {
  // Plain: no blanks but single spaces between words.
  const cases = [
    { text: 'one two three', plain: true },
    { text: 'one  two   three', plain: false },
    { text: '  one two', plain: false },
    { text: 'one two  ', plain: false },
    { text: 'one\ntwo', plain: false },
    { text: 'one\ttwo', plain: false },
    { text: 'one\u00a0two \u3000three', plain: false },
    { text: `look ${'y'.repeat(300)} here`, plain: true },
    { text: 'word '.repeat(120).trim(), plain: true },
    { text: 'x'.repeat(5000), plain: true },
  ];

  test('are kept, and every bubble draws as one that keeps them and breaks words anywhere', async () => {
    const u = await open({
      contacts: () => [contact(1)],
      messages: () => cases.map((c, i) => message(i, { text: c.text })),
    });
    await u.until(`document.querySelectorAll('#messages .bubble').length === ${cases.length}`);
    // Each bubble beside a copy of it that keeps its blanks and may break its words anywhere,
    // in the same item.
    const drawn = await u.page.evaluate(`[...document.querySelectorAll('#messages .bubble')].map((b) => {
      const kept = b.cloneNode(true);
      kept.classList.remove('plain');
      kept.style.overflowWrap = 'anywhere';
      b.after(kept);
      const [r, k] = [b.getBoundingClientRect(), kept.getBoundingClientRect()];
      kept.remove();
      return {
        plain: b.classList.contains('plain'),
        keeps: getComputedStyle(b).whiteSpace === 'pre-wrap',
        same: r.width === k.width && r.height === k.height,
        lines: Math.round((r.height - 16) / parseFloat(getComputedStyle(b).lineHeight)),
      };
    })`);
    assert.deepEqual(
      drawn.map((d) => [d.plain, d.keeps, d.same]),
      cases.map((c) => [c.plain, !c.plain, true]),
    );
    assert.deepEqual(
      drawn.slice(0, 5).map((d) => d.lines),
      [1, 1, 1, 1, 2],
    );
    const width = await u.page.evaluate(`[...document.querySelectorAll('#messages .bubble')].slice(0, 2).map((b) => b.getBoundingClientRect().width)`);
    assert.ok(width[1] > width[0], `blanks kept: ${width}`);
  });
});

describe('long words', () => {
  const word = 'W'.repeat(600);
  const friend = contact(1, { last_text: word });
  const answers = {
    me: () => ({ ...ME, name: word.slice(0, 64), invite: `https://quenmarrow.app/s#qm2-${'a'.repeat(600)}` }),
    contacts: () => [friend],
    messages: () => [
      message(1, { text: word }),
      message(2, { text: word }),
      message(3, { text: `${word}.pdf`, file: { size: 1000, mime: 'application/pdf', image: false } }),
    ],
  };
  const fits = `(() => {
    const root = document.documentElement;
    const pane = document.querySelector('.pane').getBoundingClientRect();
    const inside = [...document.querySelectorAll('.bubble, .key, .file-name')]
      .filter((e) => e.getClientRects().length > 0)
      .map((e) => e.getBoundingClientRect())
      .every((r) => r.left >= pane.left && r.right <= pane.right);
    return { page: root.scrollWidth <= root.clientWidth, inside };
  })()`;

  test('a long word in a bubble, a key line or a file name wraps instead of widening the page', async () => {
    for (const viewport of [WIDE, { width: 400, height: 700 }]) {
      const u = await open(answers, { viewport });
      await u.page.click('#contact-list .contact');
      await u.until(`document.querySelectorAll('#messages .file-name').length === 1`);
      assert.deepEqual(await u.page.evaluate(fits), { page: true, inside: true }, `conversation at ${viewport.width} px`);
      await u.page.evaluate(`openPanel('invite')`);
      assert.deepEqual(await u.page.evaluate(fits), { page: true, inside: true }, `invite at ${viewport.width} px`);
      await user.close();
      session.user = user = null;
    }
  });

  // 32000 bytes, the most a received text holds, of each kind that is costly to lay out.
  const words = 'the quick brown fox jumps over a lazy dog'.split(' ');
  const joined = (n, part) => Array.from({ length: n }, (_, k) => part(k)).join('');
  const hostile = {
    'ASCII with spaces': Array.from({ length: 8000 }, (_, k) => words[k % words.length]).join(' ').slice(0, 32000),
    'ASCII without spaces': joined(32000, (k) => 'abcdefghijklmnopqrstuvwxyz'[(k * 7) % 26]),
    'four-byte characters': joined(8000, (k) => String.fromCodePoint(0x1f600 + (k % 80))),
    'combining marks': joined(3555, (k) => String.fromCharCode(0x61 + (k % 26), 0x301, 0x302, 0x303, 0x304)),
    'right-to-left': joined(16000, (k) => String.fromCharCode(0x627 + (k % 20))),
  };
  // The bubbles hold their texts whole, wrapped inside them, and nothing scrolls sideways.
  const wrapped = `(() => {
    const list = document.querySelector('#messages');
    const pane = document.querySelector('.pane').getBoundingClientRect();
    const root = document.documentElement;
    return [...list.querySelectorAll('.bubble')].map((b) => {
      const r = b.getBoundingClientRect();
      return {
        length: b.textContent.length,
        lines: r.height > 10 * parseFloat(getComputedStyle(b).lineHeight),
        inside: r.left >= pane.left && r.right <= pane.right && b.scrollWidth <= b.clientWidth,
        sideways: root.scrollWidth > root.clientWidth || list.scrollWidth > list.clientWidth,
      };
    });
  })()`;

  test('32000 bytes of every costly kind wrap in a bubble, whole, without widening the page', async () => {
    // A conversation of one received text of each kind, and one of one own text.
    const cases = Object.entries(hostile).flatMap(([kind, text]) => [
      { kind, text, from_me: false },
      { kind, text, from_me: true },
    ]);
    const people = cases.map((c, i) => contact(i + 1, { name: `${c.kind}${c.from_me ? ', own' : ''}` }));
    const histories = new Map(people.map((p, i) => [p.id, [message(i, { text: cases[i].text, from_me: cases[i].from_me })]]));
    const answers = {
      contacts: () => people,
      messages: (a) => lastOf(histories.get(a.id), a.limit, a.text_bytes, a.before),
    };
    for (const viewport of [WIDE, { width: 400, height: 700 }]) {
      const u = await open(answers, { viewport });
      for (const [i, p] of people.entries()) {
        const id = JSON.stringify(p.id);
        await u.page.evaluate(`openChat(${id})`);
        await u.until(`current === ${id} && drawn.id === ${id} && document.querySelectorAll('#messages .bubble').length === 1`);
        const expected = { length: cases[i].text.length, lines: true, inside: true, sideways: false };
        assert.deepEqual(await u.page.evaluate(wrapped), [expected], `${p.name} at ${viewport.width} px`);
      }
      await user.close();
      session.user = user = null;
    }
  });
});

describe('the restore screen', () => {
  test('the key field shows a whole key in two lines of whole groups, from the default window to the narrowest', async () => {
    // The window's default size, the widest and narrowest of the narrow layout, and a narrow
    // window's in between; in the dark theme and in the light, whose line height differs.
    for (const [width, scheme] of [[1000, 'dark'], [720, 'light'], [400, 'dark'], [380, 'light']]) {
      user = await session.open({ answers: { status: () => ({ state: 'none', error: null }) }, viewport: { width, height: 700 } });
      await user.page.emulateMedia({ colorScheme: scheme });
      await user.until(`!document.querySelector('#welcome').hidden`);
      await user.page.evaluate(`show('restore'); document.fonts.ready`);
      assert.deepEqual(await user.page.evaluate(`(() => { ${keyField} })()`), keyFieldShown, `at ${width} px, ${scheme}`);
      await user.close();
      session.user = user = null;
    }
  });

  test('Enter in the key field restores, as in a one-line field, with the key as typed', async () => {
    user = await session.open({
      answers: {
        status: () => ({ state: 'none', error: null }),
        restore: () => new Failure('that recovery key does not open this backup'),
      },
    });
    await user.until(`!document.querySelector('#welcome').hidden`);
    await user.page.click('#welcome [data-go="restore"]');
    await user.page.setInputFiles('#restore-file', { name: 'old.qmbackup', mimeType: '', buffer: Buffer.from([7]) });
    const typed = KEY.toLowerCase().replaceAll('-', ' ');
    await user.page.fill('#restore-key', typed);
    await user.page.press('#restore-key', 'Enter');
    await user.until(`document.querySelector('#restore-form .error').textContent !== ''`);
    assert.deepEqual(user.callsOf('restore').map((c) => c.args.recovery), [typed]);
    assert.equal(await user.page.inputValue('#restore-key'), typed);
  });
});

describe('the fonts', () => {
  test('every face of the sheet loads from the page files, and a screen draws in each', async () => {
    user = await session.open({ answers: { status: () => ({ state: 'none', error: null }) } });
    await user.until(`!document.querySelector('#welcome').hidden`);
    const faces = await user.page.evaluate(`(async () => {
      await Promise.all([...document.fonts].map((f) => f.load().catch(() => null)));
      return [...document.fonts].map((f) => [f.family.replaceAll('"', ''), f.weight, f.status]).sort();
    })()`);
    assert.deepEqual(faces, [
      ['Albert Sans', '300', 'loaded'],
      ['Albert Sans', '400', 'loaded'],
      ['Albert Sans', '600', 'loaded'],
      ['Gloock', '400', 'loaded'],
      ['JetBrains Mono', '400', 'loaded'],
    ]);
    // The faces that the engine really drew each element with, as its inspector reports them.
    await user.page.evaluate(`document.querySelector('#recovery-key').textContent = 'ABCD-EFGH'; show('recovery')`);
    await user.page.evaluate(`document.fonts.ready.then(() => new Promise((r) => requestAnimationFrame(r)))`);
    const cdp = await user.context.newCDPSession(user.page);
    await cdp.send('DOM.enable');
    await cdp.send('CSS.enable');
    const { root } = await cdp.send('DOM.getDocument');
    for (const [selector, family] of [
      ['#recovery h1', 'Gloock'],
      ['#recovery .lede', 'Albert Sans Light'],
      ['#recovery label', 'Albert Sans'],
      ['#recovery-done', 'Albert Sans SemiBold'],
      ['#recovery-key', 'JetBrains Mono'],
    ]) {
      const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
      const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
      assert.deepEqual(fonts.map((f) => [f.familyName, f.isCustomFont]), [[family, true]], selector);
    }
  });
});
