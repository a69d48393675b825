// The strict Ed25519 verification that certificates, bundles and codes rely on, pinned by vectors
// that a lenient verifier accepts: another libsodium build, or another library, cannot loosen it
// without failing here.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>

#include "protocol/identity.hpp"
#include "tests/support/vectors.hpp"

namespace {

using qm::Bytes;
using qm::test::hex;
using Point = std::array<std::uint8_t, 32>;

// Made with the arithmetic of RFC 8032 section 6 from its test 1 key (secret scalar a, public A),
// the order-8 point T8 (c7176a70...) and its multiples, and the group order L. Each signature
// satisfies the cofactored equation [8][S]B = [8]R + [8][k]A with k = SHA-512(R || A || M), so a
// verifier that multiplies by the cofactor, skips the range check of S or lets small-order points
// through accepts it. `exact` tells whether [S]B = R + [k]A holds without the cofactor.
struct Vector {
  const char* name;
  const char* pk;
  const char* msg;
  const char* sig;
  bool exact;
  bool accepted;
};
// clang-format off
const Vector kVectors[] = {
    {"RFC 8032 test 1, the control",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b",
     true, true},
    // S replaced by S + L: the same point, an encoding above the group order.
    {"S + L",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901554c8c7872aa064e049dbb3013fbf29380d25bf5f0595bbe24655141438e7a101b",
     true, false},
    // r = 0: R is the identity and S = k a.
    {"R of small order (the identity)",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "52206f6620736d616c6c206f72646572",
     "01000000000000000000000000000000000000000000000000000000000000006cab6be9a4ad0f3c674de2b01e53bcf41e6f4b267315434146bc8e44ea241502",
     true, false},
    // R = [r]B + T8 and S = r + k a: [S]B - [k]A is [r]B, which differs from R by T8.
    {"R of mixed order",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "52206f66206d69786564206f72646572",
     "c56e285a036f6372d1a79d532868627c08cf3e0f47b409a0637ce8f041ba114aced99a3606cb94917fab44c5e9473f28db9565faefd1d1f9b731f5ebb79b920c",
     false, false},
    // A' = A + T8, R = [r]B, S = r + k a with k computed over A': [S]B - [k]A' = R - [k]T8, which is
    // R only when k is a multiple of 8.
    {"key of mixed order, k not a multiple of 8",
     "9158312a9a8d6e3b34c891d6d61444f8b8211c5117ebad15bdb0bd68b07e0245", "6d697865642d6f72646572206b65792030",
     "da52c22693a812ed975cf4d5f96d73ecf472c2c247929ccdc511f1a650432e77f829e926aec4c4916659d9a44d8f4bcbbcfb96cefd92ee82fd0245b5214cdd05",
     false, false},
    // The same key with a message whose k is a multiple of 8: the equation holds exactly and no
    // rule of the strict form refuses a key of mixed order, so it verifies.
    {"key of mixed order, k a multiple of 8",
     "9158312a9a8d6e3b34c891d6d61444f8b8211c5117ebad15bdb0bd68b07e0245", "6d697865642d6f72646572206b65792031",
     "e1d6b1ede7fb0dbb4b17b3c125ebcf3d2ee422e74a1e44b6a61792168a982cc69f994d2707a433451b23e0abbd41cb411c3ac301c652e79c56322d0a676c2805",
     true, true},
    // A small-order key A = T, R = [r]B, S = r, with a message whose k makes [k]T the identity:
    // anyone signs anything under such a key.
    {"key of order 1 (the identity)",
     "0100000000000000000000000000000000000000000000000000000000000000", "6b6579206f66206f7264657220312c2030",
     "ea04c7e15f30a242617a74096b042bb9c4cb7098a7dc976dff6798df0d1f2dc4de782705338569b4982e6aad0c4646409ba769476010fab7c3466ca9f8db4d08",
     true, false},
    {"key of order 2",
     "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "6b6579206f66206f7264657220322c2030",
     "f874241572b0f0ddb40abbfce5adc78ec18457a495f55f0dd9c1cfbbb5264f06b274c7aaa70927628990b4d47a14ae64b8180a3654f36657291855d733904907",
     true, false},
    {"key of order 4",
     "0000000000000000000000000000000000000000000000000000000000000080", "6b6579206f66206f7264657220342c2030",
     "362a9cd497df33f100ce632262024e3ff6c2ac75d7a45dcb4a416098a6baa6ed6c912e28e35ecf0b5a96d03093620887cced233b75ee88fb07164db584c1c60f",
     true, false},
    {"key of order 8",
     "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", "6b6579206f66206f7264657220382c2031",
     "fa9c8d9e3132821e8002be9d019451a53a569c42ccfe978453174dd121e9d8c937215acb690b391c78c99c5cd41ec3927596a0fd740546886403fb1b87981602",
     true, false},
};
// clang-format on

Point point(const Bytes& b) {
  Point p{};
  EXPECT_EQ(b.size(), p.size());
  std::copy_n(b.begin(), std::min(b.size(), p.size()), p.begin());
  return p;
}

Point add(const Point& p, const Point& q) {
  Point r{};
  EXPECT_EQ(crypto_core_ed25519_add(r.data(), p.data(), q.data()), 0) << "not a curve point";
  return r;
}

// [s]p for any 256-bit s, by double-and-add over libsodium's point addition, which takes points of
// any order (its scalar multiplication refuses small and mixed orders).
Point times(const std::uint8_t* s, const Point& p) {
  Point acc = {1};  // the identity
  for (int bit = 255; bit >= 0; --bit) {
    acc = add(acc, acc);
    if ((s[bit / 8] >> (bit % 8)) & 1) acc = add(acc, p);
  }
  return acc;
}

Point times8(const Point& p) {
  return add(add(add(p, p), add(p, p)), add(add(p, p), add(p, p)));
}

TEST(Ed25519Strict, RefusesWhatOnlyALenientVerifierAccepts) {
  const Point base = point(hex("5866666666666666666666666666666666666666666666666666666666666666"));
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    const Bytes pk = hex(v.pk), msg = hex(v.msg), sig = hex(v.sig);
    ASSERT_EQ(sig.size(), 64u);
    const Point a = point(pk), r = point(Bytes(sig.begin(), sig.begin() + 32));

    // The group facts the vector was made from: k = SHA-512(R || A || M) mod L.
    std::array<std::uint8_t, 64> h{};
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    crypto_hash_sha512_update(&st, sig.data(), 32);
    crypto_hash_sha512_update(&st, pk.data(), pk.size());
    crypto_hash_sha512_update(&st, msg.data(), msg.size());
    crypto_hash_sha512_final(&st, h.data());
    std::array<std::uint8_t, 32> k{};
    crypto_core_ed25519_scalar_reduce(k.data(), h.data());
    const Point sb = times(sig.data() + 32, base);
    const Point rka = add(r, times(k.data(), a));
    EXPECT_EQ(times8(sb), times8(rka)) << "the cofactored equation";
    EXPECT_EQ(sb == rka, v.exact) << "the equation without the cofactor";

    EXPECT_EQ(qm::identity::ed25519_verify(pk, msg, sig), v.accepted);
  }
}

}  // namespace
