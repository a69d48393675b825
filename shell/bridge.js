// The page's bridge to the native side, defined before the page's own scripts run: one frozen
// global whose core.invoke(cmd, args) posts the call and settles with its answer. The desktop
// window answers on the ipc: scheme; the browser test harness on http://ipc.localhost.
(() => {
  'use strict';
  const web = location.protocol === 'http:' || location.protocol === 'https:';
  const base = web ? 'http://ipc.localhost/' : 'ipc://localhost/';
  const octets = 'application/octet-stream';

  // A raw body (an ArrayBuffer or a view of one) goes as bytes; anything else as JSON.
  function encode(args) {
    if (args instanceof ArrayBuffer) return [args, octets];
    if (ArrayBuffer.isView(args)) {
      return [args.buffer.slice(args.byteOffset, args.byteOffset + args.byteLength), octets];
    }
    return [JSON.stringify(args === undefined ? {} : args), 'application/json'];
  }

  async function call(cmd, args) {
    const [body, type] = encode(args);
    const res = await fetch(base + encodeURIComponent(cmd), {
      method: 'POST',
      body,
      headers: { 'Content-Type': type },
    });
    if (!res.ok) throw await res.text();
    if ((res.headers.get('Content-Type') || '').startsWith(octets)) return res.arrayBuffer();
    return JSON.parse(await res.text());
  }

  // Resolves with the answer (a JSON value, or an ArrayBuffer for raw bytes); rejects with the
  // plain error text.
  function invoke(cmd, args) {
    return call(cmd, args).catch((e) => {
      throw typeof e === 'string' ? e : String((e && e.message) || e);
    });
  }

  Object.defineProperty(window, 'qmShell', {
    value: Object.freeze({ core: Object.freeze({ invoke }) }),
  });
})();
