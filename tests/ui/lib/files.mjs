// Test files made on the spot: pictures drawn and encoded by the browser itself, an EXIF block
// built here field by field, a small PDF with its cross-reference table, and the JPEG segment
// walk that the tests read saved pictures with.

// A picture of `width` x `height` encoded by Chromium's own encoder (`type`: image/jpeg,
// image/png, image/webp), drawn in a blank page of `browser`.
export async function drawPicture(browser, { width, height, type = 'image/jpeg' }) {
  const page = await browser.newPage();
  try {
    const bytes = await page.evaluate(
      async ([w, h, t]) => {
        const canvas = new OffscreenCanvas(w, h);
        const g = canvas.getContext('2d');
        g.fillStyle = '#c05030';
        g.fillRect(0, 0, w, h);
        g.fillStyle = '#3050c0';
        g.fillRect(w / 8, h / 8, w / 2, h / 3);
        const blob = await canvas.convertToBlob({ type: t, quality: 0.9 });
        return Array.from(new Uint8Array(await blob.arrayBuffer()));
      },
      [width, height, type],
    );
    return Buffer.from(bytes);
  } finally {
    await page.close();
  }
}

// An APP1 segment "Exif\0\0" + a big-endian TIFF whose first directory holds one ASCII entry,
// Make (tag 0x010F), with `text`; no orientation, so nothing of it needs to survive.
export function exifSegment(text) {
  const value = Buffer.from(`${text}\0`, 'latin1');
  const tiff = Buffer.alloc(26);
  tiff.write('MM', 0, 'latin1');
  tiff.writeUInt16BE(42, 2);
  tiff.writeUInt32BE(8, 4); // the first directory
  tiff.writeUInt16BE(1, 8); // one entry
  tiff.writeUInt16BE(0x010f, 10);
  tiff.writeUInt16BE(2, 12); // ASCII
  tiff.writeUInt32BE(value.length, 14);
  tiff.writeUInt32BE(26, 18); // the value follows the directory
  tiff.writeUInt32BE(0, 22); // no next directory
  const payload = Buffer.concat([Buffer.from('Exif\0\0', 'latin1'), tiff, value]);
  const head = Buffer.from([0xff, 0xe1, 0, 0]);
  head.writeUInt16BE(payload.length + 2, 2);
  return Buffer.concat([head, payload]);
}

// The marker segments of a JPEG up to its scan, as [marker, segment bytes].
export function jpegSegments(jpeg) {
  const out = [];
  let p = 2;
  while (p + 4 <= jpeg.length && jpeg[p] === 0xff) {
    const marker = jpeg[p + 1];
    const end = p + 2 + jpeg.readUInt16BE(p + 2);
    out.push([marker, jpeg.subarray(p, end)]);
    if (marker === 0xda) break;
    p = end;
  }
  return out;
}

// `jpeg` with `segment` put right after its first segment (the JFIF header), where cameras put
// their EXIF block.
export function insertAfterFirstSegment(jpeg, segment) {
  const [, first] = jpegSegments(jpeg)[0];
  const at = 2 + first.length;
  return Buffer.concat([jpeg.subarray(0, at), segment, jpeg.subarray(at)]);
}

// A one-page PDF that shows `text`, with a correct cross-reference table.
export function makePdf(text) {
  const stream = `BT /F1 24 Tf 72 720 Td (${text}) Tj ET`;
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>',
    `<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
  ];
  let body = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((o, i) => {
    offsets.push(body.length);
    body += `${i + 1} 0 obj\n${o}\nendobj\n`;
  });
  const xref = body.length;
  body += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) body += `${String(o).padStart(10, '0')} 00000 n \n`;
  body += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(body, 'latin1');
}
