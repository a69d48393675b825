// ML-DSA-65 (FIPS 204), pure mode (no pre-hash). Nothing is allocated; signing needs about
// 160 KiB of stack (it keeps the matrix A for its attempts), key generation and verification
// about 45 KiB.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qm::pqc::mldsa65 {

inline constexpr std::size_t kSeedBytes = 32;
inline constexpr std::size_t kPublicKeyBytes = 1952;
inline constexpr std::size_t kSecretKeyBytes = 4032;
inline constexpr std::size_t kSignatureBytes = 3309;
inline constexpr std::size_t kRandomBytes = 32;
inline constexpr std::size_t kMaxContextBytes = 255;
inline constexpr std::size_t kMuBytes = 64;

// ML-DSA.KeyGen_internal(xi) from the 32-byte seed.
void keygen(const std::uint8_t seed[kSeedBytes], std::uint8_t pk[kPublicKeyBytes],
            std::uint8_t sk[kSecretKeyBytes]);

// ML-DSA.Sign_internal(sk, M', rnd) on the already formatted message M'. False (and nothing
// written) when the secret key holds a coefficient of s1 or s2 outside [-eta, eta], which no key
// made by keygen() does.
bool sign_internal(const std::uint8_t sk[kSecretKeyBytes], const std::uint8_t* mprime,
                   std::size_t mprime_len, const std::uint8_t rnd[kRandomBytes],
                   std::uint8_t sig[kSignatureBytes]);

// ML-DSA.Sign: M' = 0 || |ctx| || ctx || M, then Sign_internal with the caller's randomness
// (all zero for the deterministic variant). False when the context is longer than 255 bytes or
// the secret key is malformed as above.
bool sign(const std::uint8_t sk[kSecretKeyBytes], const std::uint8_t* msg, std::size_t msg_len,
          const std::uint8_t* ctx, std::size_t ctx_len, const std::uint8_t rnd[kRandomBytes],
          std::uint8_t sig[kSignatureBytes]);

// ML-DSA.Verify. Lengths are given so that keys and signatures of a wrong length are refused.
bool verify(const std::uint8_t* pk, std::size_t pk_len, const std::uint8_t* msg,
            std::size_t msg_len, const std::uint8_t* ctx, std::size_t ctx_len,
            const std::uint8_t* sig, std::size_t sig_len);

// ML-DSA.Verify_internal(pk, M', sigma) on the already formatted message.
bool verify_internal(const std::uint8_t* pk, std::size_t pk_len, const std::uint8_t* mprime,
                     std::size_t mprime_len, const std::uint8_t* sig, std::size_t sig_len);

// Sign_internal and Verify_internal on the message representative mu = H(H(pk, 64) || M', 64)
// computed by the caller ("external mu"); the others are built on these.
bool sign_mu(const std::uint8_t sk[kSecretKeyBytes], const std::uint8_t mu[kMuBytes],
             const std::uint8_t rnd[kRandomBytes], std::uint8_t sig[kSignatureBytes]);
bool verify_mu(const std::uint8_t* pk, std::size_t pk_len, const std::uint8_t mu[kMuBytes],
               const std::uint8_t* sig, std::size_t sig_len);

}  // namespace qm::pqc::mldsa65
