// The whole package assembly against "zip -8 -r" (Info-ZIP) on the same
// generated text-heavy tree: log-like files of mixed sizes (1 KiB to 4 MiB,
// a tenth binary), fixed seed, at two sizes (about 150 and 300 MiB) so that
// the packers' peak memory can be compared across sizes. Ours is
// GenerateSupportPackage over a one-item copyFile plan (package_pack), which
// copies each file first as the program does. Each packer runs as its own
// process; the wall time is the benchmark's time, and the counters give the
// peak resident memory (wait4's ru_maxrss) and the archive's size ratio.
// The goal: zip's time over ours at least 1.0. Run from a Release build.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench/log_text.h"

namespace {

namespace fs = std::filesystem;

struct Tree {
  fs::path folder;
  fs::path root;
  std::uint64_t bytes = 0;

  explicit Tree(std::uint64_t target) {
    const char* base = std::getenv("TMPDIR");
    folder = fs::path(base != nullptr && *base == '/' ? base : "/tmp") /
             ("vrl_package_bench_" + std::to_string(::getpid()) + "_" + std::to_string(target));
    root = folder / "tree";
    std::mt19937 rng(7);
    for (int i = 0; bytes < target; ++i) {
      const fs::path dir =
          root / ("dir" + std::to_string(i % 30)) / ("sub" + std::to_string(i % 5));
      fs::create_directories(dir);
      // Mostly small files, some large: sizes spread over four decades.
      const std::size_t size = std::size_t{1024} << (rng() % 13);
      std::string content;
      if (i % 10 == 9) {
        content.resize(size);
        for (auto& c : content) c = static_cast<char>(rng());
      } else {
        content = vrl::bench::LogText(size, static_cast<unsigned>(i));
      }
      std::ofstream(dir / ("file" + std::to_string(i) + (i % 10 == 9 ? ".bin" : ".log")),
                    std::ios::binary)
          << content;
      bytes += size;
    }
  }
  ~Tree() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

Tree& tree(int which) {
  static Tree small(150ull << 20);
  static Tree large(300ull << 20);
  return which == 0 ? small : large;
}

enum class Packer { Ours, InfoZip };

// The wall time of one packing, and the child's peak memory in KiB.
double Pack(Packer packer, const fs::path& input, const fs::path& archive, long& peak_kib) {
  fs::remove(archive);
  return vrl::bench::TimeChild(
      [&] {
        if (packer == Packer::Ours) {
          ::execl(PACKAGE_PACK_PATH, "package_pack", archive.c_str(), input.c_str(), nullptr);
        } else {
          if (::chdir(input.c_str()) != 0) ::_exit(126);
          ::execlp("zip", "zip", "-q", "-8", "-r", archive.c_str(), ".", nullptr);
        }
      },
      peak_kib);
}

void Run(benchmark::State& state, Packer packer, int which) {
  Tree& in = tree(which);
  const fs::path archive = in.folder / "package.zip";
  long peak = 0;
  for (auto _ : state) {
    const double seconds = Pack(packer, in.root, archive, peak);
    if (seconds < 0) {
      state.SkipWithError("the packer failed (is zip installed?)");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(in.bytes * state.iterations()));
  state.counters["tree_MiB"] = static_cast<double>(in.bytes) / (1 << 20);
  state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
  state.counters["ratio_%"] =
      100.0 * static_cast<double>(fs::file_size(archive)) / static_cast<double>(in.bytes);
}

#define VRL_PACKAGE_BENCH(name, packer, which) \
  BENCHMARK_CAPTURE(Run, name, packer, which)  \
      ->UseManualTime()                        \
      ->Iterations(2)                          \
      ->Unit(benchmark::kMillisecond)

VRL_PACKAGE_BENCH(tree150M_ours, Packer::Ours, 0);
VRL_PACKAGE_BENCH(tree150M_zip, Packer::InfoZip, 0);
VRL_PACKAGE_BENCH(tree300M_ours, Packer::Ours, 1);
VRL_PACKAGE_BENCH(tree300M_zip, Packer::InfoZip, 1);

}  // namespace
