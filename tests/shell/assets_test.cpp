#include "shell/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/icon.hpp"

namespace qm::assets {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Bytes compress(std::string_view s) {
  Bytes out(BrotliEncoderMaxCompressedSize(s.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                                    reinterpret_cast<const std::uint8_t*>(s.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

// A small table of our own, so that every fallback of the resolver has an entry to find.
struct Fixture {
  std::map<std::string, Bytes> streams;
  std::vector<Asset> files;
  std::vector<std::string_view> hashes = {"'sha256-A'", "'sha256-B'", "'sha256-C'"};
  Table table() const { return {files, hashes}; }

  explicit Fixture(bool with_index = true) {
    std::map<std::string, Bytes> s = {
        {"/app.js", compress("app")},
        {"/style.css", compress("css")},
        {"/fonts/albert-sans-latin-400-normal.woff2", compress("font")},
        {"/docs/index.html", compress("docs")},
        {"/about.html", compress("about")},
        {"/caf\xc3\xa9.txt", compress("cafe")},
        {"/\xef\xbf\xbd.txt", compress("replacement")},
    };
    if (with_index) s["/index.html"] = compress("page");
    Bytes broken = compress("broken");
    broken.resize(broken.size() / 2);  // truncated
    s["/broken.js"] = broken;
    Bytes trailing = compress("trailing");
    trailing.push_back(0);  // bytes after the end of the stream
    s["/trailing.js"] = trailing;
    streams = std::move(s);
    for (auto& [key, bytes] : streams) files.push_back({key, bytes});
  }
};

constexpr char kPolicy[] =
    "default-src 'self'; img-src 'self' data: blob:; style-src 'self'; font-src 'self'; "
    "script-src 'self' 'sha256-A' 'sha256-B' 'sha256-C'; "
    "connect-src ipc: http://ipc.localhost ws: wss:";

TEST(Resolver, PathsToEntries) {
  Fixture f;
  struct Case {
    const char* path;
    const char* key;
    const char* body;
    const char* type;
  };
  const Case cases[] = {
      {"/", "/index.html", "page", "text/html"},
      {"", "/index.html", "page", "text/html"},
      {"/index.html", "/index.html", "page", "text/html"},
      {"/index.html/", "/index.html", "page", "text/html"},
      {"/index", "/index.html", "page", "text/html"},
      {"/fonts/albert%2Dsans-latin-400-normal.woff2", "/fonts/albert-sans-latin-400-normal.woff2",
       "font", "font/woff2"},
      {"/nowhere", "/index.html", "page", "text/html"},
      {"/fonts", "/index.html", "page", "text/html"},  // no /fonts.html, no /fonts/index.html
      {"/docs", "/docs/index.html", "docs", "text/html"},
      {"/docs/", "/docs/index.html", "docs", "text/html"},
      {"/about", "/about.html", "about", "text/html"},
      {"/app.js", "/app.js", "app", "text/javascript"},
      {"/app.js?v=2#top", "/app.js", "app", "text/javascript"},
      {"/style.css#x", "/style.css", "css", "text/css"},
      {"app.js", "/app.js", "app", "text/javascript"},
      {"/caf%C3%A9.txt", "/caf\xc3\xa9.txt", "cafe", "text/plain"},
      {"/%FF.txt", "/\xef\xbf\xbd.txt", "replacement", "text/plain"},  // invalid UTF-8: U+FFFD
      {"/%zz", "/index.html", "page", "text/html"},                    // not an escape
      {"/broken.js", "/index.html", "page", "text/html"},              // stream does not decode
      {"/trailing.js", "/index.html", "page", "text/html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::optional<Served> s = serve(f.table(), c.path);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->key, c.key);
    EXPECT_EQ(std::string(s->body.begin(), s->body.end()), c.body);
    EXPECT_EQ(s->media_type, c.type);
    // Only HTML carries the policy.
    EXPECT_EQ(s->policy, std::string_view(c.type) == "text/html" ? kPolicy : "");
  }
}

TEST(Resolver, NothingWhenEvenThePageIsMissing) {
  Fixture f(false);
  EXPECT_FALSE(serve(f.table(), "/"));
  EXPECT_FALSE(serve(f.table(), "/nowhere"));
  EXPECT_TRUE(serve(f.table(), "/app.js"));
  EXPECT_FALSE(lookup(f.table(), "/broken.js"));
  EXPECT_EQ(lookup(f.table(), "/about.html"), Bytes({'a', 'b', 'o', 'u', 't'}));
}

TEST(Policy, HashesJoinTheirDirectives) {
  const std::string_view scripts[] = {"'sha256-A'", "'sha256-B'", "'sha256-C'"};
  const std::string_view styles[] = {"'sha256-S'"};
  EXPECT_EQ(policy(scripts), kPolicy);
  EXPECT_EQ(policy({}),
            "default-src 'self'; img-src 'self' data: blob:; style-src 'self'; font-src 'self'; "
            "script-src 'self'; connect-src ipc: http://ipc.localhost ws: wss:");
  EXPECT_EQ(policy({}, styles),
            "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'sha256-S'; "
            "font-src 'self'; script-src 'self'; connect-src ipc: http://ipc.localhost ws: wss:");
}

std::string sha256_base64(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

// The page files as the build listed them: "/key=path" lines.
std::map<std::string, std::filesystem::path> page_files() {
  std::map<std::string, std::filesystem::path> out;
  std::ifstream in(QM_PAGE_FILES);
  for (std::string line; std::getline(in, line);)
    if (auto eq = line.find('='); eq != std::string::npos)
      out[line.substr(0, eq)] = line.substr(eq + 1);
  return out;
}

TEST(Embedded, EveryPageFileDecompressesToItsBytes) {
  const Table& t = embedded();
  auto listed = page_files();
  // Every file below ui/ is listed under its path, with "/" separators and a leading "/".
  std::size_t ui_files = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(QM_UI_DIR)) {
    if (!e.is_regular_file()) continue;
    ++ui_files;
    std::string key = "/" + e.path().lexically_relative(QM_UI_DIR).generic_string();
    SCOPED_TRACE(key);
    ASSERT_TRUE(listed.count(key));
    EXPECT_EQ(listed[key], e.path());
  }
  EXPECT_GE(listed.size(), ui_files);
  EXPECT_EQ(t.files.size(), listed.size());
  for (auto& [key, path] : listed) {
    SCOPED_TRACE(key);
    std::optional<Bytes> got = lookup(t, key);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(got->begin(), got->end()), read_file(path));
  }
}

// The fonts join the table from their npm packages, outside ui/; their licence notice travels
// with them as an ordinary page file.
TEST(Embedded, FontsAreWoff2WithTheirLicence) {
  const Table& t = embedded();
  const char* fonts[] = {
      "/fonts/albert-sans-latin-300-normal.woff2", "/fonts/albert-sans-latin-400-normal.woff2",
      "/fonts/albert-sans-latin-600-normal.woff2", "/fonts/gloock-latin-400-normal.woff2",
      "/fonts/jetbrains-mono-latin-400-normal.woff2"};
  for (const char* key : fonts) {
    SCOPED_TRACE(key);
    std::optional<Served> s = serve(t, key);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->key, key);
    EXPECT_EQ(s->media_type, "font/woff2");
    ASSERT_GE(s->body.size(), 4u);
    EXPECT_EQ(std::string(s->body.begin(), s->body.begin() + 4), "wOF2");
  }
  std::optional<Served> licence = serve(t, "/fonts/LICENSE.txt");
  ASSERT_TRUE(licence);
  EXPECT_EQ(licence->key, "/fonts/LICENSE.txt");
  EXPECT_EQ(licence->media_type, "text/plain");
  std::string text(licence->body.begin(), licence->body.end());
  for (const char* name :
       {"Albert Sans", "Gloock", "JetBrains Mono", "Latin", "SIL Open Font License, Version 1.1"})
    EXPECT_NE(text.find(name), std::string::npos) << name;
}

TEST(Embedded, ScriptHashesMatchTheServedScripts) {
  const Table& t = embedded();
  std::vector<std::string> expected;
  for (const Asset& a : t.files)
    if (a.key.ends_with(".js")) {
      std::optional<Served> s = serve(t, a.key);
      ASSERT_TRUE(s);
      expected.push_back("'sha256-" + sha256_base64(std::string(s->body.begin(), s->body.end())) +
                         "'");
    }
  ASSERT_EQ(expected.size(), 3u);  // app.js, call.js, call-worker.js
  ASSERT_EQ(t.script_hashes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(t.script_hashes[i], expected[i]);
    EXPECT_EQ(t.script_hashes[i].size(), 53u);
  }
  // The page's header: script-src with 'self' and exactly the three hashes, style-src alone.
  std::optional<Served> page = serve(t, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->key, "/index.html");
  std::string script_src =
      "script-src 'self' " + expected[0] + " " + expected[1] + " " + expected[2] + ";";
  EXPECT_NE(page->policy.find(script_src), std::string::npos) << page->policy;
  EXPECT_NE(page->policy.find("; style-src 'self'; "), std::string::npos);
  std::optional<Served> script = serve(t, "/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->media_type, "text/javascript");
  EXPECT_EQ(script->policy, "");
}

TEST(Embedded, WindowIconIsTheDrawing) {
  ByteView icon = window_icon();
  ASSERT_EQ(icon.size(), 4096u);
  EXPECT_TRUE(std::equal(icon.begin(), icon.end(), icon::draw(32).begin()));
  auto px = [&](int x, int y) { return &icon[(y * 32 + x) * 4]; };
  EXPECT_EQ(px(0, 0)[3], 0);  // rounded corner: transparent
  const std::uint8_t* dark = px(5, 16);
  EXPECT_EQ(dark[3], 255);
  EXPECT_LT(dark[0] + dark[1] + dark[2], 90);  // near-black
  const std::uint8_t* disc = px(22, 10);       // upper right
  EXPECT_GT(disc[0], 200);
  EXPECT_LT(disc[2], 100);                  // orange-red
  const std::uint8_t* stroke = px(12, 20);  // on the diagonal, lower left of the centre
  EXPECT_GT(stroke[0] + stroke[1] + stroke[2], 500);
}

}  // namespace
}  // namespace qm::assets
