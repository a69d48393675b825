// The hybrid signature and the ML-KEM-768 key agreement as the protocol calls them: seeds
// expanded again on every call, the signed message framed with its context, the encapsulation
// key checked on every encapsulation.
#include <benchmark/benchmark.h>

#include <string>

#include "protocol/identity.hpp"
#include "protocol/pq.hpp"

namespace {

namespace id = qm::identity;

// About the size of a prekey bundle's signed part.
const std::string kMessage(2600, 'b');

void BM_HybridSign(benchmark::State& state) {
  const auto pair = id::SigningKeyPair::generate();
  for (auto _ : state)
    benchmark::DoNotOptimize(pair.sign(id::kPrekeyBundleContext, qm::as_bytes(kMessage)));
}

void BM_HybridVerify(benchmark::State& state) {
  const auto pair = id::SigningKeyPair::generate();
  const auto sig = pair.sign(id::kPrekeyBundleContext, qm::as_bytes(kMessage));
  for (auto _ : state) {
    const auto ok = pair.public_key.verify(id::kPrekeyBundleContext, qm::as_bytes(kMessage), sig);
    if (!ok.ok()) state.SkipWithError("verification failed");
  }
}

void BM_KemEncapsulate(benchmark::State& state) {
  const auto pair = qm::pq::KemKeyPair::generate();
  for (auto _ : state) benchmark::DoNotOptimize(qm::pq::encapsulate(pair.public_key));
}

void BM_KemDecapsulate(benchmark::State& state) {
  const auto pair = qm::pq::KemKeyPair::generate();
  const auto enc = qm::pq::encapsulate(pair.public_key).value();
  for (auto _ : state) benchmark::DoNotOptimize(pair.decapsulate(enc.ciphertext));
}

BENCHMARK(BM_HybridSign)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_HybridVerify)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_KemEncapsulate)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_KemDecapsulate)->Unit(benchmark::kMicrosecond)->Repetitions(5);

}  // namespace
