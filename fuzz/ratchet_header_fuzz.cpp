// Decoding of ratchet messages and headers from raw bytes, and the receiver's header opening:
// whatever decodes must encode and decode again to the same bytes, and a header that opens must be
// exactly what decodes.
#include <array>

#include "fuzz/round_trip.hpp"
#include "protocol/encoding.hpp"
#include "protocol/kdf.hpp"
#include "protocol/ratchet.hpp"

using qm::ByteView;
using qm::ratchet::Header;
using qm::ratchet::RatchetMessage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  fuzz_round_trip<RatchetMessage>(in);
  fuzz_round_trip<Header>(in);

  // The input as the plaintext of a sealed header (fixed key and nonce, so runs repeat).
  const qm::ratchet::Key key;
  const std::array<std::uint8_t, qm::kdf::kNonceSize> nonce{};
  const std::array<std::uint8_t, 3> ad{1, 2, 3};
  qm::Bytes sealed(nonce.begin(), nonce.end());
  const qm::Bytes body = qm::kdf::aead_seal(key, nonce, in, ad);
  sealed.insert(sealed.end(), body.begin(), body.end());
  const auto opened = qm::ratchet::Session::open_header(ad, key, sealed);
  if (opened.has_value() != qm::error::decode_exact<Header>(in).ok()) __builtin_trap();

  // The input as a sealed header itself, short and odd lengths included.
  (void)qm::ratchet::Session::open_header(ad, key, in);
  return 0;
}
