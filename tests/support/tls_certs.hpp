// Certificates made at test time: a throwaway CA and a server certificate it signed for
// 127.0.0.1 and localhost. Nothing is written to disk.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace qm::test {

struct TlsCerts {
  std::string ca_pem;    // the CA's certificate, for clients to trust
  std::string cert_pem;  // the server's certificate
  std::string key_pem;   // the server's private key (P-256)
};

// Where the server certificate names its hosts.
enum class CertNames {
  Alternative,     // subject alternative names IP:127.0.0.1 and DNS:localhost (CN localhost)
  CommonNameOnly,  // only the common name 127.0.0.1, no subject alternative name
};

// A fresh CA and server certificate on every call; throws std::runtime_error if OpenSSL fails.
TlsCerts make_tls_certs(CertNames names = CertNames::Alternative);

// Puts the server certificate and key into a server context; false when OpenSSL refuses them.
bool use_server_certs(SSL_CTX* ctx, const TlsCerts& certs);

// Makes a client context verify servers against `ca_pem` alone; false when it does not parse.
bool trust_only(SSL_CTX* ctx, const std::string& ca_pem);

}  // namespace qm::test
