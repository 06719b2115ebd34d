// The support package's zip writer against "zip -8 -r" (Info-ZIP) and
// Python's zipfile at level 8, on the same inputs in one run: a generated
// text-heavy tree of log-like files (a tenth binary), and single files of
// 16 MiB and 1 GiB. Each packer runs as its own process; the wall time is
// the benchmark's time, and the counters give the input rate and the
// packer's peak resident memory (wait4's ru_maxrss) and archive size.
// Run from a Release build; the 1 GiB cases take a minute or more each.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/log_text.h"

namespace {

namespace fs = std::filesystem;
using vrl::bench::LogText;

struct Inputs {
  fs::path folder;
  fs::path tree;
  fs::path file16;
  fs::path file1g;
  std::uint64_t treeBytes = 0;

  Inputs() {
    const char* base = std::getenv("TMPDIR");
    folder = fs::path(base != nullptr && *base == '/' ? base : "/tmp") /
             ("vrl_zip_bench_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    tree = folder / "tree";
    std::mt19937 rng(3);
    for (int i = 0; i < 600; ++i) {
      const fs::path dir =
          tree / ("dir" + std::to_string(i % 40)) / ("sub" + std::to_string(i % 7));
      fs::create_directories(dir);
      const std::size_t size = 512 + rng() % (256 * 1024);
      std::string content;
      if (i % 10 == 9) {
        content.resize(size);
        for (auto& c : content) c = static_cast<char>(rng());
      } else {
        content = LogText(size, static_cast<unsigned>(i));
      }
      std::ofstream(dir / ("file" + std::to_string(i) + (i % 10 == 9 ? ".bin" : ".log")),
                    std::ios::binary)
          << content;
      treeBytes += size;
    }
    const std::string block = LogText(16 << 20, 99);
    file16 = folder / "single16.log";
    std::ofstream(file16, std::ios::binary) << block;
    file1g = folder / "single1g.log";
    std::ofstream big(file1g, std::ios::binary);
    for (int i = 0; i < 64; ++i) big << block;
  }
  ~Inputs() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

Inputs& inputs() {
  static Inputs in;
  return in;
}

const char* kPython =
    "import os, sys, zipfile\n"
    "out, root = sys.argv[1], sys.argv[2]\n"
    "with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED, compresslevel=8) as z:\n"
    "    if os.path.isdir(root):\n"
    "        for d, _, names in os.walk(root):\n"
    "            for n in names:\n"
    "                p = os.path.join(d, n)\n"
    "                z.write(p, os.path.relpath(p, root))\n"
    "    else:\n"
    "        z.write(root, os.path.basename(root))\n";

enum class Packer { Ours, InfoZip, Python };

// Runs the packer on `input` into a fresh archive; the wall time, and the
// child's peak memory in KiB.
double Pack(Packer packer, const fs::path& input, const fs::path& archive, long& peak_kib) {
  fs::remove(archive);
  return vrl::bench::TimeChild(
      [&] {
        if (packer == Packer::Ours) {
          ::execl(ZIP_PACK_PATH, "zip_pack", archive.c_str(), input.c_str(), nullptr);
        } else if (packer == Packer::InfoZip) {
          if (fs::is_directory(input)) {
            if (::chdir(input.c_str()) != 0) ::_exit(126);
            ::execlp("zip", "zip", "-q", "-8", "-r", archive.c_str(), ".", nullptr);
          } else {
            ::execlp("zip", "zip", "-q", "-8", "-j", archive.c_str(), input.c_str(), nullptr);
          }
        } else {
          ::execlp("python3", "python3", "-c", kPython, archive.c_str(), input.c_str(), nullptr);
        }
      },
      peak_kib);
}

void Run(benchmark::State& state, Packer packer, int which) {
  Inputs& in = inputs();
  const fs::path input = which == 0 ? in.tree : which == 1 ? in.file16 : in.file1g;
  const std::uint64_t bytes =
      which == 0 ? in.treeBytes : static_cast<std::uint64_t>(fs::file_size(input));
  const fs::path archive = in.folder / "out.zip";
  long peak = 0;
  for (auto _ : state) {
    const double seconds = Pack(packer, input, archive, peak);
    if (seconds < 0) {
      state.SkipWithError("the packer failed (is it installed?)");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
  state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
  state.counters["ratio_%"] =
      100.0 * static_cast<double>(fs::file_size(archive)) / static_cast<double>(bytes);
}

#define VRL_ZIP_BENCH(name, packer, which, iterations) \
  BENCHMARK_CAPTURE(Run, name, packer, which)          \
      ->UseManualTime()                                \
      ->Iterations(iterations)                         \
      ->Unit(benchmark::kMillisecond)

VRL_ZIP_BENCH(tree_ours, Packer::Ours, 0, 3);
VRL_ZIP_BENCH(tree_zip, Packer::InfoZip, 0, 3);
VRL_ZIP_BENCH(tree_python, Packer::Python, 0, 3);
VRL_ZIP_BENCH(file16M_ours, Packer::Ours, 1, 3);
VRL_ZIP_BENCH(file16M_zip, Packer::InfoZip, 1, 3);
VRL_ZIP_BENCH(file16M_python, Packer::Python, 1, 3);
VRL_ZIP_BENCH(file1G_ours, Packer::Ours, 2, 1);
VRL_ZIP_BENCH(file1G_zip, Packer::InfoZip, 2, 1);
VRL_ZIP_BENCH(file1G_python, Packer::Python, 2, 1);

}  // namespace
