// The whole package assembly against "zip -q -8 -r" (Info-ZIP) on real
// trees of many small files, on 2 and on 4 processors. Ours is
// GenerateSupportPackage over a one-item copyFile plan (package_pack); an
// older package_pack given with --before runs beside it, so before and after
// figures come from one run on the same trees. Each tree is copied first
// into a private folder, so that every packer reads the same readable files
// from the page cache; the copy's symbolic links are deleted, which zip
// would follow and copyFile does not. Each packer runs as its own process,
// bound to the first N processors this process may use (run it under
// `taskset -c 2-7` to keep processors 0 and 1 free). Printed per tree and
// processor count: the wall time (best of --runs), the archive's size as a
// share of the tree's, the peak resident memory (wait4's ru_maxrss), and
// zip's time over ours. The goal: that ratio at least 1 on 2 processors and
// at least 2 on 4, and under 64 MiB of peak memory on /usr/share. Run from a
// Release build; not run by CI.
//   package_trees_benchmark [--before OLD_PACKAGE_PACK] [--runs N]
//                           [--cores 2,4] [--no-copy] [TREE...]
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/log_text.h"

namespace {

namespace fs = std::filesystem;

struct PackerFigures {
  double seconds = -1;
  long peakKib = 0;
  std::uint64_t archiveBytes = 0;
};

struct TreeInfo {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// Counts the regular files and their bytes, reading each once so that no
// packer pays for the first read.
TreeInfo MeasureAndWarm(const fs::path& root) {
  TreeInfo info;
  std::vector<char> buffer(1 << 20);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec),
       end;
       it != end; it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    ++info.files;
    info.bytes += it->file_size(ec);
    std::ifstream in(it->path(), std::ios::binary);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
    }
  }
  return info;
}

// Runs a command in a child and waits: true when it exited with 0.
bool Run(const std::vector<std::string>& argv) {
  const pid_t child = ::fork();
  if (child == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The first `count` processors of this process's set.
bool FirstProcessors(std::size_t count, cpu_set_t& set) {
  cpu_set_t all;
  CPU_ZERO(&all);
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof all, &all) != 0) return false;
  std::size_t taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (!CPU_ISSET(cpu, &all)) continue;
    CPU_SET(cpu, &set);
    ++taken;
  }
  return taken == count;
}

// One packing of `tree` into `archive` by `packer` ("zip" or the path of a
// package_pack) on the processors of `set`.
PackerFigures Pack(const std::string& packer, const fs::path& tree, const fs::path& archive,
                   const cpu_set_t& set) {
  std::error_code ec;
  fs::remove(archive, ec);
  PackerFigures figures;
  figures.seconds = vrl::bench::TimeChild(
      [&] {
        if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(125);
        if (packer == "zip") {
          if (::chdir(tree.c_str()) != 0) ::_exit(126);
          ::execlp("zip", "zip", "-q", "-8", "-r", archive.c_str(), ".", nullptr);
        } else {
          // Its log goes to the null device, not into the timing.
          std::freopen("/dev/null", "w", stderr);
          ::execl(packer.c_str(), "package_pack", archive.c_str(), tree.c_str(), nullptr);
        }
      },
      figures.peakKib);
  figures.archiveBytes = fs::file_size(archive, ec);
  if (ec) figures.archiveBytes = 0;
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  std::string before;
  int runs = 1;
  bool copy = true;
  std::vector<std::size_t> coreCounts{2, 4};
  std::vector<fs::path> trees;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--before" && i + 1 < argc) {
      before = argv[++i];
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--cores" && i + 1 < argc) {
      coreCounts.clear();
      for (const char* p = argv[++i]; *p != '\0';) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(p, &end, 10);
        if (end == p) break;
        if (n > 0) coreCounts.push_back(n);
        p = *end == ',' ? end + 1 : end;
      }
    } else if (arg == "--no-copy") {
      copy = false;
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr,
                   "usage: package_trees_benchmark [--before OLD_PACKAGE_PACK] [--runs N] "
                   "[--cores 2,4] [--no-copy] [TREE...]\n");
      return 2;
    } else {
      trees.emplace_back(arg);
    }
  }
  if (trees.empty()) trees = {"/usr/share/doc", "/usr/share/locale", "/usr/include", "/usr/share"};

  const char* base = std::getenv("TMPDIR");
  const fs::path work = fs::path(base != nullptr && *base == '/' ? base : "/tmp") /
                        ("vrl_trees_bench_" + std::to_string(::getpid()));
  fs::create_directories(work);
  const fs::path archive = work / "package.zip";

  std::vector<std::pair<std::string, std::string>> packers{{"zip -8 -r", "zip"},
                                                           {"ours", PACKAGE_PACK_PATH}};
  if (!before.empty()) packers.insert(packers.begin() + 1, {"before", before});

  std::printf("%-18s %6s %7s %5s  %-9s %9s %7s %9s %10s\n", "tree", "files", "MiB", "cores",
              "packer", "time s", "size %", "peak MiB", "zip/this");
  int failures = 0;
  for (const fs::path& source : trees) {
    fs::path tree = source;
    if (copy) {
      tree = work / "tree";
      std::error_code ec;
      fs::remove_all(tree, ec);
      // Unreadable files are left out of the copy, for every packer alike.
      Run({"cp", "-a", source.string(), tree.string()});
      // zip follows links and copyFile does not: without them both pack
      // the same regular files.
      Run({"find", tree.string(), "-type", "l", "-delete"});
    }
    const TreeInfo info = MeasureAndWarm(tree);
    for (const std::size_t cores : coreCounts) {
      cpu_set_t set;
      if (!FirstProcessors(cores, set)) {
        std::printf("%-18s: fewer than %zu processors to run on\n", source.c_str(), cores);
        continue;
      }
      double zipSeconds = -1;
      for (const auto& [label, packer] : packers) {
        PackerFigures best;
        for (int r = 0; r < runs; ++r) {
          const PackerFigures figures = Pack(packer, tree, archive, set);
          if (figures.seconds < 0) {
            best.seconds = -1;
            break;
          }
          if (best.seconds < 0 || figures.seconds < best.seconds) best = figures;
          best.peakKib = std::max(best.peakKib, figures.peakKib);
        }
        if (best.seconds < 0) {
          std::printf("%-18s %6llu %7.0f %5zu  %-9s   failed\n", source.c_str(),
                      static_cast<unsigned long long>(info.files),
                      static_cast<double>(info.bytes) / (1 << 20), cores, label.c_str());
          ++failures;
          continue;
        }
        if (packer == "zip") zipSeconds = best.seconds;
        std::printf("%-18s %6llu %7.0f %5zu  %-9s %9.2f %7.1f %9.1f %10.2f\n", source.c_str(),
                    static_cast<unsigned long long>(info.files),
                    static_cast<double>(info.bytes) / (1 << 20), cores, label.c_str(), best.seconds,
                    info.bytes == 0 ? 0.0
                                    : 100.0 * static_cast<double>(best.archiveBytes) /
                                          static_cast<double>(info.bytes),
                    static_cast<double>(best.peakKib) / 1024.0,
                    zipSeconds < 0 ? 0.0 : zipSeconds / best.seconds);
        std::fflush(stdout);
      }
    }
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return failures == 0 ? 0 : 1;
}
