#include <benchmark/benchmark.h>

#include <utility>

#include "protocol/ratchet.hpp"
#include "protocol/rng.hpp"
#include "protocol/x25519.hpp"

namespace {

using qm::ratchet::Session;

struct Sessions {
  Session alice;
  Session bob;
  Sessions() {
    const auto session_key = qm::rng::random_array<32>();
    const auto prekey_secret = qm::rng::random_array<32>();
    const auto prekey_kem = qm::pq::KemKeyPair::generate();
    const qm::Bytes ad(96, 0x24);
    alice = Session::init_initiator(session_key, qm::x25519::x25519_base(prekey_secret),
                                    prekey_kem.public_key, ad)
                .value();
    bob = Session::init_responder(session_key, prekey_secret, prekey_kem, ad);
  }
};

const qm::Bytes kText(200, 0x61);

// Messages along one chain: one chain step, header and body sealing and opening, one copy.
void BM_Ratchet_SameChain(benchmark::State& state) {
  Sessions s;
  for (auto _ : state) {
    auto r = s.bob.decrypt(s.alice.encrypt(kText).value());
    benchmark::DoNotOptimize(r.ok());
  }
}
BENCHMARK(BM_Ratchet_SameChain);

// Strict turn-taking: every message takes a ratchet step (two root steps, ML-KEM-768 key
// generation, encapsulation and decapsulation).
void BM_Ratchet_PingPong(benchmark::State& state) {
  Sessions s;
  Session* from = &s.alice;
  Session* to = &s.bob;
  for (auto _ : state) {
    auto r = to->decrypt(from->encrypt(kText).value());
    benchmark::DoNotOptimize(r.ok());
    std::swap(from, to);
  }
}
BENCHMARK(BM_Ratchet_PingPong);

// A message that fails on a session holding the full store of 2000 skipped keys: the cost of the
// working copy and the header trials that every receiving attempt pays.
void BM_Ratchet_RefusedWithFullStore(benchmark::State& state) {
  Sessions s;
  for (int gap = 0; gap < 2; ++gap) {
    for (std::uint32_t i = 0; i < qm::ratchet::kMaxGap; ++i) (void)s.alice.encrypt(kText);
    (void)s.bob.decrypt(s.alice.encrypt(kText).value());
  }
  Sessions other;
  const auto foreign = other.alice.encrypt(kText).value();
  for (auto _ : state) {
    auto r = s.bob.decrypt(foreign);
    benchmark::DoNotOptimize(r.ok());
  }
  state.counters["stored"] = static_cast<double>(s.bob.skipped.size());
}
BENCHMARK(BM_Ratchet_RefusedWithFullStore);

}  // namespace
