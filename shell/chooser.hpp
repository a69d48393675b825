// The file choosers of the page's file fields. The web view's own chooser knows a field's media
// types but not the file name endings its accept attribute names, so it would offer every file for
// the backup field (accept ".qmbackup"). The chooser script (chooser.js, in the shell's own script
// world) tells the shell the accept text of the field being opened; for a field that names endings
// the shell runs a chooser of its own, which offers the files with those endings (and of the
// field's media types) and starts in the download directory, where the program saves its
// backups. Every other field gets the web view's own chooser.
#pragma once

#include <string_view>

struct _WebKitWebView;

namespace qm::shell::chooser {

// Adds the chooser script to the view and answers its file choosers.
void offer_accepted(_WebKitWebView* view, std::string_view script);

}  // namespace qm::shell::chooser
