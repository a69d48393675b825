// The roots built into the program are Debian's public set alone, and the transport that the
// program uses trusts no other root, not even one in the places where OpenSSL looks for a system
// store.
#include "net/public_roots.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "net/mailbox.hpp"
#include "tests/mailbox/server.hpp"

namespace qm::http {
namespace {

namespace fs = std::filesystem;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// Every certificate of a PEM text, in order.
std::vector<Cert> parse(std::string_view pem) {
  const std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::vector<Cert> out;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(x);
  ERR_clear_error();  // the end of the text
  return out;
}

std::string der(const Cert& cert) {
  unsigned char* bytes = nullptr;
  const int n = i2d_X509(cert.get(), &bytes);
  std::string out(reinterpret_cast<const char*>(bytes), n > 0 ? static_cast<std::size_t>(n) : 0);
  OPENSSL_free(bytes);
  return out;
}

// The certificates of a PEM text, each as its DER bytes.
std::multiset<std::string> certificates(std::string_view pem) {
  std::multiset<std::string> out;
  for (const Cert& cert : parse(pem)) out.insert(der(cert));
  return out;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// The certificates of every ".crt" file under `dir`, and how many files held them.
std::multiset<std::string> certificates_under(const fs::path& dir, std::size_t& files) {
  std::multiset<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->path().extension() != ".crt") continue;
    out.merge(certificates(read_text(it->path())));
    ++files;
  }
  return out;
}

// Debian's Mozilla set, one root per file, is the whole of what is built in: none of the roots
// that an administrator added to this machine's store (/usr/local/share/ca-certificates).
TEST(PublicRoots, AreDebiansMozillaSetAlone) {
  const ByteView roots = public_roots();
  const std::multiset<std::string> built_in =
      certificates(std::string_view(reinterpret_cast<const char*>(roots.data()), roots.size()));
  std::size_t files = 0;
  const std::multiset<std::string> mozilla =
      certificates_under("/usr/share/ca-certificates/mozilla", files);
  ASSERT_GT(files, 0u);
  EXPECT_EQ(built_in.size(), files);
  EXPECT_TRUE(built_in == mozilla);
}

// Points OpenSSL's and curl's names for a system store at one file and its folder while it lives.
class SystemStore {
 public:
  SystemStore(const fs::path& dir, const std::string& pem) {
    fs::create_directories(dir);
    std::ofstream(dir / "roots.pem", std::ios::binary) << pem;
    // A folder store finds a root by the hash of its subject.
    const std::vector<Cert> certs = parse(pem);
    char name[32];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(certs.at(0).get()));
    fs::copy_file(dir / "roots.pem", dir / name, fs::copy_options::overwrite_existing);
    ::setenv("SSL_CERT_FILE", (dir / "roots.pem").c_str(), 1);
    ::setenv("CURL_CA_BUNDLE", (dir / "roots.pem").c_str(), 1);
    ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
  }
  ~SystemStore() {
    for (const char* variable : kVariables) ::unsetenv(variable);
  }
  SystemStore(const SystemStore&) = delete;
  SystemStore& operator=(const SystemStore&) = delete;

 private:
  static constexpr const char* kVariables[] = {"SSL_CERT_FILE", "CURL_CA_BUNDLE", "SSL_CERT_DIR"};
};

// The test mailbox server's certificate chains to a CA made at test time, outside the public set:
// the transport with the built-in roots refuses it before any request reaches the server, even
// with that CA where a system store is looked for. Given the CA, the same request goes through.
TEST(PublicRoots, AMailboxOfAnotherRootIsRefused) {
  test::mailbox::Server server;
  server.start();
  const fs::path dir =
      fs::temp_directory_path() / ("qm-system-store-" + std::to_string(::getpid()));
  mailbox::Name directory;
  directory.fill(7);
  {
    const SystemStore store(dir, server.ca_pem());
    const auto refused = mailbox::Mailbox(server.base_url()).get_bundle(directory);
    EXPECT_EQ(refused.ok() ? "<ok>" : refused.error().display(),
              "SSL peer certificate or SSH remote key was not OK");
  }
  fs::remove_all(dir);
  EXPECT_EQ(server.requests(test::mailbox::Route::GetBundle), 0u);

  const auto trusted =
      mailbox::Mailbox(server.base_url(), AgentSettings{server.ca_pem()}).get_bundle(directory);
  ASSERT_TRUE(trusted.ok()) << trusted.error().display();
  EXPECT_FALSE(trusted.value().has_value());
  EXPECT_EQ(server.requests(test::mailbox::Route::GetBundle), 1u);
}

}  // namespace
}  // namespace qm::http
