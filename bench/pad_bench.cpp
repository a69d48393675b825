// Unpadding an envelope as it arrives: a short text's envelope is about 1 KiB of records and
// then zeros up to 16 KiB, all of which the walk back passes over.
#include <benchmark/benchmark.h>

#include "protocol/pad.hpp"

namespace {

void BM_UnpadEnvelope(benchmark::State& state) {
  qm::Bytes data(static_cast<std::size_t>(state.range(0)), 0x5a);
  const qm::Bytes padded = qm::pad::pad(data, 16384);
  for (auto _ : state) benchmark::DoNotOptimize(qm::pad::unpad(padded, "envelope padding"));
  state.counters["padded_bytes"] = double(padded.size());
}
BENCHMARK(BM_UnpadEnvelope)->Arg(1100)->Arg(16000)->Unit(benchmark::kMicrosecond);

}  // namespace
