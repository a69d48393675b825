/*
 * Answers page requests from a table of Brotli-compressed files. serve turns the request path into
 * a list of candidate keys, and the first one that lookup can decompress becomes the body, with
 * its media type and, for HTML, a security policy. The policy is built anew for each page by
 * adding the script hashes of the table to fixed directives. Nothing is cached, so every request
 * decompresses its file again.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <vector>

#include "protocol/text.hpp"

namespace qm::assets {

namespace {

// The fixed policy; hashes join script-src (and style-src) when an HTML page is served.
constexpr std::array<std::string_view, 6> kDirectives = {
    "default-src 'self'", "img-src 'self' data: blob:",
    "style-src 'self'",   "font-src 'self'",
    "script-src 'self'",  "connect-src ipc: http://ipc.localhost ws: wss:",
};

}  // namespace

// Decodes once only: "%2541" becomes "%41", not "A". A "%" without two hexadecimal digits after
// it, as in "%zz" or a final "%4", stays as it is.
std::string percent_decode(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::optional<Bytes> escaped;
    if (s[i] == '%' && i + 2 < s.size() && (escaped = text::unhex(s.substr(i + 1, 2)))) {
      bytes.push_back(static_cast<char>((*escaped)[0]));
      i += 2;
    } else {
      bytes.push_back(s[i]);
    }
  }
  // UTF-8 is read only after all escapes are resolved, because one character may span several of
  // them, as in "%C3%A9".
  return text::utf8(text::code_points(bytes));
}

namespace {

std::string_view directive_name(std::string_view d) {
  return d.substr(0, d.find(' '));
}

// Compares whole space-separated sources, so a longer source that merely contains the wanted text
// does not match.
bool lists(std::string_view directive, std::string_view source) {
  for (std::size_t pos = 0; pos <= directive.size();) {
    std::size_t end = std::min(directive.find(' ', pos), directive.size());
    if (directive.substr(pos, end - pos) == source) return true;
    pos = end + 1;
  }
  return false;
}

void add_hashes(std::string& directive, std::span<const std::string_view> hashes) {
  if (hashes.empty()) return;
  if (!lists(directive, "'self'")) directive += " 'self'";
  for (std::string_view h : hashes) (directive += ' ') += h;
}

}  // namespace

std::optional<Bytes> lookup(const Table& table, std::string_view key) {
  for (const Asset& a : table.files) {
    if (a.key != key) continue;
    BrotliDecoderState* d = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!d) return std::nullopt;
    Bytes out;
    std::size_t in_left = a.brotli.size();
    const std::uint8_t* in = a.brotli.data();
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      std::size_t used = out.size();
      // Each round adds four times the compressed size, but at least 64 KiB: 100 bytes of input
      // get 65536 of room, 20000 get 80000.
      out.resize(used + std::max<std::size_t>(a.brotli.size() * 4, 65536));
      std::size_t out_left = out.size() - used;
      // Taken anew in each round, since the resize may have moved the buffer.
      std::uint8_t* next = out.data() + used;
      r = BrotliDecoderDecompressStream(d, &in_left, &in, &out_left, &next, nullptr);
      // Cuts off the room the decoder left unused, so the next round appends directly after the
      // real data.
      out.resize(out.size() - out_left);
    }
    // Bytes after the end of the stream make it as broken as a truncated one.
    bool whole = r == BROTLI_DECODER_RESULT_SUCCESS && in_left == 0;
    BrotliDecoderDestroyInstance(d);
    if (!whole) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::string policy(std::span<const std::string_view> script_hashes,
                   std::span<const std::string_view> style_hashes) {
  std::string out;
  for (std::string_view d : kDirectives) {
    std::string directive(d);
    std::string_view name = directive_name(d);
    if (name == "script-src") add_hashes(directive, script_hashes);
    if (name == "style-src") add_hashes(directive, style_hashes);
    if (!out.empty()) out += "; ";
    out += directive;
  }
  return out;
}

// The returned view points to static text and stays valid after `key` is gone. Extensions are
// matched by exact case.
std::string_view media_type(std::string_view key) {
  struct Type {
    std::string_view extension, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},    {".js", "text/javascript"},    {".css", "text/css"},
      {".svg", "image/svg+xml"}, {".woff2", "font/woff2"},      {".txt", "text/plain"},
      {".png", "image/png"},     {".json", "application/json"},
  };
  for (const Type& t : kTypes)
    if (key.ends_with(t.extension)) return t.type;
  return "application/octet-stream";
}

std::optional<Served> serve(const Table& table, std::string_view path) {
  // Query and fragment go before decoding, so an escaped "%3F" remains part of the file name.
  path = path.substr(0, path.find_first_of("?#"));
  if (path.ends_with("/")) path.remove_suffix(1);
  std::string decoded = percent_decode(path);
  std::string name = decoded.empty() ? "index.html" : decoded;
  if (!decoded.empty() && name.front() == '/') name.erase(0, 1);
  // Order matters, as the first hit wins. "/about/?x=1" has become "about" and tries "/about",
  // "/about.html", "/about/index.html" and then the fallback.
  const std::string candidates[] = {"/" + name, "/" + name + ".html", "/" + name + "/index.html",
                                    "/index.html"};
  for (const std::string& key : candidates) {
    std::optional<Bytes> body = lookup(table, key);
    // An entry whose stream is broken is passed over just like an unknown key.
    if (!body) continue;
    Served s{key, std::move(*body), media_type(key), {}};
    if (key.ends_with(".html")) s.policy = policy(table.script_hashes);
    return s;
  }
  return std::nullopt;
}

}  // namespace qm::assets
