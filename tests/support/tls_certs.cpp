/*
 * Builds a CA and a server certificate in memory, hands them on as PEM text, and loads that text
 * into server or client contexts. make_tls_certs creates the CA first because new_cert needs the
 * issuer's name, key and key identifier to make the server certificate. Keys, certificates, BIOs
 * and extensions sit in unique_ptrs, so a failed require can throw midway without leaking them.
 */
#include "tests/support/tls_certs.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace qm::test {

namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;
using Extension = std::unique_ptr<X509_EXTENSION, Free>;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

Key new_key() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  require(key != nullptr, "key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The context lets "hash" find the subject's public key and "keyid" the issuer's key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  require(ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1, "extension");
}

// A certificate for `key` named `common_name`, valid from an hour ago for a day; self-signed
// when `issuer` is null. A server certificate carries `alt_names` unless it is null.
Cert new_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
              const char* alt_names = nullptr) {
  Cert cert(X509_new());
  require(cert != nullptr, "certificate");
  unsigned char serial[16];
  require(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // DER integers are signed: with the top bit clear, the serial needs no leading zero byte and
  // fits in 16.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool serial_set =
      bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  // Freed before the check, so that a throw does not leak it.
  BN_free(bn);
  require(serial_set, "serial");
  require(X509_set_version(cert.get(), X509_VERSION_3) == 1, "version");
  // Both offsets are seconds from now, 3600 back and 86400 ahead. The hour back tolerates a
  // verifier whose clock runs a little behind.
  require(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400) != nullptr,
          "validity");
  X509_NAME* name = X509_get_subject_name(cert.get());
  require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                     0) == 1,
          "name");
  // A self-signed certificate is its own issuer, which is why its subject name must be filled in
  // before it is copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  require(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer");
  require(X509_set_pubkey(cert.get(), key) == 1, "public key");
  // Needs the public key set above, whose digest it stores.
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Fails if the issuer has no subject key identifier; the CA got one from this same function.
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    if (alt_names != nullptr) add_extension(cert.get(), signer, NID_subject_alt_name, alt_names);
  }
  // Signing comes last because it covers the fields set above. X509_sign returns the signature's
  // size, hence the test for more than zero.
  require(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0,
          "signature");
  return cert;
}

std::string drain(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string cert_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  require(bio != nullptr && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM");
  return drain(bio.get());
}

}  // namespace

TlsCerts make_tls_certs(CertNames names) {
  Key ca_key = new_key();
  Cert ca = new_cert(ca_key.get(), "Quenmarrow test CA", nullptr, nullptr);
  Key server_key = new_key();
  const bool alternative = names == CertNames::Alternative;
  Cert server = new_cert(server_key.get(), alternative ? "localhost" : "127.0.0.1", ca.get(),
                         ca_key.get(), alternative ? "IP:127.0.0.1,DNS:localhost" : nullptr);

  Bio key_bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written unencrypted and use_server_certs can read it without
  // a password.
  require(key_bio != nullptr && PEM_write_bio_PrivateKey(key_bio.get(), server_key.get(), nullptr,
                                                         nullptr, 0, nullptr, nullptr) == 1,
          "key PEM");
  return {cert_pem(ca.get()), cert_pem(server.get()), drain(key_bio.get())};
}

bool use_server_certs(SSL_CTX* ctx, const TlsCerts& certs) {
  Bio cert_bio(BIO_new_mem_buf(certs.cert_pem.data(), static_cast<int>(certs.cert_pem.size())));
  Bio key_bio(BIO_new_mem_buf(certs.key_pem.data(), static_cast<int>(certs.key_pem.size())));
  if (cert_bio == nullptr || key_bio == nullptr) return false;
  Cert cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  Key key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  // The context takes its own references, so the local ones can be released on return. The last
  // call checks that key and certificate match.
  return cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, cert.get()) == 1 &&
         SSL_CTX_use_PrivateKey(ctx, key.get()) == 1 && SSL_CTX_check_private_key(ctx) == 1;
}

bool trust_only(SSL_CTX* ctx, const std::string& ca_pem) {
  Bio bio(BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size())));
  if (bio == nullptr) return false;
  Cert ca(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  X509_STORE* store = X509_STORE_new();
  if (ca == nullptr || store == nullptr || X509_STORE_add_cert(store, ca.get()) != 1) {
    // The context does not own the store yet, so it is freed here; X509_STORE_free accepts null.
    X509_STORE_free(store);
    return false;
  }
  SSL_CTX_set_cert_store(ctx, store);  // takes the store, dropping any earlier one
  // Without SSL_VERIFY_PEER a client would finish the handshake even when the certificate fails
  // verification.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return true;
}

}  // namespace qm::test
