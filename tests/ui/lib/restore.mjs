// The restore screen's key field as the user sees it, measured in the page (in Chromium or in the
// window): whether a recovery key shows whole in it, and how many lines a text takes there.

// A recovery key: 13 groups of four base32 characters joined by "-". Its eighth group starts with
// a digit, where ordinary line breaking keeps the dash with what follows it.
export const KEY = 'WXYZ-MMWW-QRST-ABCD-EFGH-JKLM-NPQR-2EFG-HIJK-LMNO-PQRS-TUVW-XYZA';

// The body of a function run in the page with the restore screen shown; leaves the field empty.
export const keyField = `const field = document.querySelector('#restore-key');
  const style = getComputedStyle(field);
  // The lines a text takes: its height in the field with no height of its own, in line heights.
  const lines = (text) => {
    field.value = text;
    field.style.height = '0px';
    const height = field.scrollHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom);
    field.style.removeProperty('height');
    return Math.round(height / parseFloat(style.lineHeight));
  };
  const key = ${JSON.stringify(KEY)};
  const measured = {
    key: lines(key),
    sevenGroups: lines(key.slice(0, 35)),
    andOne: lines(key.slice(0, 36)),
    fourteenGroups: lines(key + '-7BCD'),
  };
  field.value = key;
  const whole = field.scrollHeight <= field.clientHeight && field.scrollWidth <= field.clientWidth;
  const width = (selector) => document.querySelector(selector).getBoundingClientRect().width;
  const fullWidth = width('#restore-key') === width('#restore-file');
  field.value = '';
  return { whole, fullWidth, lines: measured };`;

// What it shows: the key whole in its two lines of seven and six groups (seven groups and the
// first character of the next take two lines, fourteen groups two), the field as wide as the
// file field above it.
export const keyFieldShown = { whole: true, fullWidth: true, lines: { key: 2, sevenGroups: 1, andOne: 2, fourteenGroups: 2 } };
