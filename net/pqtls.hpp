// The TLS 1.3 hybrid key exchange group X25519MLKEM768 for OpenSSL 3.0, which lacks it.
//
// The group is offered by a provider built into this program, backed by our ML-KEM-768 and
// libsodium's X25519. Key shares (draft-ietf-tls-ecdhe-mlkem):
//   client: ML-KEM-768 encapsulation key (1184) || X25519 public key (32)
//   server: ML-KEM-768 ciphertext (1088)        || X25519 public key (32)
//   secret: ML-KEM-768 shared secret (32)       || X25519 shared secret (32)
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>

namespace qm::pqtls {

inline constexpr char kGroupName[] = "X25519MLKEM768";
inline constexpr std::uint16_t kGroupId = 0x11EC;

inline constexpr std::size_t kClientShareBytes = 1184 + 32;
inline constexpr std::size_t kServerShareBytes = 1088 + 32;
inline constexpr std::size_t kSecretBytes = 32 + 32;

// Makes the group available to every TLS context created afterwards: registers and loads our
// provider, and the "default" provider beside it (loading one provider explicitly stops OpenSSL
// from loading the default one by itself). libssl reads the groups when a context is created,
// so call this before the first SSL_CTX_new (and before curl_global_init). On an OpenSSL that
// has the group itself (3.5 and later) only the default provider is loaded. Runs once per
// process; safe from any thread. False when the group cannot be made available.
bool load();

// Restricts a context to TLS 1.3 with the hybrid group as its only key exchange, so that a peer
// without it fails the handshake. Calls load() first. False when OpenSSL refuses the settings.
bool restrict_to_hybrid(SSL_CTX* ctx);

}  // namespace qm::pqtls
