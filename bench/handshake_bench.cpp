// A whole first contact: initiate against a bundle, respond, and open the first message.
#include <benchmark/benchmark.h>

#include "protocol/handshake.hpp"

namespace {

// Key generation and the bundle stay outside the timed loop, so the figure is the sum of both
// sides' work for one contact.
void BM_Handshake_InitiateRespond(benchmark::State& state) {
  const auto alice = qm::identity::IdentityKeyPair::generate();
  const auto bob = qm::identity::IdentityKeyPair::generate();
  auto prekeys = qm::prekey::PrekeySecrets::generate(1);
  const auto bundle = prekeys.bundle(bob, prekeys.created, std::nullopt);
  const qm::Bytes payload(64, 'x');
  for (auto _ : state) {
    auto started = qm::handshake::initiate(alice, bundle, payload);
    // Needs the message initiate has just made; the same prekeys answer every iteration.
    auto answered = qm::handshake::respond(bob, prekeys, started.value().message);
    benchmark::DoNotOptimize(answered.ok());
  }
}
// Prints mean, median and deviation over the ten repetitions, not each run.
BENCHMARK(BM_Handshake_InitiateRespond)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

}  // namespace
