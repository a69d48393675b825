// Files dropped from other programs, in a script world of the shell's own that the page cannot
// reach. The web view shows such a drag to the page only as a list of URIs, with no files. The
// shell tells this script when a drag of local files comes over the window (expectFiles) and
// hands it their bytes on the drop (deliverFiles); the script shows the page the same drag as an
// ordinary drag of files, so the page's own drag-and-drop handling takes them.
'use strict';

// The largest file that can be attached; the shell sends no bytes for larger ones, and the page
// is shown a file one byte larger, which it refuses as it refuses any file above the limit.
const MAX_FILE = 20 * 1024 * 1024;

// The drag in progress: the files' names, and their bytes once the shell has read them; and the
// drag dropped before the shell has handed over its files.
let drag = null;
let dropped = null;

// A drag of no local files (names is empty) ends the one before.
function expectFiles(names) {
  if (names.length === 0) {
    drag = null;
    return;
  }
  let deliver;
  const files = new Promise((resolve) => (deliver = resolve));
  drag = { names, files, deliver, accepted: false };
}

function bytesOf(base64) {
  const text = atob(base64);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return bytes;
}

// One entry per file that can be read: its name, media type (perhaps empty), bytes in base64,
// and whether it is above the limit.
function deliverFiles(files) {
  const receiver = dropped || drag;
  dropped = null;
  if (!receiver) return;
  receiver.deliver(
    files.map((f) => {
      const bytes = f.large ? new Uint8Array(MAX_FILE + 1) : bytesOf(f.data);
      return new File([bytes], f.name, { type: f.type });
    }),
  );
}

function copyOf(event, files) {
  const data = new DataTransfer();
  for (const file of files) data.items.add(file);
  return new DragEvent(event.type, {
    bubbles: true,
    cancelable: true,
    composed: true,
    clientX: event.clientX,
    clientY: event.clientY,
    screenX: event.screenX,
    screenY: event.screenY,
    ctrlKey: event.ctrlKey,
    shiftKey: event.shiftKey,
    altKey: event.altKey,
    metaKey: event.metaKey,
    dataTransfer: data,
  });
}

// A drag of local files never reaches the page as URIs: the page sees the copy instead, with
// stand-ins of the right names while the drag moves (a page sees no file contents before the
// drop) and the files themselves on the drop. Whatever the page does not take is refused, so the
// web view never puts the files' paths into a text field or opens them.
function replay(event) {
  const types = event.dataTransfer ? event.dataTransfer.types : [];
  if (!event.isTrusted || !drag || types.includes('Files') || !types.includes('text/uri-list')) return;
  event.stopImmediatePropagation();
  event.preventDefault();
  const current = drag;
  const target = event.target;
  if (event.type !== 'drop') {
    const copy = copyOf(event, current.names.map((name) => new File([], name)));
    target.dispatchEvent(copy);
    current.accepted = event.type === 'dragleave' ? false : copy.defaultPrevented;
    event.dataTransfer.dropEffect = current.accepted ? 'copy' : 'none';
    return;
  }
  drag = null;
  if (!current.accepted) return;
  dropped = current;
  current.files.then((files) => target.dispatchEvent(copyOf(event, files)));
}

for (const type of ['dragenter', 'dragover', 'dragleave', 'drop']) {
  window.addEventListener(type, replay, true);
}
