// Files dragged onto the window from other programs. The web view shows such a drag to the page
// only as a list of URIs, with no files; the drop script (drop.js, in the shell's own script world)
// shows the page an ordinary drag of files instead. Every drag has a serial that names it to the
// script, so that a drop's files go to that drop alone. A drag's list of URIs is read only as far
// as the files a drop hands over and the two after them, which the page names, and never past its
// first 1,000 lines and 256 KiB, each line at most 16 KiB (drop::kListLines, kListBytes,
// kLineBytes), whatever program offered it; the web view is shown no more of it, whether or not it
// names local files. Only file: URIs of this machine are taken: without a host, or "localhost".
// The shell reads a drop's files only once the script says that the page took the drop: one file
// at a time, away from the window's thread, each handed over in parts, the next part when the
// script has taken the one before. The window's thread never does more than one part's worth of
// work at a time, and the program holds no more than one file.
#pragma once

#include <string_view>

struct _WebKitWebView;

namespace qm::shell::drag {

// Adds the drop script to the view and follows the drags over it.
void take_dropped_files(_WebKitWebView* view, std::string_view script);

}  // namespace qm::shell::drag
