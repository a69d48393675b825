// The page's files as the program carries them: one Brotli stream per file of ui/, compressed
// at build time, with the SHA-256 hashes of the scripts for the page's security policy. This
// module answers a request path from that table; it knows nothing of the window.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/bytes.hpp"

namespace qm::assets {

struct Asset {
  std::string_view key;  // the path below ui/, with a leading "/"
  ByteView brotli;       // the file as one Brotli stream
};

struct Table {
  std::span<const Asset> files;
  // "'sha256-{base64}'" for every ".js" file, computed from the bytes that went into `files`.
  std::span<const std::string_view> script_hashes;
};

// What the build embeds (a generated source).
const Table& embedded();
std::string_view bridge_script();   // the script that defines the page's bridge object
std::string_view drop_script();     // the script that shows the page dropped files
std::string_view chooser_script();  // the script that tells the shell what a file field accepts
ByteView window_icon();             // 32 x 32 RGBA, rows from the top

// The decompressed bytes of `key`; nothing when it is unknown or its stream does not decode.
std::optional<Bytes> lookup(const Table& table, std::string_view key);

// The policy header of an HTML page: the fixed policy with `script_hashes` (and `style_hashes`)
// added to its script-src (and style-src) directive after 'self'.
std::string policy(std::span<const std::string_view> script_hashes,
                   std::span<const std::string_view> style_hashes = {});

// Percent-decoding of a path; the bytes are read as UTF-8, each ill-formed part becoming U+FFFD.
std::string percent_decode(std::string_view path);

// The media type that belongs to a key's extension.
std::string_view media_type(std::string_view key);

struct Served {
  std::string key;              // the entry that answered
  Bytes body;                   // its decompressed bytes
  std::string_view media_type;  // from the key's extension
  std::string policy;           // the Content-Security-Policy value; empty unless HTML
};

// Answers a request path (as it arrived: percent-encoded, perhaps with query or fragment).
// Unknown paths fall back to "/index.html"; nothing when even that cannot be served.
std::optional<Served> serve(const Table& table, std::string_view path);

}  // namespace qm::assets
