// Throughput of each SHA-256 block routine this processor has, of the
// engine digest, and of OpenSSL's SHA-256 on the same buffers, in MB/s
// (10^6 bytes per second). Run from a Release build.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/digest/hash.h"
#include "core/internal/cpu_features.h"
#include "core/internal/hash_engine.h"
#include "core/internal/sha256_blocks.h"

namespace {

namespace detail = vrl::root::detail;

// One MiB of pseudo-random bytes from a fixed seed, built once on first use and shared by every
// benchmark here, so each one hashes identical input across runs.
const std::vector<std::uint8_t>& buffer() {
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> d(1 << 20);
    std::mt19937 random(1);
    for (auto& b : d) b = static_cast<std::uint8_t>(random());
    return d;
  }();
  return data;
}

// Total bytes are iterations times bytes per pass; the "MB" counter, as a rate, is divided by
// elapsed seconds, so 1000 passes of 16384 bytes in one second show 16.384.
void report(benchmark::State& state, std::size_t bytes) {
  const double total = static_cast<double>(state.iterations()) * static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(total));
  state.counters["MB"] = benchmark::Counter(total / 1e6, benchmark::Counter::kIsRate);
}

void routine(benchmark::State& state, detail::sha256_block_routine fn, std::uint32_t needs) {
  const detail::cpu_features features = detail::detect_cpu_features();
  // A routine runs only if every feature bit in `needs` is set in word1; x86 passes 0, so it
  // always runs.
  if ((features.word1 & needs) != needs) {
    state.SkipWithError("not on this processor");
    return;
  }
  const std::size_t bytes = static_cast<std::size_t>(state.range(0));
  const std::uint8_t* data = buffer().data();
  std::uint32_t h[8];
  // The state is seeded once and carried across passes, chaining blocks like one long message;
  // only the work done matters here.
  std::memcpy(h, detail::sha256_initial_state, sizeof h);
  for (auto _ : state) {
    // Only whole 64-byte blocks are hashed; both sizes used, 1 MiB and 16 KiB, are multiples of
    // 64, so nothing is dropped.
    fn(h, data, bytes / 64);
    // Keeps the compiler from discarding the block calls whose result is never read.
    benchmark::DoNotOptimize(h);
  }
  report(state, bytes);
}

namespace ft = detail::feature;
BENCHMARK_CAPTURE(routine, x86, &detail::sha256_blocks_x86, 0)->Arg(1 << 20)->Arg(16 << 10);
BENCHMARK_CAPTURE(routine, ssse3, &detail::sha256_blocks_ssse3, ft::ssse3)
    ->Arg(1 << 20)
    ->Arg(16 << 10);
BENCHMARK_CAPTURE(routine, avx, &detail::sha256_blocks_avx, ft::ssse3 | ft::avx)
    ->Arg(1 << 20)
    ->Arg(16 << 10);
BENCHMARK_CAPTURE(routine, avx_bmi, &detail::sha256_blocks_avx_bmi,
                  ft::ssse3 | ft::avx | ft::bmi1 | ft::bmi2)
    ->Arg(1 << 20)
    ->Arg(16 << 10);
BENCHMARK_CAPTURE(routine, shaext, &detail::sha256_blocks_shaext, ft::ssse3 | ft::sse41 | ft::sha)
    ->Arg(1 << 20)
    ->Arg(16 << 10);

// The whole digest (init, update, final) on the engine this processor gets.
void engine_digest(benchmark::State& state) {
  detail::hash_engine_init(true);
  const std::size_t bytes = static_cast<std::size_t>(state.range(0));
  vrl::root::sha256 hash;
  std::uint8_t out[32];
  for (auto _ : state) {
    // Each pass is a complete digest, padding and finalisation included, so it compares fairly
    // with the OpenSSL case.
    hash.init();
    hash.update(buffer().data(), bytes);
    hash.final(out);
    benchmark::DoNotOptimize(out);
  }
  report(state, bytes);
}
BENCHMARK(engine_digest)->Arg(1 << 20)->Arg(16 << 10);

void openssl_sha256(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0));
  // The context is made once and reset by DigestInit_ex on each pass, so its allocation stays out
  // of the timed loop.
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const EVP_MD* md = EVP_sha256();
  std::uint8_t out[32];
  unsigned int length = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(context, md, nullptr);
    EVP_DigestUpdate(context, buffer().data(), bytes);
    EVP_DigestFinal_ex(context, out, &length);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(context);
  report(state, bytes);
}
BENCHMARK(openssl_sha256)->Arg(1 << 20)->Arg(16 << 10);

}  // namespace
