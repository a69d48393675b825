// The file field whose chooser opens, in a script world of the shell's own that the page cannot
// reach. The web view tells the shell a field's media types but not the file name endings its
// accept attribute names, so this script tells the shell the accept text of every file field
// that is clicked (directly, through its label or by the page's script) just before its chooser
// opens.
'use strict';

window.addEventListener(
  'click',
  (event) => {
    const field = event.target;
    if (field instanceof HTMLInputElement && field.type === 'file') {
      window.webkit.messageHandlers.qmChooserAccepts.postMessage(field.accept);
    }
  },
  true,
);
