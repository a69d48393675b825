'use strict';

// The call controller. The page calls `Calls.init()` once at load, asks `Calls.supported()` before
// it shows the call buttons, starts a call with `Calls.start(contact, video)` and hands every
// "Call" event of a synchronisation to `Calls.onEvent(event)`, in the order of the answer.
// Until the controller itself is written, this device offers no calls.
const Calls = {
  init() {},
  supported() {
    return false;
  },
  start(contact, video) {},
  onEvent(event) {},
};
