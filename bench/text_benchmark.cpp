/*
 * Times conversion between UTF-8 and wide text on mixed ASCII and non-ASCII input, and a
 * case-insensitive search whose only match sits after 4096 filler characters.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "core/text/text.h"

namespace {

void BM_Utf8ToWide(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 1024; ++i) text += (i % 7 == 0) ? "\xC3\xA9t\xC3\xA9 " : "ascii ";
  for (auto _ : state) benchmark::DoNotOptimize(vrl::to_wide_utf8(text));
  // Throughput counts the UTF-8 input bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Utf8ToWide);

void BM_WideToUtf8(benchmark::State& state) {
  std::wstring text;
  for (int i = 0; i < 1024; ++i) text += (i % 7 == 0) ? L"\u00e9t\u00e9 " : L"ascii ";
  for (auto _ : state) benchmark::DoNotOptimize(vrl::to_utf8(text));
  // Wide input is counted in bytes, so the figure depends on the platform's wchar_t size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size() * sizeof(wchar_t)));
}
BENCHMARK(BM_WideToUtf8);

void BM_NoCaseFind(benchmark::State& state) {
  std::wstring hay(4096, L'x');
  hay += L"\\Device\\Mup\\";
  // The needle's case differs from the haystack's, so a match needs case folding.
  for (auto _ : state) benchmark::DoNotOptimize(vrl::nocase::find(hay, L"\\device\\mup\\"));
}
BENCHMARK(BM_NoCaseFind);

}  // namespace
