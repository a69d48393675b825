// ML-KEM-768 (FIPS 203). Keys and ciphertexts are byte arrays of the sizes below.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qm::pqc::mlkem768 {

inline constexpr std::size_t kSeedBytes = 64;  // d || z
inline constexpr std::size_t kEncapsKeyBytes = 1184;
inline constexpr std::size_t kDecapsKeyBytes = 2400;
inline constexpr std::size_t kCiphertextBytes = 1088;
inline constexpr std::size_t kSharedSecretBytes = 32;
inline constexpr std::size_t kMessageBytes = 32;  // the encapsulation randomness m

// ML-KEM.KeyGen_internal(d, z) from the 64-byte seed d || z.
void keygen(const std::uint8_t seed[kSeedBytes], std::uint8_t ek[kEncapsKeyBytes],
            std::uint8_t dk[kDecapsKeyBytes]);

// The encapsulation key check of FIPS 203 section 7.2 (every coefficient below q).
bool check_encaps_key(const std::uint8_t ek[kEncapsKeyBytes]);

// The decapsulation key check of FIPS 203 section 7.3 (the hash of ek inside dk).
bool check_decaps_key(const std::uint8_t dk[kDecapsKeyBytes]);

// ML-KEM.Encaps_internal(ek, m) after the encapsulation key check; false (and nothing written)
// when the key fails it.
bool encaps(const std::uint8_t ek[kEncapsKeyBytes], const std::uint8_t m[kMessageBytes],
            std::uint8_t ct[kCiphertextBytes], std::uint8_t ss[kSharedSecretBytes]);

// ML-KEM.Decaps_internal(dk, c) with implicit rejection, constant time in dk and the outcome.
void decaps(const std::uint8_t dk[kDecapsKeyBytes], const std::uint8_t ct[kCiphertextBytes],
            std::uint8_t ss[kSharedSecretBytes]);

}  // namespace qm::pqc::mlkem768
