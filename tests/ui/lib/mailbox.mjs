// The test mailbox server as a program on 127.0.0.1, with its CA in a file for the harnesses and
// its certificate in another, for the desktop window's web engine.
import { createHash } from 'node:crypto';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import tls from 'node:tls';
import { build, start } from './process.mjs';

export async function startMailbox() {
  const dir = mkdtempSync(path.join(tmpdir(), 'qm-mailbox-'));
  const cert = path.join(dir, 'cert.pem');
  const proc = start(path.join(build, 'tests/mailbox_server'), [path.join(dir, 'ca.pem'), cert]);
  const { url, ca } = await proc.waitFor((l) => l.url);
  return { url, ca, cert, spki: await spkiHash(url), stop: () => proc.stop() };
}

// The base64 SHA-256 of the server certificate's public key, for Chromium's
// --ignore-certificate-errors-spki-list (the browser's own trust store stays untouched).
function spkiHash(url) {
  const { hostname, port } = new URL(url);
  return new Promise((resolve, reject) => {
    const socket = tls.connect({ host: hostname, port: Number(port), rejectUnauthorized: false });
    socket.once('secureConnect', () => {
      const cert = socket.getPeerX509Certificate();
      socket.destroy();
      resolve(createHash('sha256').update(cert.publicKey.export({ type: 'spki', format: 'der' })).digest('base64'));
    });
    socket.once('error', reject);
  });
}
