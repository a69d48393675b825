'use strict';

// The page's main script: the frame and navigation, the account screens and settings, the contact
// list and the conversation with its attachments, the synchronisation loop with its wake sockets,
// and the invite, add-contact and verification panels. Everything the native side or a contact
// supplies is put into the page as text; the only markup inserted is the QR-code SVG that the
// native side draws.

// ---------------------------------------------------------------------------------------------
// Constants and state

const SYNC_LISTENING_MS = 60000;
const SYNC_FOCUSED_MS = 15000;
const SYNC_HIDDEN_MS = 120000;
const WAKE_PING_MS = 50000;
const PAGE = 200;
const EARLIER = 2 * PAGE; // messages that "Show earlier messages" adds above the drawn ones
// The most messages that a list at its end keeps drawn. A list is laid out whole when a message
// joins it, and with 5,000 drawn that kept a new one off the screen for two frames. When the user
// comes back to the newest message, or a drawing goes to it, the oldest past this many leave;
// then one leaves as one comes, and "Show earlier messages" draws them again.
const AT_END = 5 * PAGE;
// Bytes of texts that a drawing asks for, per message it asks for: ordinary conversations stay
// far below it, and a contact's long texts cannot make one drawing as large as the history.
const TEXT_BYTES_PER_MESSAGE = 256;
const MAX_FILE = 20 * 1024 * 1024;
const MAX_DROP = 100; // files one drop adds; the desktop window reads no more of a drop either
const MAX_PICTURES = 50;

const WEB = document.documentElement.classList.contains('web');

let contacts = []; // the last answer of `contacts`, in its order
let current = null; // id of the open contact
let panel = null; // name of the open panel
let lastScreen = 'welcome'; // where "Back" on the restore screen goes
let me = null; // the last `Me` answer
let shown = PAGE; // messages of the open conversation asked for and drawn
let listEnded = true; // whether the conversation's list was at its end when it last scrolled
let attached = []; // files waiting in the composer
let unsent = []; // files of the running sending whose upload has not started yet
const pictures = new Map(); // message id -> object URL of its decrypted picture
let syncTimer = null;
let syncing = false;
let syncAgain = false;
// Commands run side by side, so their answers can come back in any order, and only a later
// request is sure to see what an earlier one saw: an answer to a request older than the one
// whose answer is drawn is dropped.
let contactsAsked = 0; // `contacts` requests made
let contactsTaken = 0; // the one whose answer `contacts` holds
let chatAsked = 0; // `messages` requests made for drawing the conversation
let chatTaken = 0; // the one whose answer is drawn
const chatScrolls = new Map(); // drawings asked for and not drawn yet -> their scroll
let chatFrom = null; // the open contact's entry in `contacts` when the drawn history was asked for
const wakes = new Map(); // inbox public key (hex) -> its wake socket
let verifyTimer = null;
let settingsOpenings = 0; // counts the openings of the settings panel, to tell late answers apart

// ---------------------------------------------------------------------------------------------
// The frame: commands, screens, panels, start

// Resolves with the command's answer; rejects with its plain error text.
async function invoke(cmd, args) {
  return window.qmShell.core.invoke(cmd, args);
}

function $(selector, root = document) {
  return root.querySelector(selector);
}

function $$(selector, root = document) {
  return Array.from(root.querySelectorAll(selector));
}

// A new element with a class and a text, both optional; the text is never read as markup.
function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

// For actions whose failures the page deliberately does not show.
function ignore() {}

function show(name) {
  for (const screen of $$('.screen')) screen.hidden = screen.id !== name;
  window.scrollTo(0, 0);
  if (name !== 'restore') lastScreen = name;
}

function openPanel(name) {
  panel = name;
  for (const p of $$('.panel')) p.hidden = p.id !== `p-${name}`;
  $('#app').classList.add('in-pane');
  if (name !== 'chat') {
    current = null;
    renderList();
  }
}

const LOCKED_TEXTS = {
  locked: {
    eyebrow: "Can't open your account",
    title: 'Your account is locked.',
    restore: true,
  },
  busy: {
    eyebrow: 'Already running',
    title: 'Quenmarrow is already open.',
    reason:
      "Use the window that is already open. If you can't find it, close Quenmarrow completely and start it again.",
    restore: false,
  },
};

function showLocked(status) {
  const texts = LOCKED_TEXTS[status.state];
  $('#locked-eyebrow').textContent = texts.eyebrow;
  $('#locked-title').textContent = texts.title;
  $('#locked-reason').textContent = texts.reason ?? status.error ?? '';
  $('#locked-restore').hidden = !texts.restore;
  show('locked');
}

async function start() {
  // The faces load while the account opens: one that arrived after the main screen's first
  // drawing would make the engine lay out every text of it again.
  const faces = Promise.all([...document.fonts].map((face) => face.load().catch(ignore)));
  try {
    const status = await invoke('status');
    if (status.state === 'none') {
      show('welcome');
    } else if (status.state === 'locked' && WEB) {
      show('unlock');
      $('#unlock-pass').focus();
    } else if (status.state === 'locked' || status.state === 'busy') {
      showLocked(status);
    } else {
      await faces;
      await enterApp();
    }
  } catch (e) {
    document.body.replaceChildren(`Quenmarrow couldn't start: ${e}`);
  }
}

async function enterApp() {
  show('app');
  panel = null;
  await refreshMe();
  await refreshContacts();
  // A panel that the user opened meanwhile stays open.
  if (panel === null) {
    if (contacts.length > 0) await openChat(contacts[0].id);
    else openPanel('empty');
    $('#app').classList.remove('in-pane');
  }
  scheduleSync(0);
  openInviteFromLink();
}

// ---------------------------------------------------------------------------------------------
// Shared page functions

function setError(form, e) {
  const line = $('.error', form);
  if (!line) return;
  line.textContent = e === undefined || e === null || e === '' ? '' : String(e);
}

// Runs `fn` with `button` disabled. A button that is already disabled starts nothing, so a
// submit that bypasses the button (Enter in a field) cannot run an action twice at once.
async function busy(button, fn) {
  if (button.disabled) return undefined;
  button.disabled = true;
  try {
    return await fn();
  } finally {
    button.disabled = false;
  }
}

function submitButton(form) {
  return $('button[type="submit"]', form);
}

async function copy(text, note) {
  let copied = true;
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    copied = false;
  }
  if (note) {
    note.textContent = copied ? 'Copied.' : "Couldn't copy; select the text and copy it instead.";
  }
}

// An error text as a line of its own: a capital first letter and a closing full stop.
function sentence(e) {
  const text = String(e);
  const first = text.length > 0 ? String.fromCodePoint(text.codePointAt(0)) : '';
  const line = first.toUpperCase() + text.slice(first.length);
  return /[.!?]$/.test(line) ? line : `${line}.`;
}

function badge(element, verified) {
  element.classList.add('badge');
  element.classList.toggle('verified', verified);
  element.classList.toggle('unverified', !verified);
  element.textContent = verified ? 'Verified' : 'Unverified';
}

function fileSize(n) {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${Math.round(n / 1024)} KB`;
  return `${(n / (1024 * 1024)).toFixed(1)} MB`;
}

const timeFmt = new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: '2-digit' });
const dayFmt = new Intl.DateTimeFormat(undefined, {
  weekday: 'long',
  month: 'short',
  day: 'numeric',
});

// ---------------------------------------------------------------------------------------------
// Account screens and settings

async function createAccount(event) {
  event.preventDefault();
  const form = event.currentTarget;
  await busy(submitButton(form), async () => {
    setError(form, '');
    const pass = $('#create-pass');
    const pass2 = $('#create-pass2');
    if (WEB && pass.value !== pass2.value) {
      setError(form, "The two passphrases don't match.");
      return;
    }
    const mailbox = $('#create-mailbox').value;
    try {
      const key = await invoke('create', {
        name: $('#create-name').value,
        mailbox: mailbox === '' ? null : mailbox,
        passphrase: pass.value,
      });
      pass.value = '';
      pass2.value = '';
      $('#recovery-key').textContent = key;
      show('recovery');
    } catch (e) {
      setError(form, e);
    }
  });
}

function startChatting() {
  $('#recovery-key').textContent = '';
  enterApp().catch(ignore);
}

async function restoreAccount(event) {
  event.preventDefault();
  const form = event.currentTarget;
  await busy(submitButton(form), async () => {
    setError(form, '');
    const file = $('#restore-file').files[0];
    if (!file) {
      setError(form, 'Choose your backup file.');
      return;
    }
    try {
      const backup = Array.from(new Uint8Array(await file.arrayBuffer()));
      await invoke('restore', {
        backup,
        recovery: $('#restore-key').value,
        passphrase: $('#restore-pass').value,
      });
      $('#restore-key').value = '';
      $('#restore-pass').value = '';
      await enterApp();
    } catch (e) {
      setError(form, e);
    }
  });
}

// The error line speaks of the key, passphrase and file that were tried: changing any of them
// clears it until the next "Restore account".
function clearRestoreError() {
  setError($('#restore-form'), '');
}

// The key's field wraps the key over two lines, but the key is one line: Enter restores, as it
// would in a one-line field (an input method's Enter stays its own).
function restoreKeyEnter(event) {
  if (event.key !== 'Enter' || event.isComposing || event.keyCode === 229) return;
  event.preventDefault();
  $('#restore-form').requestSubmit();
}

function saveBackup(button, note) {
  return busy(button, async () => {
    try {
      note.textContent = `Saved to ${await invoke('export_backup')}`;
    } catch (e) {
      note.textContent = `Couldn't save the backup: ${e}`;
    }
  });
}

function hideRecoveryKey() {
  const key = $('#s-key');
  key.hidden = true;
  key.textContent = '';
}

function openSettings() {
  if (!me) return;
  $('#s-name').value = me.name;
  $('#s-mailbox').value = me.mailbox;
  $('#s-fp').textContent = (me.fingerprint.match(/.{1,4}/g) ?? []).join(' ');
  hideRecoveryKey();
  $('#s-note').textContent = '';
  settingsOpenings += 1;
  openPanel('settings');
}

async function saveProfile(event) {
  event.preventDefault();
  const form = event.currentTarget;
  await busy(submitButton(form), async () => {
    setError(form, '');
    try {
      await invoke('set_profile', { name: $('#s-name').value, mailbox: $('#s-mailbox').value });
    } catch (e) {
      setError(form, e);
      return;
    }
    await refreshMe();
    $('#s-note').textContent = 'Saved. Contacts see your new name in new conversations.';
  });
}

async function toggleRecoveryKey() {
  const key = $('#s-key');
  if (!key.hidden) {
    hideRecoveryKey();
    return;
  }
  const opening = settingsOpenings;
  // An answer for a panel that was left or opened again meanwhile shows nothing: opening the
  // panel hides the key.
  const still = () => panel === 'settings' && settingsOpenings === opening;
  try {
    const text = await invoke('recovery');
    if (!still()) return;
    key.textContent = text;
    key.hidden = false;
  } catch (e) {
    if (still()) $('#s-note').textContent = String(e);
  }
}

// The browser-hosted edition's unlock screen and lock button; the desktop never shows them.
async function unlockWith(event, cmd, fields) {
  event.preventDefault();
  const form = event.currentTarget;
  await busy(submitButton(form), async () => {
    setError(form, '');
    try {
      await invoke(cmd, Object.fromEntries(Object.entries(fields).map(([k, f]) => [k, $(f).value])));
      for (const f of Object.values(fields)) $(f).value = '';
      await enterApp();
    } catch (e) {
      setError(form, e);
    }
  });
}

async function lockAccount() {
  try {
    await invoke('lock');
    location.reload();
  } catch (e) {
    $('#s-note').textContent = String(e);
  }
}

// ---------------------------------------------------------------------------------------------
// The contact list and the conversation

function chatOpen(id) {
  return panel === 'chat' && current === id;
}

// Whether the composer still holds what was typed for this conversation: it is open, or a panel
// was opened over it (the verification panel keeps it; the others belong to no conversation).
// Only opening another conversation hands the composer over.
function composerKept(id) {
  return current === id || current === null;
}

// `always`: draw the list even when the answer is the one already drawn. Answers whether it
// differed.
async function refreshContacts(always = true) {
  const asked = ++contactsAsked;
  const answer = await invoke('contacts');
  if (asked < contactsTaken) return false;
  contactsTaken = asked;
  const changed = JSON.stringify(answer) !== JSON.stringify(contacts);
  contacts = answer;
  if (changed || always) renderList();
  return changed;
}

function renderList() {
  const unread = contacts.reduce((sum, c) => sum + c.unread, 0);
  document.title = unread > 0 ? `(${unread}) Quenmarrow` : 'Quenmarrow';
  const requests = contacts.filter((c) => c.status === 'Request');
  const accepted = contacts.filter((c) => c.status === 'Accepted');
  const items = [];
  if (requests.length > 0) {
    items.push(el('p', 'section-label', 'Message requests'), ...requests.map(contactRow));
    if (accepted.length > 0) items.push(el('p', 'section-label', 'Conversations'));
  }
  items.push(...accepted.map(contactRow));
  $('#contact-list').replaceChildren(...items);
}

function contactRow(c) {
  const row = el('button', 'contact');
  row.type = 'button';
  row.append(el('span', 'name', c.name), el('span', 'preview', c.last_text ?? c.short_id));
  if (c.unread > 0) {
    const count = el('span', 'unread', String(c.unread));
    count.setAttribute('aria-label', `${c.unread} unread`);
    row.append(count);
  }
  if (c.id === current) row.setAttribute('aria-current', 'true');
  row.addEventListener('click', () => openChat(c.id).catch(ignore));
  return row;
}

async function openChat(id) {
  if (id !== current) {
    shown = PAGE;
    attached = [];
    renderAttached();
  }
  openPanel('chat');
  current = id;
  $('#send-error').textContent = '';
  await renderChat(true);
  const c = contacts.find((x) => x.id === id);
  if (c && c.unread > 0) {
    await invoke('mark_read', { id });
    await refreshContacts();
  } else {
    renderList();
  }
  if (c && c.status === 'Accepted' && chatOpen(id)) $('#compose').focus();
}

// The time of a message, or null for one that no date can hold (a sender's clock can say
// anything, and one bad time must not keep the conversation from being drawn).
function messageDate(ts) {
  const d = new Date(ts);
  return Number.isFinite(d.getTime()) ? d : null;
}

// A text whose only blanks are single spaces between words: keeping its blanks changes nothing
// in its drawing, and the engine lays it out faster when it need not keep them.
const PLAIN = /^\S+(?: \S+)*$/;

// The most combining marks drawn on one character: Unicode's stream-safe text holds no more than
// 30 in a row, no script needs more, and the engine's work on one character grows with the
// square of its marks (one with 15,999 kept the window busy for over a second).
const MARKS_BEYOND = /(\p{M}{30})\p{M}+/gu;
const MARK = /\p{M}/u;
// A word longer than a line is broken where it overflows, and in a word with combining marks the
// engine measures every break it tries afresh: about 0.1 ms a character, most of a second for one
// text of 32000 bytes. Such a word is drawn in chunks of WORD_CHUNK characters with a chance to
// break between them, which the engine takes as cheaply as a space. Scripts written without
// spaces (Thai, say) have their words found as the engine finds them, and keep them whole.
const LONG_WORD = 32; // UTF-16 units
const WORD_CHUNK = 16; // characters (grapheme clusters): less than the narrowest bubble holds
const HAS_LONG_WORD = new RegExp(`\\S{${LONG_WORD}}`, 'u');
const words = new Intl.Segmenter(undefined, { granularity: 'word' });
const graphemes = new Intl.Segmenter(undefined, { granularity: 'grapheme' });

// What a bubble draws of a text: text nodes with chances to break between them, and whether marks
// were left out. The text itself is never changed.
function drawnText(text) {
  const marked = text.replace(MARKS_BEYOND, '$1');
  const cut = marked !== text;
  if (!MARK.test(marked) || !HAS_LONG_WORD.test(marked)) return { nodes: [marked], cut };
  const nodes = [];
  let run = '';
  for (const { segment: word } of words.segment(marked)) {
    if (word.length < LONG_WORD || !MARK.test(word)) {
      run += word;
      continue;
    }
    let n = 0;
    for (const { segment: character } of graphemes.segment(word)) {
      run += character;
      if (++n % WORD_CHUNK === 0) {
        nodes.push(run, el('wbr'));
        run = '';
      }
    }
  }
  nodes.push(run);
  return { nodes, cut };
}

// A text bubble. One whose marks were not all drawn says so, and copies the whole text on request.
function textBubble(text) {
  const bubble = el('div', PLAIN.test(text) ? 'bubble plain' : 'bubble');
  const { nodes, cut } = drawnText(text);
  bubble.append(...nodes);
  if (cut) {
    const line = el('span', 'cut', 'Not every mark of this text is shown. ');
    const button = el('button', 'link', 'Copy the whole text');
    button.type = 'button';
    const note = el('span', 'note');
    note.setAttribute('aria-live', 'polite');
    button.addEventListener('click', () => copy(text, note));
    line.append(button, ' ', note);
    bubble.append(line);
  }
  return bubble;
}

function messageItem(c, m, date) {
  const item = el('li', m.from_me ? 'mine' : '');
  if (m.file) item.append(...fileParts(c, m));
  else item.append(textBubble(m.text));
  const time = el('time', '', date ? timeFmt.format(date) : '');
  if (date) time.dateTime = date.toISOString();
  item.append(time);
  return item;
}

// What the message list shows, so that a redraw touches only what changed: the contact and
// whether it was accepted (which decides how files are drawn), the first item (the "Show earlier
// messages" button or the greeting) and whether the history holds earlier messages, and one row
// per message: its view, the UTF-8 bytes of its text, its item, the day of its own time (null
// when it has none), the day it is filed under, and the separator above it.
let drawn = { id: null, accepted: false, top: null, earlier: false, rows: [] };

// Two views of a message draw alike when they agree on everything that is drawn.
function sameMessage(a, b) {
  return (
    a.from_me === b.from_me && a.text === b.text && a.ts === b.ts && JSON.stringify(a.file) === JSON.stringify(b.file)
  );
}

function messageRow(c, m) {
  const date = messageDate(m.ts);
  const ownDay = date ? dayFmt.format(date) : null;
  return { m, bytes: utf8Length(m.text), item: messageItem(c, m, date), ownDay, day: null, separator: null };
}

// Files the row under its day, after a message of the day `lastDay`: a message without a time
// belongs to the day before it, and a day separator stands where the day changes. Answers the
// row's day.
function placeDay(row, lastDay) {
  row.day = row.ownDay ?? lastDay;
  if (row.day === lastDay) {
    row.separator?.remove();
    row.separator = null;
  } else if (row.separator?.textContent !== row.day) {
    const separator = el('li', 'day', row.day);
    if (row.separator) row.separator.replaceWith(separator);
    else row.item.before(separator);
    row.separator = separator;
  }
  return row.day;
}

// New rows for `messages`, appended to `into` after a message of the day `lastDay`.
function messageRows(c, messages, lastDay, into) {
  return messages.map((m) => {
    const row = messageRow(c, m);
    into.append(row.item);
    lastDay = placeDay(row, lastDay);
    return row;
  });
}

function removeRows(rows) {
  for (const row of rows) {
    row.separator?.remove();
    row.item.remove();
  }
}

// Makes the list show `answer` below `top` as a fresh drawing would. The first drawn message
// that the answer still holds, and the drawn messages after it for as long as the answer holds
// them next in the same order, keep their items: a synchronisation adds its new messages below
// them, "Show earlier messages" adds a page above them, and only a message whose view changed is
// drawn again. So is every file: its item holds the state of its picture and of its Save note,
// which a drawing starts afresh.
function drawMessages(list, c, answer, top, earlier) {
  const accepted = c.status === 'Accepted';
  const old = drawn.id === c.id && drawn.accepted === accepted ? drawn.rows : [];
  const at = new Map(answer.map((m, i) => [m.id, i]));
  let k = 0;
  while (k < old.length && !at.has(old[k].m.id)) k++;
  const a = k < old.length ? at.get(old[k].m.id) : answer.length;
  let r = 0;
  while (k + r < old.length && a + r < answer.length && old[k + r].m.id === answer[a + r].id) r++;
  const run = old.slice(k, k + r);
  if (run.length === 0) list.replaceChildren();
  else {
    removeRows(old.slice(0, k));
    removeRows(old.slice(k + r));
  }
  const above = document.createDocumentFragment();
  const before = messageRows(c, answer.slice(0, a), null, above);
  list.insertBefore(above, run.length > 0 ? run[0].separator ?? run[0].item : null);
  let lastDay = before.length > 0 ? before.at(-1).day : null;
  const kept = run.map((row, i) => {
    const m = answer[a + i];
    if (m.file || !sameMessage(row.m, m)) {
      const again = messageRow(c, m);
      row.item.replaceWith(again.item);
      again.separator = row.separator;
      row = again;
    }
    lastDay = placeDay(row, lastDay);
    return row;
  });
  const below = document.createDocumentFragment();
  const after = messageRows(c, answer.slice(a + r), lastDay, below);
  list.append(below);
  if (drawn.top?.isConnected && top && drawn.top.isEqualNode(top)) top = drawn.top;
  else {
    drawn.top?.remove();
    if (top) list.prepend(top);
  }
  drawn = { id: c.id, accepted, top, earlier, rows: [...before, ...kept, ...after] };
}

// Whether the list shows `c`'s conversation as `c` has it drawn, with at least one message:
// then the messages that a synchronisation brings may go below it.
function drawnFor(c) {
  return drawn.id === c.id && drawn.accepted === (c.status === 'Accepted') && drawn.rows.length > 0;
}

// Opens the drawn list with "Show earlier messages" exactly when `earlier`: when the history holds
// messages before the drawn ones.
function offerEarlier(list, earlier) {
  if (earlier === drawn.earlier) return;
  drawn.top?.remove();
  drawn.top = earlier ? earlierButton() : null;
  if (drawn.top) list.prepend(drawn.top);
  drawn = { ...drawn, earlier };
}

// Keeps the newest `keep` drawn messages, the first of them opening the list with its day;
// `earlier`: whether the history holds messages before them ("Show earlier messages").
function keepNewest(list, keep, earlier) {
  const rows = drawn.rows;
  const kept = rows.slice(rows.length - keep);
  removeRows(rows.slice(0, rows.length - keep));
  placeDay(kept[0], null);
  offerEarlier(list, drawn.earlier || earlier);
  drawn = { ...drawn, rows: kept };
}

// Adds `messages`, those just before the oldest drawn one, above the drawn ones, as a fresh
// drawing of them all would show them. Of the drawn rows only those whose day the seam decides
// are placed again: the oldest, and after it those without a time of their own, which belong to
// the day before them. `earlier`: whether the history holds messages before the added ones.
function prependMessages(list, c, messages, earlier) {
  const rows = drawn.rows;
  const above = document.createDocumentFragment();
  const added = messageRows(c, messages, null, above);
  list.insertBefore(above, rows[0].separator ?? rows[0].item);
  let lastDay = added.length > 0 ? added.at(-1).day : null;
  for (const row of rows) {
    lastDay = placeDay(row, lastDay);
    if (row.ownDay !== null) break;
  }
  offerEarlier(list, earlier);
  drawn = { ...drawn, rows: [...added, ...rows] };
}

// Adds the newest messages below what is drawn, as a fresh drawing of `limit` messages would show
// them: `answer` holds the newest drawn message, then the new ones. The oldest drawn go when more
// than `limit` would stand. Answers false, and leaves the list alone, when the answer does not
// begin with the newest drawn message (then the history holds more, or other, messages than the
// answer says) or when the texts would reach the drawing's bound: a fresh drawing knows then
// what to show.
function appendMessages(list, c, answer, limit) {
  const rows = drawn.rows;
  if (answer.length < 2 || answer[0].id !== rows.at(-1).m.id) return false;
  const added = answer.slice(1);
  const keep = Math.min(rows.length, limit - added.length);
  if (keep < 1) return false;
  const bytes = rows.slice(rows.length - keep).reduce((sum, row) => sum + row.bytes, 0);
  if (added.reduce((sum, m) => sum + utf8Length(m.text), bytes) >= textBound(limit)) return false;
  keepNewest(list, keep, keep + added.length >= limit);
  const below = document.createDocumentFragment();
  const after = messageRows(c, added, drawn.rows.at(-1).day, below);
  list.append(below);
  drawn = { ...drawn, rows: [...drawn.rows, ...after] };
  return true;
}

// A list that the user scrolls back to its newest message leaves its oldest ones past AT_END
// there, so that the next one to join it does not lay out all that they read back to. A drawing
// that keeps the list at its end ("Show earlier messages" pressed there) keeps what it drew.
function trimAtEnd() {
  const list = $('#messages');
  const back = !listEnded;
  listEnded = atEnd(list, list.clientHeight);
  if (!back || !listEnded || drawn.id !== current || drawn.rows.length <= AT_END) return;
  keepNewest(list, AT_END, true);
  shown = Math.min(shown, AT_END);
  list.scrollTop = list.scrollHeight;
}

// The length of a text in UTF-8, counted without encoding it: a unit below U+0080 is one byte,
// one below U+0800 two, any other three, except that a surrogate pair is four together (a
// surrogate alone is encoded as U+FFFD, three).
function utf8Length(text) {
  let n = text.length;
  for (let i = 0; i < text.length; i++) {
    const u = text.charCodeAt(i);
    if (u < 0x80) continue;
    if (u < 0x800) {
      n += 1;
      continue;
    }
    n += 2;
    // A pair's two units are its four bytes.
    if (u >= 0xd800 && u < 0xdc00 && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) i++;
  }
  return n;
}

// The bytes of texts that a drawing of `limit` messages asks for: of the last `limit` messages,
// `messages` answers only the newest while the texts it has answered are under this bound, and
// the message that reaches it comes whole.
function textBound(limit) {
  return limit * TEXT_BYTES_PER_MESSAGE;
}

// What a drawing shows of the answer to `limit` messages, and whether the history holds earlier
// ones: it does when the answer holds all `limit` asked for, or when its texts reached the
// bound. The message that reached it waits for "Show earlier messages" too, unless it is the
// only one, so that a drawing's texts stay under the bound.
function historyPage(answer, limit) {
  const bytes = answer.reduce((sum, m) => sum + utf8Length(m.text), 0);
  const cut = bytes >= textBound(limit);
  return {
    messages: cut && answer.length > 1 ? answer.slice(1) : answer,
    earlier: cut || answer.length >= limit,
  };
}

function earlierButton() {
  const item = el('li', 'day');
  const button = el('button', 'link', 'Show earlier messages');
  button.type = 'button';
  button.addEventListener('click', () => {
    shown += EARLIER;
    renderChat(false, { earlier: true }).catch(ignore);
  });
  item.append(button);
  return item;
}

function renderHeading(c) {
  const name = $('#chat-name');
  const editing = $('input', name);
  if (!editing || editing.dataset.contact !== c.id) name.textContent = c.name;
  $('#chat-id').textContent = c.short_id;
  badge($('#chat-badge'), c.verified);
  const request = c.status === 'Request';
  $('#chat-request').hidden = !request;
  $('#req-name').textContent = c.name;
  $('#composer').hidden = request;
  const calls = c.status === 'Accepted' && Calls.supported();
  $('#chat-call').hidden = !calls;
  $('#chat-video').hidden = !calls;
}

// Whether the list, `height` high, is at its end: less than 40 px of it are left below.
function atEnd(list, height) {
  return list.scrollHeight - list.scrollTop - height < 40;
}

// The drawn message at the top of the list's view (the first whose item reaches below the view's
// top edge) and how far below that edge it begins; null when none is drawn there.
function topMessage(list) {
  const rows = drawn.rows;
  const edge = list.getBoundingClientRect().top;
  let low = 0;
  let high = rows.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (rows[mid].item.getBoundingClientRect().bottom <= edge) low = mid + 1;
    else high = mid;
  }
  if (low === rows.length) return null;
  return { id: rows[low].m.id, offset: rows[low].item.getBoundingClientRect().top - edge };
}

// Where the list's view stands before a drawing: whether at its end, its scroll offset, and the
// message at the top of the view.
function viewOf(list) {
  const end = atEnd(list, list.clientHeight);
  return { end, scrollTop: list.scrollTop, top: end ? null : topMessage(list) };
}

// Puts the view where a drawing leaves it. To the newest message when `scroll` is true or the list
// was at its end. Otherwise the user reads back, and the message that was at the top of the view
// stands where it stood, whatever came or left above or below it; when it has left, the scroll
// offset stays.
function placeView(list, scroll, view) {
  if (scroll === true || view.end) {
    list.scrollTop = list.scrollHeight;
    return;
  }
  const row = view.top && drawnRow(view.top.id);
  if (!row) {
    list.scrollTop = view.scrollTop;
    return;
  }
  const offset = row.item.getBoundingClientRect().top - list.getBoundingClientRect().top;
  list.scrollTop += offset - view.top.offset;
}

// The drawn row of the message `id`, or null. The user reads nearer the newest, so the search
// starts there.
function drawnRow(id) {
  for (let i = drawn.rows.length - 1; i >= 0; i--) if (drawn.rows[i].m.id === id) return drawn.rows[i];
  return null;
}

// `scroll`: true (to the newest message) or false (to it only when the list was at the bottom;
// otherwise the view stays where it is). A drawing takes over the scrolls of the older ones that it
// makes pointless. `added`: how many messages a synchronisation brought to this conversation;
// they alone are asked for, with the newest drawn one, when they can go below what is drawn.
// `earlier`: only the page before the oldest drawn message is asked for, and added above it. The
// whole drawing follows when what is drawn cannot take them.
async function renderChat(scroll, { added = 0, earlier = false } = {}) {
  if (panel !== 'chat') return;
  const id = current;
  const c = contacts.find((x) => x.id === id);
  if (!c) {
    openPanel('empty');
    return;
  }
  renderHeading(c);
  // A drawing that goes to the newest message keeps no more than AT_END.
  if (scroll === true) shown = Math.min(shown, AT_END);
  const limit = shown;
  const newest = added > 0 && drawnFor(c) ? added + 1 : 0;
  const before = earlier && drawnFor(c) ? drawn.rows[0].m.id : null;
  const asked = ++chatAsked;
  chatScrolls.set(asked, scroll);
  let args = { id, limit, text_bytes: textBound(limit) };
  if (newest) args = { id, limit: newest };
  else if (before) args = { id, limit: EARLIER, text_bytes: textBound(EARLIER), before };
  const answer = await invoke('messages', args);
  if (before) return drawEarlier(c, answer, before, asked, scroll);
  // Another panel or conversation was opened meanwhile, or a later drawing came first.
  if (!chatOpen(id) || asked < chatTaken) {
    chatScrolls.delete(asked);
    return;
  }
  const list = $('#messages');
  const view = viewOf(list);
  // A whole drawing asked for before "Show earlier messages" was pressed would draw less than the
  // list holds by then.
  if (newest ? !(drawnFor(c) && appendMessages(list, c, answer, shown)) : limit < shown) {
    chatScrolls.delete(asked);
    return renderChat(scroll);
  }
  chatTaken = asked;
  chatFrom = c;
  for (const [k, s] of chatScrolls) {
    if (k > asked) continue;
    scroll ||= s;
    chatScrolls.delete(k);
  }
  if (!newest) {
    const page = historyPage(answer, limit);
    let top = null;
    if (page.earlier) top = earlierButton();
    else if (answer.length === 0) {
      top = el('li', 'day', c.status === 'Accepted' ? 'Say hello. Messages are end-to-end encrypted.' : '');
    }
    drawMessages(list, c, page.messages, top, page.earlier);
  }
  placeView(list, scroll, view);
}

// Adds the page that `messages` answered before the oldest drawn message `before` above the drawn
// ones, while that is still the oldest drawn. Otherwise a later drawing has drawn the list as
// "Show earlier messages" asked, or else the whole is drawn again. What is drawn at the newest
// message stays as it was, so this drawing stands for no newer entry of the contact.
async function drawEarlier(c, answer, before, asked, scroll) {
  chatScrolls.delete(asked);
  if (!chatOpen(c.id)) return;
  if (drawnFor(c) && drawn.rows[0].m.id === before) {
    const list = $('#messages');
    const view = viewOf(list);
    const page = historyPage(answer, EARLIER);
    prependMessages(list, c, page.messages, page.earlier);
    placeView(list, scroll, view);
  } else if (asked > chatTaken) {
    await renderChat(scroll);
  }
}

async function answerRequest(accept) {
  const id = current;
  if (!id) return;
  try {
    await invoke(accept ? 'accept' : 'block', { id });
    await refreshContacts();
    if (!chatOpen(id)) return;
    if (accept) {
      await renderChat(true);
      $('#compose').focus();
    } else {
      openPanel('empty');
    }
  } catch {
    // Not shown: the bar stays as it was.
  }
}

function startRename() {
  const c = contacts.find((x) => x.id === current);
  const name = $('#chat-name');
  if (!c || $('input', name)) return;
  const id = c.id;
  const before = c.name;
  const field = el('input');
  field.value = before;
  field.maxLength = 64;
  field.dataset.contact = id;
  field.setAttribute('aria-label', 'Contact name');
  name.replaceChildren(field);
  field.focus();
  field.select();
  let ended = false;
  async function finish(save) {
    if (ended) return;
    ended = true;
    const text = field.value;
    if (save && text.trim() !== '' && text.trim() !== before) {
      try {
        await invoke('rename', { id, name: text });
        await refreshContacts();
      } catch {
        ended = false; // the field stays: Enter tries again, Escape gives up
        return;
      }
    }
    if (field.isConnected) name.textContent = before;
    await renderChat(false);
  }
  field.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' && e.key !== 'Escape') return;
    e.preventDefault();
    finish(e.key === 'Enter').catch(ignore);
  });
  field.addEventListener('blur', () => finish(true).catch(ignore));
}

function fitComposer() {
  const field = $('#compose');
  field.style.height = 'auto';
  field.style.height = `${field.scrollHeight + 2}px`;
}

// The composer grows under the list (a longer text, a pending file's chip), which makes the list
// shorter from below: a list that was at its end stays there, so its last bubble never slides
// under the composer. Also when the window shrinks.
let listHeight = 0;
function keepListEnd(list) {
  const wasAtEnd = atEnd(list, listHeight);
  listHeight = list.clientHeight;
  if (wasAtEnd) list.scrollTop = list.scrollHeight;
}

function composerKey(event) {
  if (event.key !== 'Enter' || event.shiftKey || event.isComposing || event.keyCode === 229) return;
  event.preventDefault();
  $('#composer').requestSubmit();
}

async function sendComposer(event) {
  event.preventDefault();
  const field = $('#compose');
  const text = field.value;
  if (text.trim() === '' && attached.length === 0) return;
  const target = current;
  await busy(submitButton($('#composer')), async () => {
    $('#send-error').textContent = '';
    let sent = false;
    try {
      await sendFiles(target);
      if (text.trim() !== '') {
        await invoke('send', { id: target, text });
        if (composerKept(target) && field.value === text) {
          field.value = '';
          fitComposer();
        }
      }
      sent = true;
      $('#offline').hidden = true;
      await refreshContacts();
      if (chatOpen(target)) await renderChat(true);
    } catch (e) {
      // After a complete send a failed redraw says nothing: "Not sent" would invite a resend.
      if (!sent && chatOpen(target)) $('#send-error').textContent = `Not sent: ${e}`;
      try {
        await refreshContacts();
        if (chatOpen(target)) await renderChat(true);
      } catch {
        // The list and the conversation stay as they were drawn.
      }
    } finally {
      $('#send-status').textContent = '';
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Files in the composer and in the conversation. The page holds a file's plain bytes only while
// it sends them or shows a decrypted picture; received files are only ever shown in an image
// element or saved through the native side, never opened.

// Adds chosen, pasted or dropped files to the pending row; only the last refusal is shown.
function attach(files) {
  const error = $('#send-error');
  error.textContent = '';
  for (const file of files) {
    if (file.size === 0) error.textContent = `${file.name} is empty.`;
    else if (file.size > MAX_FILE) {
      error.textContent = `${file.name} is larger than ${fileSize(MAX_FILE)}, the most a file can be.`;
    } else attached.push(file);
  }
  renderAttached();
  $('#compose').focus();
}

function renderAttached() {
  const row = $('#attached');
  row.replaceChildren(
    ...attached.map((file, i) => {
      const chip = el('span', 'chip');
      const remove = el('button', 'link', 'Remove');
      remove.type = 'button';
      remove.setAttribute('aria-label', `Remove ${file.name}`);
      remove.addEventListener('click', () => {
        attached.splice(i, 1);
        // Removed before its upload has started, a file of the running sending is not sent.
        const j = unsent.indexOf(file);
        if (j >= 0) unsent.splice(j, 1);
        renderAttached();
      });
      chip.append(el('span', 'file-name', file.name), el('span', 'file-size', fileSize(file.size)), remove);
      return chip;
    }),
  );
  row.hidden = attached.length === 0;
}

// The body of `send_file`: the header's length in UTF-8 bytes (u32, little-endian), the header
// {id, name, mime} in that key order, then the file's bytes.
function pack(meta, bytes) {
  const header = new TextEncoder().encode(JSON.stringify({ id: meta.id, name: meta.name, mime: meta.mime }));
  const body = new Uint8Array(4 + header.length + bytes.length);
  new DataView(body.buffer).setUint32(0, header.length, true);
  body.set(header, 4);
  body.set(bytes, 4 + header.length);
  return body;
}

// The pending files, one at a time, each whole in one call; the first failure ends the sending,
// and the failed file and those after it stay pending. The sending keeps its files when another
// conversation is opened; a sent file leaves the pending row wherever it still stands, so that it
// is not sent again.
async function sendFiles(target) {
  unsent = attached.slice();
  try {
    while (unsent.length > 0) {
      const file = unsent.shift();
      $('#send-status').textContent = `Sending ${file.name}`;
      const bytes = new Uint8Array(await file.arrayBuffer());
      await invoke('send_file', pack({ id: target, name: file.name, mime: file.type }, bytes));
      const i = attached.indexOf(file);
      if (i >= 0) {
        attached.splice(i, 1);
        renderAttached();
      }
    }
  } finally {
    unsent = [];
  }
}

// The answer of `file` as bytes, in whichever form the bridge hands it over.
function answerBytes(answer) {
  if (answer instanceof ArrayBuffer) return new Uint8Array(answer);
  if (ArrayBuffer.isView(answer)) return new Uint8Array(answer.buffer, answer.byteOffset, answer.byteLength);
  return Uint8Array.from(answer);
}

function keepPicture(id, url) {
  pictures.set(id, url);
  if (pictures.size > MAX_PICTURES) {
    const [oldest, oldUrl] = pictures.entries().next().value;
    pictures.delete(oldest);
    URL.revokeObjectURL(oldUrl);
  }
}

// Message id -> the running load of its picture. A redraw during a load draws a new placeholder;
// it waits for the same load instead of reading the file a second time, which could find a
// received file already gone from the mailbox after the first reading.
const pictureLoads = new Map();

function pictureUrl(c, m) {
  if (pictures.has(m.id)) return Promise.resolve(pictures.get(m.id));
  let load = pictureLoads.get(m.id);
  if (!load) {
    load = invoke('file', { id: c.id, msg: m.id })
      .then((answer) => {
        const url = URL.createObjectURL(new Blob([answerBytes(answer)], { type: m.file.mime }));
        keepPicture(m.id, url);
        return url;
      })
      .finally(() => pictureLoads.delete(m.id));
    pictureLoads.set(m.id, load);
  }
  return load;
}

function showPicture(shot, m, url) {
  const img = el('img');
  img.alt = m.text;
  img.addEventListener('load', () => shot.classList.toggle('small', img.naturalHeight < 200));
  img.addEventListener('error', () => {
    shot.textContent = "This picture can't be shown here. Save it to open it.";
    shot.removeAttribute('aria-label');
    shot.removeAttribute('aria-expanded');
  });
  img.src = url;
  shot.replaceChildren(img);
  shot.setAttribute('aria-label', `${m.text}, show larger`);
  shot.setAttribute('aria-expanded', 'false');
}

function toggleLarger(shot) {
  if (!$('img', shot)) return;
  shot.setAttribute('aria-expanded', String(shot.classList.toggle('open')));
}

// Placeholders that are not loaded yet, each with its load; they load once, when they come within
// 400 px of the visible part of the message list.
const pictureWaiting = new WeakMap();
const nearView = new IntersectionObserver(
  (entries) => {
    for (const entry of entries) {
      if (!entry.isIntersecting) continue;
      nearView.unobserve(entry.target);
      pictureWaiting.get(entry.target)();
      pictureWaiting.delete(entry.target);
    }
  },
  { root: $('#messages'), rootMargin: '400px' },
);

function picturePlaceholder(c, m) {
  const shot = el('button', 'shot', 'Loading picture');
  shot.type = 'button';
  shot.addEventListener('click', () => toggleLarger(shot));
  const cached = pictures.get(m.id);
  if (cached) {
    showPicture(shot, m, cached);
    return shot;
  }
  pictureWaiting.set(shot, () =>
    pictureUrl(c, m).then(
      (url) => showPicture(shot, m, url),
      (e) => {
        shot.textContent = sentence(e);
        shot.disabled = true;
      },
    ),
  );
  nearView.observe(shot);
  return shot;
}

function saveButton(c, m, note) {
  const save = el('button', 'link', 'Save');
  save.type = 'button';
  save.setAttribute('aria-label', `Save ${m.text}`);
  save.addEventListener('click', () =>
    busy(save, async () => {
      try {
        note.textContent = `Saved to ${await invoke('save_file', { id: c.id, msg: m.id })}`;
      } catch (e) {
        note.textContent = sentence(e);
      }
    }),
  );
  return save;
}

// A file message: a picture placeholder for an image from an accepted contact, then the file line
// (the message's bubble when no picture stands above it).
function fileParts(c, m) {
  const accepted = c.status === 'Accepted';
  const parts = m.file.image && accepted ? [picturePlaceholder(c, m)] : [];
  const line = el('div', parts.length > 0 ? 'file-line' : 'bubble file-line');
  line.append(el('span', 'file-name', m.text), el('span', 'file-size', fileSize(m.file.size)));
  if (accepted) {
    const note = el('span', 'file-note');
    note.setAttribute('aria-live', 'polite');
    line.append(saveButton(c, m, note), note);
  } else {
    line.append(el('span', 'file-note', 'Accept to open'));
  }
  parts.push(line);
  return parts;
}

// Drags that carry files, over a conversation whose composer shows; any other drag is left to
// the web view.
function takesDrop(event) {
  return event.dataTransfer !== null && event.dataTransfer.types.includes('Files') && !$('#composer').hidden;
}

function acceptDrag(event) {
  if (!takesDrop(event)) return;
  event.preventDefault();
  event.dataTransfer.dropEffect = 'copy';
}

// At most MAX_DROP files of one drop are added; the line names the first one left out.
function dropFiles(event) {
  if (!takesDrop(event)) return;
  event.preventDefault();
  const files = Array.from(event.dataTransfer.files);
  attach(files.slice(0, MAX_DROP));
  if (files.length <= MAX_DROP) return;
  const name = files[MAX_DROP].name;
  const which = files.length === MAX_DROP + 1 ? `${name} was` : `${name} and the files after it were`;
  $('#send-error').textContent = `${which} left out: ${MAX_DROP} files are the most one drop can add.`;
}

// A paste that carries files (a screenshot, say) attaches them; any other paste is ordinary.
function pasteFiles(event) {
  const files = event.clipboardData ? Array.from(event.clipboardData.files) : [];
  if (files.length === 0) return;
  event.preventDefault();
  attach(files);
}

function chooseFiles() {
  const input = $('#attach-input');
  attach(Array.from(input.files));
  input.value = ''; // so that the same file can be chosen again
}

// ---------------------------------------------------------------------------------------------
// The synchronisation loop and the wake sockets

// A pass asked for while one runs is remembered instead: the pass sets the next timer when it
// ends, and a zero-delay timer set meanwhile could fire after that and be lost.
function scheduleSync(ms) {
  if (syncing) {
    syncAgain = true;
    return;
  }
  clearTimeout(syncTimer);
  syncTimer = setTimeout(syncNow, ms);
}

function listening() {
  return wakes.size > 0 && [...wakes.values()].every((ws) => ws.readyState === WebSocket.OPEN);
}

// Whether the open conversation was drawn from an entry of its contact that is no longer the one
// in `contacts`: what the conversation shows, or its last message, has changed since.
function chatBehind() {
  const c = contacts.find((x) => x.id === current);
  if (!c || !chatFrom || chatFrom.id !== c.id) return true;
  return ['name', 'short_id', 'verified', 'status', 'last_text', 'last_ts'].some((k) => chatFrom[k] !== c[k]);
}

async function syncNow() {
  if (syncing) {
    syncAgain = true;
    return;
  }
  syncing = true;
  try {
    const events = await invoke('sync');
    $('#offline').hidden = true;
    // Events are reported once, so every pass also compares the list and the open conversation
    // with what is stored and draws what has moved on: a lost answer of `sync`, or a drawing that
    // failed, then keeps nothing off the screen past the next pass.
    await refreshContacts(false);
    for (const event of events) if (event.Call) Calls.onEvent(event.Call);
    const added = events.filter((e) => e.Message && e.Message.contact === current).length;
    if (panel === 'chat' && current && (added > 0 || chatBehind())) {
      await renderChat(false, { added });
      await markRead();
    }
    if (!hasLink(me)) await refreshMe();
    await listen();
  } catch {
    $('#offline').hidden = false;
  }
  syncing = false;
  let next = SYNC_FOCUSED_MS;
  if (syncAgain) next = 0;
  else if (listening()) next = SYNC_LISTENING_MS;
  else if (document.hidden) next = SYNC_HIDDEN_MS;
  scheduleSync(next);
  syncAgain = false;
}

async function listen() {
  let addresses = [];
  try {
    addresses = await invoke('wake');
  } catch {
    // Taken as no sockets: the timer carries on alone.
  }
  const wanted = new Map();
  for (const address of addresses) wanted.set(new URL(address).searchParams.get('public'), address);
  for (const [key, ws] of wakes) {
    if (!wanted.has(key)) {
      wakes.delete(key);
      ws.close();
    }
  }
  for (const [key, address] of wanted) if (!wakes.has(key)) openWake(key, address);
}

function openWake(key, address) {
  const ws = new WebSocket(address);
  wakes.set(key, ws);
  ws.addEventListener('message', (e) => {
    if (e.data === 'new') scheduleSync(0);
  });
  ws.addEventListener('close', () => {
    if (wakes.get(key) === ws) wakes.delete(key);
  });
}

function pingWakes() {
  for (const ws of wakes.values()) if (ws.readyState === WebSocket.OPEN) ws.send('ping');
}

// The open conversation's texts count as read once they are drawn in a window that has the
// focus: after a pass has drawn them, and when the user comes back to a window that showed them.
async function markRead() {
  const c = contacts.find((x) => x.id === current);
  if (panel !== 'chat' || !c || c.unread === 0 || !document.hasFocus()) return;
  await invoke('mark_read', { id: c.id });
  await refreshContacts();
}

// After a failed start the body holds only the failure text, and there is no main screen.
function syncOnReturn() {
  const app = $('#app');
  if (!app || app.hidden) return;
  scheduleSync(0);
  // What is drawn stands for what is stored unless a pass has found more; that pass draws it and
  // marks it read then.
  if (!chatBehind()) markRead().catch(ignore);
}

// ---------------------------------------------------------------------------------------------
// The invite, add-contact and verification panels

function hasLink(profile) {
  return profile !== null && typeof profile.invite === 'string' && profile.invite !== '';
}

// Only for the QR codes that the native side draws from the own link and code.
function setSvg(box, svg) {
  const doc = svg ? new DOMParser().parseFromString(svg, 'image/svg+xml') : null;
  const root = doc && doc.documentElement;
  if (root && root.localName === 'svg' && root.namespaceURI === 'http://www.w3.org/2000/svg') {
    box.replaceChildren(document.importNode(root, true));
  } else {
    box.replaceChildren();
  }
}

function drawInviteButtons() {
  const link = hasLink(me);
  $('#invite-copy').disabled = !link;
  $('#invite-new').disabled = !link;
}

async function refreshMe() {
  let answer;
  try {
    answer = await invoke('me');
  } catch {
    return;
  }
  me = answer;
  $('#me-name').textContent = me.name;
  $('#me-id').textContent = me.short_id;
  const link = hasLink(me);
  $('#offline').hidden = link;
  const line = $('#invite-link');
  line.textContent = link
    ? me.invite
    : `Couldn't reach the mailbox (${me.mailbox}) to publish your invite. Check your connection, or change the mailbox in Settings.`;
  line.classList.toggle('mono', link);
  drawInviteButtons();
  const qr = $('#invite-qr');
  qr.hidden = !link;
  setSvg(qr, me.invite_qr);
}

async function openPanelButton(name) {
  if (name === 'invite') {
    $('#invite-note').textContent = '';
    if (!hasLink(me)) await refreshMe();
    openPanel('invite');
  } else if (name === 'add') {
    setError($('#add-form'), '');
    openPanel('add');
    $('#add-code').focus();
  }
}

function copyLink() {
  if (hasLink(me)) copy(me.invite, $('#invite-note'));
}

async function makeNewLink() {
  const button = $('#invite-new');
  const note = $('#invite-note');
  await busy(button, async () => {
    try {
      await invoke('new_invite');
    } catch (e) {
      note.textContent = `Couldn't make a new link: ${e}`;
      return;
    }
    await refreshMe();
    note.textContent = 'New link ready. The old one no longer works.';
  });
  drawInviteButtons();
}

async function addContact(event) {
  event.preventDefault();
  const form = event.currentTarget;
  await busy(submitButton(form), async () => {
    setError(form, '');
    try {
      const name = $('#add-name').value;
      const id = await invoke('add_contact', {
        code: $('#add-code').value,
        name: name === '' ? null : name,
      });
      form.reset();
      await refreshContacts();
      openChat(id).catch(ignore);
    } catch (e) {
      setError(form, e);
    }
  });
}

function openInviteFromLink() {
  if (!WEB) return;
  let code;
  try {
    code = decodeURIComponent(location.hash.slice(1));
  } catch {
    return;
  }
  if (!code.startsWith('qm2-')) return;
  history.replaceState(null, '', location.pathname);
  $('#add-code').value = code;
  setError($('#add-form'), '');
  openPanel('add');
  $('#add-name').focus();
}

// Nothing of an earlier contact's panel stays: the number, the badge and "Mark as verified" show
// only once this contact's own `safety` answer has arrived.
function clearVerify() {
  $('#v-number').replaceChildren();
  $('#v-state').hidden = true;
  $('#v-mark').hidden = true;
  $('#v-qr').replaceChildren();
  $('#v-copy').disabled = true;
  delete $('#v-copy').dataset.code;
}

async function openVerify() {
  const id = current;
  const c = contacts.find((x) => x.id === id);
  if (!c) return;
  $('#v-name').textContent = c.name;
  $('#v-name-2').textContent = c.name;
  setError($('#v-form'), '');
  clearVerify();
  openPanel('verify');
  current = id;
  await renderVerify();
  clearInterval(verifyTimer);
  verifyTimer = setInterval(() => {
    if (panel === 'verify') {
      renderVerify();
    } else {
      clearInterval(verifyTimer);
      verifyTimer = null;
    }
  }, 30000);
}

function verifyOpen(id) {
  return panel === 'verify' && current === id;
}

async function renderVerify() {
  const id = current;
  let safety;
  try {
    safety = await invoke('safety', { id });
  } catch (e) {
    if (verifyOpen(id)) setError($('#v-form'), e);
    return;
  }
  if (!verifyOpen(id)) return; // the answer belongs to a panel that is gone
  $('#v-number').replaceChildren(...safety.number.split(' ').map((group) => el('span', '', group)));
  const state = $('#v-state');
  badge(state, safety.verified);
  state.hidden = false;
  const mark = $('#v-mark');
  mark.textContent = safety.verified ? 'Mark as unverified' : 'Mark as verified';
  mark.classList.toggle('secondary', safety.verified);
  mark.classList.toggle('primary', !safety.verified);
  mark.dataset.verified = String(safety.verified);
  mark.hidden = false;
  setSvg($('#v-qr'), safety.my_qr);
  const copyButton = $('#v-copy');
  copyButton.dataset.code = safety.my_code;
  copyButton.disabled = false;
}

async function toggleVerified() {
  const mark = $('#v-mark');
  const id = current;
  await busy(mark, async () => {
    try {
      await invoke('set_verified', { id, verified: mark.dataset.verified !== 'true' });
      await refreshContacts();
      await renderVerify();
    } catch {
      // Not shown: the panel stays as it was.
    }
  });
}

async function checkCode(event) {
  event.preventDefault();
  const form = event.currentTarget;
  const id = current;
  await busy(submitButton(form), async () => {
    setError(form, '');
    try {
      const owner = await invoke('scan_verify', { code: $('#v-code').value });
      if (owner !== id) {
        setError(form, 'That code belongs to a different contact.');
        return;
      }
      $('#v-code').value = '';
      await refreshContacts();
      await renderVerify();
    } catch (e) {
      setError(form, e);
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Loading: every handler, the sync loop's listeners, the call controller, then the start

function on(selector, type, handler) {
  $(selector).addEventListener(type, handler);
}

for (const button of $$('[data-go]')) {
  button.addEventListener('click', () => {
    show(button.dataset.go === 'back' ? lastScreen : button.dataset.go);
  });
}
for (const button of $$('[data-panel]')) {
  button.addEventListener('click', () => openPanelButton(button.dataset.panel).catch(ignore));
}
on('#back', 'click', () => $('#app').classList.remove('in-pane'));

on('#create-form', 'submit', createAccount);
on('#recovery-ok', 'change', () => {
  $('#recovery-done').disabled = !$('#recovery-ok').checked;
});
on('#recovery-copy', 'click', () => copy($('#recovery-key').textContent, $('#recovery-note')));
on('#recovery-backup', 'click', () => saveBackup($('#recovery-backup'), $('#recovery-note')));
on('#recovery-done', 'click', startChatting);
on('#restore-form', 'submit', restoreAccount);
on('#restore-key', 'keydown', restoreKeyEnter);
on('#restore-form', 'input', clearRestoreError);
on('#unlock-form', 'submit', (e) => unlockWith(e, 'unlock', { passphrase: '#unlock-pass' }));
on('#unlock-recovery-form', 'submit', (e) =>
  unlockWith(e, 'unlock_recovery', { recovery: '#ur-key', passphrase: '#ur-pass' }),
);
on('#me-button', 'click', openSettings);
on('#settings-form', 'submit', saveProfile);
on('#s-backup', 'click', () => saveBackup($('#s-backup'), $('#s-note')));
on('#s-reveal', 'click', toggleRecoveryKey);
on('#s-lock', 'click', lockAccount);

on('#chat-call', 'click', () => Calls.start(current, false));
on('#chat-video', 'click', () => Calls.start(current, true));
on('#chat-verify', 'click', () => openVerify().catch(ignore));
on('#chat-rename', 'click', startRename);
on('#req-accept', 'click', () => busy($('#req-accept'), () => answerRequest(true)));
on('#req-block', 'click', () => busy($('#req-block'), () => answerRequest(false)));
on('#composer', 'submit', sendComposer);
on('#compose', 'keydown', composerKey);
on('#compose', 'input', fitComposer);
new ResizeObserver(([entry]) => keepListEnd(entry.target)).observe($('#messages'));
on('#messages', 'scroll', trimAtEnd);
on('#compose', 'paste', pasteFiles);
on('#attach', 'click', () => $('#attach-input').click());
on('#attach-input', 'change', chooseFiles);
on('#p-chat', 'dragenter', acceptDrag);
on('#p-chat', 'dragover', acceptDrag);
on('#p-chat', 'drop', dropFiles);

on('#invite-copy', 'click', copyLink);
on('#invite-new', 'click', makeNewLink);
on('#add-form', 'submit', addContact);
on('#v-mark', 'click', toggleVerified);
on('#v-back', 'click', () => openChat(current).catch(ignore));
on('#v-copy', 'click', () => copy($('#v-copy').dataset.code ?? ''));
on('#v-form', 'submit', checkCode);

// Text fields match :focus-visible whichever way they got the focus; the sheet draws the ring for
// keyboard focus only, so the root says when the focus came with a pointer press.
let pointerFocus = false;
function markFocus(byPointer) {
  pointerFocus = byPointer;
  document.documentElement.classList.toggle('pointer-focus', byPointer);
}
document.addEventListener('pointerdown', () => markFocus(true), true);
document.addEventListener('keydown', () => (pointerFocus = false), true);
document.addEventListener('focusin', () => markFocus(pointerFocus));

setInterval(pingWakes, WAKE_PING_MS);
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') syncOnReturn();
});
window.addEventListener('focus', syncOnReturn);

Calls.init();
start();
