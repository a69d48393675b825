#include "pqc/keccak.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "protocol/bytes.hpp"
#include "protocol/text.hpp"
#include "tests/pqc/paths.hpp"

namespace {

using qm::Bytes;
using qm::pqc::Keccak;

enum class Fn { Sha3_256, Sha3_512, Shake128, Shake256 };

Keccak sponge(Fn f) {
  switch (f) {
    case Fn::Sha3_256:
      return Keccak::sha3_256();
    case Fn::Sha3_512:
      return Keccak::sha3_512();
    case Fn::Shake128:
      return Keccak::shake128();
    case Fn::Shake256:
      break;
  }
  return Keccak::shake256();
}

std::string one_shot(Fn f, const Bytes& m, std::size_t len) {
  Bytes out(len);
  switch (f) {
    case Fn::Sha3_256:
      qm::pqc::sha3_256(m.data(), m.size(), out.data());
      break;
    case Fn::Sha3_512:
      qm::pqc::sha3_512(m.data(), m.size(), out.data());
      break;
    case Fn::Shake128:
      qm::pqc::shake128(m.data(), m.size(), out.data(), len);
      break;
    case Fn::Shake256:
      qm::pqc::shake256(m.data(), m.size(), out.data(), len);
      break;
  }
  return qm::text::hex(out);
}

struct Known {
  Fn fn;
  std::size_t message_len;  // bytes of 0xA3 (0: the empty message)
  std::size_t out_len;
  const char* expected;  // the last bytes of the output, to check output beyond the first blocks
};

// FIPS 202 examples: the empty message and 200 bytes of 0xA3 (1600 bits).
// clang-format off
const Known kKnown[] = {
    {Fn::Sha3_256, 0, 32, "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
    {Fn::Sha3_512, 0, 64,
     "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
     "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26"},
    {Fn::Shake128, 0, 32, "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26"},
    {Fn::Shake256, 0, 64,
     "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"
     "d75dc4ddd8c0f200cb05019d67b592f6fc821c49479ab48640292eacb3b7c4be"},
    {Fn::Shake128, 0, 512, "43e41b45a653f2a5c4492c1add544512dda2529833462b71a41a45be97290b6f"},
    {Fn::Sha3_256, 200, 32, "79f38adec5c20307a98ef76e8324afbfd46cfd81b22e3973c65fa1bd9de31787"},
    {Fn::Sha3_512, 200, 64,
     "e76dfad22084a8b1467fcf2ffa58361bec7628edf5f3fdc0e4805dc48caeeca8"
     "1b7c13c30adf52a3659584739a2df46be589c51ca1a4a8416df6545a1ce8ba00"},
    {Fn::Shake128, 200, 64,
     "131ab8d2b594946b9c81333f9bb6e0ce75c3b93104fa3469d3917457385da037"
     "cf232ef7164a6d1eb448c8908186ad852d3f85a5cf28da1ab6fe343817197846"},
    {Fn::Shake256, 200, 64,
     "cd8a920ed141aa0407a22d59288652e9d9f1a7ee0c1e7c1ca699424da84a904d"
     "2d700caae7396ece96604440577da4f3aa22aeb8857f961c4cd8e06f0ae6610b"},
    {Fn::Shake256, 200, 512, "6a1a9d7846436e4dca5728b6f760eef0ca92bf0be5615e96959d767197a0beeb"},
};
// clang-format on

// On each code path (the permutation has a form for processors with AVX2).
class Sha3 : public qm::test::OnEachPath {};

TEST_P(Sha3, KnownAnswers) {
  for (const auto& k : kKnown) {
    SCOPED_TRACE(testing::Message() << "fn " << static_cast<int>(k.fn) << ", " << k.message_len
                                    << " bytes, output " << k.out_len);
    std::string out = one_shot(k.fn, Bytes(k.message_len, 0xA3), k.out_len);
    std::string expected = k.expected;
    EXPECT_EQ(out.substr(out.size() - expected.size()), expected);
  }
}

// Absorbing and squeezing in uneven chunks that straddle the rates (72, 136, 168 bytes) gives
// the same bytes as doing it at once.
TEST_P(Sha3, IncrementalEqualsOneShot) {
  const std::size_t chunks[] = {1, 7, 0, 13, 64, 71, 2, 135, 169, 3, 200};
  for (Fn f : {Fn::Sha3_256, Fn::Sha3_512, Fn::Shake128, Fn::Shake256}) {
    const bool xof = f == Fn::Shake128 || f == Fn::Shake256;
    const std::size_t out_len = xof ? 900 : (f == Fn::Sha3_256 ? 32 : 64);
    for (std::size_t len : {0, 71, 136, 1000}) {
      SCOPED_TRACE(testing::Message() << "fn " << static_cast<int>(f) << ", " << len << " bytes");
      Bytes msg(len);
      for (std::size_t i = 0; i < len; ++i) msg[i] = static_cast<std::uint8_t>(i * 31 + 7);

      Keccak k = sponge(f);
      std::size_t at = 0;
      for (std::size_t i = 0; at < len; ++i) {
        std::size_t n = std::min(chunks[i % std::size(chunks)], len - at);
        k.absorb(msg.data() + at, n);
        at += n;
      }
      Bytes out(out_len);
      at = 0;
      for (std::size_t i = 3; at < out_len; ++i) {
        std::size_t n = std::min(chunks[i % std::size(chunks)], out_len - at);
        k.squeeze(out.data() + at, n);
        at += n;
      }
      EXPECT_EQ(qm::text::hex(out), one_shot(f, msg, out_len));
    }
  }
}

// A copied sponge continues independently of the original.
TEST_P(Sha3, CopyForks) {
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  Keccak k = Keccak::shake128();
  k.absorb(abc, 2);
  Keccak fork = k;
  k.absorb(abc + 2, 1);
  Bytes x(16), y(16);
  k.squeeze(x.data(), x.size());
  fork.squeeze(y.data(), y.size());
  EXPECT_EQ(qm::text::hex(x), one_shot(Fn::Shake128, Bytes{'a', 'b', 'c'}, 16));
  EXPECT_EQ(qm::text::hex(y), one_shot(Fn::Shake128, Bytes{'a', 'b'}, 16));
}

QM_ON_EACH_PATH(Sha3);

// Up to four sponges side by side give what single sponges give, over inputs shorter than a
// block, of one block and longer, and over several blocks of output.
class Shake4 : public qm::test::OnEachPath {};

TEST_P(Shake4, MatchesSingleSponges) {
  for (Fn f : {Fn::Shake128, Fn::Shake256}) {
    for (std::size_t len : {0, 33, 34, 66, 135, 136, 137, 168, 169, 400}) {
      for (int streams = 1; streams <= 4; ++streams) {
        SCOPED_TRACE(testing::Message() << "fn " << static_cast<int>(f) << ", " << len << " bytes, "
                                        << streams << " streams");
        Bytes in[4];
        const std::uint8_t* ins[4];
        for (int i = 0; i < streams; ++i) {
          in[i].resize(len);
          for (std::size_t k = 0; k < len; ++k)
            in[i][k] = static_cast<std::uint8_t>(k * 7 + i * 61);
          ins[i] = in[i].data();
        }
        qm::pqc::Shake4 sponges = f == Fn::Shake128 ? qm::pqc::Shake4::shake128(ins, len, streams)
                                                    : qm::pqc::Shake4::shake256(ins, len, streams);
        const std::size_t rate = sponges.rate();
        EXPECT_EQ(rate, f == Fn::Shake128 ? 168u : 136u);
        Bytes out[4];
        std::uint8_t* outs[4];
        for (int i = 0; i < streams; ++i) {
          out[i].resize(5 * rate);
          outs[i] = out[i].data();
        }
        sponges.squeeze_blocks(outs, 2);
        for (int i = 0; i < streams; ++i) outs[i] += 2 * rate;
        sponges.squeeze_blocks(outs, 3);
        for (int i = 0; i < streams; ++i)
          EXPECT_EQ(qm::text::hex(out[i]), one_shot(f, in[i], 5 * rate));
      }
    }
  }
}
QM_ON_EACH_PATH(Shake4);

}  // namespace
