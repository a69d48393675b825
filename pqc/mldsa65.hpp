// ML-DSA-65 (FIPS 204), pure mode (no pre-hash).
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

// ML-DSA.KeyGen_internal(xi) from the 32-byte seed.
void keygen(const std::uint8_t seed[kSeedBytes], std::uint8_t pk[kPublicKeyBytes],
            std::uint8_t sk[kSecretKeyBytes]);

// ML-DSA.Sign_internal(sk, M', rnd) on the already formatted message M'.
void sign_internal(const std::uint8_t sk[kSecretKeyBytes], const std::uint8_t* mprime,
                   std::size_t mprime_len, const std::uint8_t rnd[kRandomBytes],
                   std::uint8_t sig[kSignatureBytes]);

// ML-DSA.Sign: M' = 0 || |ctx| || ctx || M, then Sign_internal with the caller's randomness
// (all zero for the deterministic variant). False when the context is longer than 255 bytes.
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

}  // namespace qm::pqc::mldsa65
