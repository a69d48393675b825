// Files dropped from other programs, in a script world of the shell's own that the page cannot
// reach. The web view shows such a drag to the page only as a list of URIs, with no files. The
// shell tells this script when a drag of local files comes over the window (expectFiles); the
// script shows the page the same drag as an ordinary drag of files, so the page's own
// drag-and-drop handling takes them. Only when the page takes the drop does the script ask the
// shell for that drop's files, which come a part at a time (filePart, fileEnds) and go to that
// drop alone; a drop the page refuses is never read.
'use strict';

// The largest file that can be attached; the shell sends no bytes for larger ones, and the page
// is shown a file one byte larger, which it refuses as it refuses any file above the limit.
const MAX_FILE = 20 * 1024 * 1024;

// The drag in progress: its serial, the files a drop hands over ({name, type}), the names of the
// next two, which the page leaves out, whether the page takes it, and the stand-ins the page is
// shown (and their transfer) while it moves.
let drag = null;
// Dropped drags that the page took, by serial, until all their files are here.
const drops = new Map();

// A drag of local files, or null when the one before has ended.
function expectFiles(next) {
  drag = next && { ...next, accepted: false, shown: null, moving: null };
}

// Stand-ins of the right names, for a drag that moves (a page sees no file contents before the
// drop) and for the files after those handed over, which the page leaves out; made once for each
// drag.
function standIns(current) {
  if (!current.shown) {
    current.shown = [
      ...current.files.map((f) => new File([], f.name, { type: f.type })),
      ...current.more.map((name) => new File([], name)),
    ];
  }
  return current.shown;
}

// A file above the limit, of MAX_FILE + 1 bytes, whose parts all refer to one mebibyte.
let tooLarge = null;
function tooLargeFile(f) {
  if (!tooLarge) {
    const mebibyte = new Blob([new Uint8Array(1024 * 1024)]);
    tooLarge = new Blob([...Array(MAX_FILE / (1024 * 1024)).fill(mebibyte), new Uint8Array(1)]);
  }
  return new File([tooLarge], f.name, { type: f.type });
}

// The next part of the current file of drop `serial`, in base64.
function filePart(serial, text) {
  const drop = drops.get(serial);
  if (drop) drop.parts.push(new Blob([Uint8Array.fromBase64(text)]));
}

// The current file of drop `serial` is whole ('read'), above the limit ('large') or could not be
// read ('unreadable', and the page never sees it). After the last one the page gets the drop.
function fileEnds(serial, how) {
  const drop = drops.get(serial);
  if (!drop) return;
  const f = drop.current.files[drop.received.length + drop.unread];
  if (how === 'read') drop.received.push(new File(drop.parts, f.name, { type: f.type }));
  else if (how === 'large') drop.received.push(tooLargeFile(f));
  else drop.unread++;
  drop.parts = [];
  if (drop.received.length + drop.unread < drop.current.files.length) return;
  drops.delete(serial);
  const left = standIns(drop.current).slice(drop.current.files.length);
  drop.target.dispatchEvent(copyOf(drop.event, transferOf([...drop.received, ...left])));
}

function transferOf(files) {
  const data = new DataTransfer();
  for (const file of files) data.items.add(file);
  return data;
}

function copyOf(event, data) {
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
// stand-ins while the drag moves and the files themselves on the drop. Whatever the page does not
// take is refused, so the web view never puts the files' paths into a text field or opens them.
function replay(event) {
  const types = event.dataTransfer ? event.dataTransfer.types : [];
  if (!event.isTrusted || !drag || types.includes('Files') || !types.includes('text/uri-list')) return;
  event.stopImmediatePropagation();
  event.preventDefault();
  const current = drag;
  const target = event.target;
  if (event.type !== 'drop') {
    current.moving = current.moving || transferOf(standIns(current));
    const copy = copyOf(event, current.moving);
    target.dispatchEvent(copy);
    current.accepted = event.type === 'dragleave' ? false : copy.defaultPrevented;
    event.dataTransfer.dropEffect = current.accepted ? 'copy' : 'none';
    return;
  }
  drag = null;
  if (!current.accepted) return;
  drops.set(current.serial, { current, event, target, received: [], unread: 0, parts: [] });
  window.webkit.messageHandlers.qmDropTaken.postMessage(current.serial);
}

for (const type of ['dragenter', 'dragover', 'dragleave', 'drop']) {
  window.addEventListener(type, replay, true);
}
