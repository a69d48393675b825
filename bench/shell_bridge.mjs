// Bridge round trips through the real window and through the page harness in Chromium:
//   xvfb-run -a node bench/shell_bridge.mjs [BUILD_DIR]
// Goals: median of `status` through the window's bridge <= 2 ms; a 20 MiB raw body (the size
// of the largest `send_file`) through the window's bridge to the dispatcher and back <= 1.5 s.
// Times are taken inside the page, from the call to the settled promise.
import path from 'node:path';

process.env.QM_BUILD_DIR ||= path.resolve(process.argv[2] || 'build');
const { launchChromium, openUser } = await import('../tests/ui/lib/browser.mjs');
const { openWindow } = await import('../tests/ui/lib/window.mjs');

const statusScript = (n) => `
  const { invoke } = window.qmShell.core;
  for (let i = 0; i < 50; i++) await invoke('status');
  const t = [];
  const begin = performance.now();
  for (let i = 0; i < ${n}; i++) {
    const start = performance.now();
    await invoke('status');
    t.push(performance.now() - start);
  }
  const mean = (performance.now() - begin) / ${n};
  t.sort((a, b) => a - b);
  // The window's clock ticks in whole milliseconds; the mean over all calls is finer.
  return { median: t[t.length >> 1], mean, p90: t[Math.floor(t.length * 0.9)], max: t[t.length - 1] };
`;

const bodyScript = (command, runs) => `
  const { invoke } = window.qmShell.core;
  const body = new Uint8Array(20 * 1024 * 1024);
  for (let i = 0; i < body.length; i += 4096) body[i] = i & 255;
  const t = [];
  for (let i = 0; i < ${runs}; i++) {
    const start = performance.now();
    await invoke('${command}', body);
    t.push(performance.now() - start);
  }
  t.sort((a, b) => a - b);
  return { median: t[t.length >> 1], max: t[t.length - 1] };
`;

const ms = (r) => Object.entries(r).map(([k, v]) => `${k} ${v.toFixed(2)} ms`).join(', ');

const window = await openWindow();
try {
  console.log(`window  status (1000 calls):            ${ms(await window.run(statusScript(1000), 120000))}`);
  console.log(`window  20 MiB body to the dispatcher:   ${ms(await window.run(bodyScript('test_length', 7), 120000))}`);
  console.log(`window  20 MiB body there and back:      ${ms(await window.run(bodyScript('test_echo', 5), 120000))}`);
} finally {
  await window.close();
}

const browser = await launchChromium();
const user = await openUser(browser);
try {
  console.log(`browser status (1000 calls):            ${ms(await user.run(statusScript(1000)))}`);
  console.log(`browser 20 MiB body to the dispatcher:   ${ms(await user.run(bodyScript('test_length', 5)))}`);
} finally {
  await user.close();
  await browser.close();
}
