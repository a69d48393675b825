// The welcome banner, read from ui/banner.svg itself: its generator makes the same bytes again,
// and Chromium's parser finds the layers, the counts and colours of the lights and the texts.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { launchChromium } from './lib/browser.mjs';
import { root } from './lib/process.mjs';
import { after, before, test } from './lib/test.mjs';

const file = path.join(root, 'ui/banner.svg');
const label = 'VELK Quenmarrow: scattered points of warm light across a dark valley';
const pale = '#efe6d6';
const amber = '#f4b26b';
const accent = '#f0603a';

let browser;
let banner;
before(async () => {
  browser = await launchChromium();
  const page = await browser.newPage();
  // Parsed as SVG, then placed in the page so that text layout (and its blanks) is real.
  banner = await page.evaluate((source) => {
    const doc = new DOMParser().parseFromString(source, 'image/svg+xml');
    const error = doc.querySelector('parsererror');
    if (error) return { error: error.textContent };
    const svg = document.importNode(doc.documentElement, true);
    document.body.append(svg);
    const attrs = (e) => Object.fromEntries([...e.attributes].map((a) => [a.name, a.value]));
    const stops = (id) => [...svg.querySelectorAll(`#${id} stop`)].map(attrs);
    return {
      root: attrs(svg),
      title: svg.querySelector(':scope > title')?.textContent,
      styled: svg.querySelectorAll('[style], style, script').length,
      painted: [...svg.querySelectorAll('rect, circle, path, text')].map((e) => e.localName),
      sky: { ...attrs(svg.querySelector('#sky')), stops: stops('sky') },
      glow: { ...attrs(svg.querySelector('#glow')), stops: stops('glow') },
      rects: [...svg.querySelectorAll('rect')].map(attrs),
      circles: [...svg.querySelectorAll('circle')].map(attrs),
      ground: attrs(svg.querySelector('path')),
      texts: [...svg.querySelectorAll('text')].map((e) => ({
        ...attrs(e),
        text: e.textContent,
        shown: e.getNumberOfChars(),
      })),
    };
  }, readFileSync(file, 'utf8'));
  assert.equal(banner.error, undefined);
});
after(() => browser?.close());

test('the generator makes the committed banner again, byte for byte', () => {
  const made = execFileSync('python3', [path.join(root, 'scripts/banner'), '-']);
  assert.ok(made.equals(readFileSync(file)), 'ui/banner.svg differs from what scripts/banner makes');
});

test('one image of 1280 x 420 with its label, styled by attributes alone', () => {
  const { width, height, viewBox, role } = banner.root;
  assert.deepEqual({ width, height, viewBox, role }, {
    width: '1280', height: '420', viewBox: '0 0 1280 420', role: 'img',
  });
  assert.equal(banner.root['aria-label'], label);
  assert.equal(banner.title, label);
  assert.equal(banner.styled, 0);
});

test('layers from back to front: sky, glow, lights, ground, texts', () => {
  assert.deepEqual(banner.painted, [
    'rect', 'rect', ...Array(932).fill('circle'), 'path', 'text', 'text', 'text',
  ]);
  const full = (r) => [r.x ?? '0', r.y ?? '0', r.width, r.height];
  assert.deepEqual(banner.rects.map(full), [['0', '0', '1280', '420'], ['0', '0', '1280', '420']]);
  assert.deepEqual(banner.rects.map((r) => r.fill), ['url(#sky)', 'url(#glow)']);

  const { x1, y1, x2, y2 } = banner.sky;
  assert.deepEqual({ x1, y1, x2, y2 }, { x1: '0', y1: '0', x2: '0', y2: '1' });
  assert.deepEqual(banner.sky.stops.map((s) => [Number(s.offset), s['stop-color']]),
    [[0, '#0d0c0b'], [0.62, '#16120f'], [1, '#0b0a09']]);

  const { cx, cy, r } = banner.glow;
  assert.deepEqual([cx, cy, r].map(Number), [0.72, 0.66, 0.55]);
  assert.equal(banner.glow.gradientUnits, undefined); // the picture's box: 55 % of each side
  assert.deepEqual(
    banner.glow.stops.map((s) => [Number(s.offset), s['stop-color'], Number(s['stop-opacity'])]),
    [[0, accent, 0.22], [1, accent, 0]]);

  assert.equal(banner.ground.d,
    'M0 362 C 220 328, 420 350, 640 336 S 1060 358, 1280 324 L 1280 420 L 0 420 Z');
  assert.equal(banner.ground.fill, '#090807');
});

test('862 valley lights in three colours, then 70 faint pale stars', () => {
  const lights = banner.circles.map((c) => ({
    x: Number(c.cx), y: Number(c.cy), r: Number(c.r), opacity: Number(c.opacity), fill: c.fill,
  }));
  assert.equal(lights.length, 932);
  const valley = lights.slice(0, 862);
  const sky = lights.slice(862);

  const counts = {};
  for (const l of valley) counts[l.fill] = (counts[l.fill] ?? 0) + 1;
  assert.deepEqual(counts, { [pale]: 452, [amber]: 326, [accent]: 84 });
  const radii = new Set([0.6, 0.8, 0.9, 1.1, 1.3]);
  for (const l of valley) {
    assert.ok(l.x >= 0 && l.x <= 1280, `valley light at x ${l.x}`);
    assert.ok(l.y >= 259 && l.y <= 360, `valley light at y ${l.y}`);
    assert.ok(radii.has(l.r), `valley light of radius ${l.r}`);
    assert.ok(l.opacity >= 0.35 && l.opacity <= 1, `valley light of opacity ${l.opacity}`);
  }
  // A scattering, not a few sizes or a line: every radius is used, the band is spread over.
  assert.equal(new Set(valley.map((l) => l.r)).size, 5);
  const ys = valley.map((l) => l.y);
  assert.ok(Math.min(...ys) < 280 && Math.max(...ys) > 340);

  for (const s of sky) {
    assert.equal(s.fill, pale);
    assert.equal(s.r, 0.6);
    assert.ok(s.x >= 0 && s.x <= 1280, `star at x ${s.x}`);
    assert.ok(s.y >= 20 && s.y <= 220, `star at y ${s.y}`);
    assert.ok(s.opacity >= 0.15 && s.opacity <= 0.5, `star of opacity ${s.opacity}`);
  }
});

test('three lines of text, their faces falling back to fonts Debian has', () => {
  const want = [
    { x: '64', y: '118', family: 'Georgia', size: '66', spacing: '-1', fill: pale,
      text: 'VELK Quenmarrow' },
    { x: '66', y: '160', family: 'Helvetica', size: '21', weight: '300', fill: '#b9ae9c',
      text: 'Messaging that even the future can\u2019t read.' },
    { x: '66', y: '396', family: 'Menlo', size: '13', spacing: '2', fill: '#8a8172',
      text: 'POST-QUANTUM  \u00b7  X25519 + ML-KEM-768' },
  ];
  assert.equal(banner.texts.length, want.length);
  banner.texts.forEach((t, i) => {
    const w = want[i];
    assert.deepEqual(
      [t.x, t.y, t['font-size'], t['font-weight'], t['letter-spacing'], t.fill, t.text],
      [w.x, w.y, w.size, w.weight, w.spacing, w.fill, w.text]);
    // Every character is laid out: the double blanks are not collapsed into one.
    assert.equal(t.shown, w.text.length, w.text);
    const families = t['font-family'].split(',').map((f) => f.trim().replace(/'/g, ''));
    assert.equal(families[0], w.family);
    assert.ok(families.some((f) => f.startsWith('DejaVu ')), t['font-family']);
    assert.ok(['serif', 'sans-serif', 'monospace'].includes(families.at(-1)), t['font-family']);
  });
});
