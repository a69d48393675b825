// The proof of work of uploads at difficulty 16: the search in account/inbox beside the plain
// loop that hashes the whole input with libsodium for every counter, and beside the same
// midstate search through OpenSSL's EVP interface (a context copy per counter). Every run
// solves the same 64 inputs, so the times compare like with like.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "account/inbox.hpp"
#include "protocol/kdf.hpp"

namespace {

namespace inbox = qm::inbox;

constexpr std::uint32_t kDifficulty = 16;
constexpr int kInputs = 64;
constexpr std::string_view kLabel = "Quenmarrow-v2:pow";

using Target = std::array<std::uint8_t, 32>;
using Input = std::array<std::uint8_t, 17 + 32 + 32 + 8>;

Target target_of(int i) {
  Target t{};
  t[0] = static_cast<std::uint8_t>(i);
  t[31] = 0x5a;
  return t;
}

std::string body_of(int i) {
  return "an envelope of some size, number " + std::to_string(i);
}

Input input_of(const Target& target, const std::string& body) {
  Input in{};
  const qm::kdf::Digest b = qm::kdf::sha256(qm::as_bytes(body));
  auto at = std::copy(kLabel.begin(), kLabel.end(), in.begin());
  at = std::copy(target.begin(), target.end(), at);
  std::copy(b.begin(), b.end(), at);
  return in;
}

bool leading_zeros(const std::uint8_t* h, std::uint32_t bits) {
  for (std::uint32_t i = 0; i < bits / 8; ++i)
    if (h[i] != 0) return false;
  return bits % 8 == 0 || (h[bits / 8] >> (8 - bits % 8)) == 0;
}

void put_counter(Input& in, std::uint64_t n) {
  for (int i = 0; i < 8; ++i) in[in.size() - 1 - i] = static_cast<std::uint8_t>(n >> (8 * i));
}

std::uint64_t naive(const Target& target, const std::string& body) {
  Input in = input_of(target, body);
  std::uint8_t h[32];
  for (std::uint64_t n = 0;; ++n) {
    put_counter(in, n);
    crypto_hash_sha256(h, in.data(), in.size());
    if (leading_zeros(h, kDifficulty)) return n;
  }
}

std::uint64_t evp_midstate(const Target& target, const std::string& body) {
  Input in = input_of(target, body);
  EVP_MD_CTX* base = EVP_MD_CTX_new();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(base, EVP_sha256(), nullptr);
  EVP_DigestUpdate(base, in.data(), 64);
  std::uint8_t h[32];
  for (std::uint64_t n = 0;; ++n) {
    put_counter(in, n);
    EVP_MD_CTX_copy_ex(ctx, base);
    EVP_DigestUpdate(ctx, in.data() + 64, in.size() - 64);
    EVP_DigestFinal_ex(ctx, h, nullptr);
    if (leading_zeros(h, kDifficulty)) {
      EVP_MD_CTX_free(ctx);
      EVP_MD_CTX_free(base);
      return n;
    }
  }
}

template <typename Solve>
void run(benchmark::State& state, Solve solve) {
  for (auto _ : state) {
    for (int i = 0; i < kInputs; ++i) benchmark::DoNotOptimize(solve(target_of(i), body_of(i)));
  }
  state.counters["proofs"] = benchmark::Counter(static_cast<double>(state.iterations()) * kInputs,
                                                benchmark::Counter::kIsRate);
}

void BM_PowNaiveLibsodium(benchmark::State& state) {
  run(state, naive);
}
void BM_PowEvpMidstate(benchmark::State& state) {
  run(state, evp_midstate);
}
void BM_PowCore(benchmark::State& state) {
  run(state, [](const Target& t, const std::string& b) {
    return inbox::proof_of_work(t, qm::as_bytes(b), kDifficulty);
  });
}

BENCHMARK(BM_PowNaiveLibsodium)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_PowEvpMidstate)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_PowCore)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

}  // namespace
