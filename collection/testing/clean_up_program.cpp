// A program for the engine's tests: one step of what a run that memory cuts
// short goes through, with every allocation refused from the n-th one the
// step asks for on (testing/failing_allocations.h), in a process of its own
// so that nothing the step uses was made before. Arguments: the step, a
// folder of the test's, n. The steps:
//   outside-run   the run outside every run (CurrentRun), first asked for
//                 then: its folder, its cancel check, its archive's closing
//   run-folder    a run's folder made beside the package, with a file and
//                 a folder in it, and removed
//   package       a temporary package made and discarded
//   finished      a package made, given its final name and taken by its
//                 holder (then removed through it)
//   shared-run    64 pieces of work shared with three of a processor's
//                 workers (XmlProcessor::RunShared)
// The package's folder is "<folder>/place", which holds a file of someone
// else's, "theirs". Prints
// "refused <count>" (0: the step asked for fewer than n), then "ok" or
// "wrong: <why>" for what the step answered, then "left <name>" for each
// name the step left in the package's folder, or "nothing left". Exits
// with 77 where nothing can be refused (ThreadSanitizer's builds).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <string>

#include "collection/engine/archive_registry.h"
#include "collection/engine/package_file.h"
#include "collection/engine/run_context.h"
#include "collection/engine/run_folder.h"
#include "collection/engine/support_engine_state.h"
#include "collection/engine/xml_processor.h"
#include "core/random.h"
#include "platform/held_file.h"
#include "platform/shortages.h"
#include "platform/unique_fd.h"
#include "testing/failing_allocations.h"

namespace {

namespace fs = std::filesystem;
using namespace vrl::support_fwk;

constexpr int kPieces = 64;

// `wide` (ASCII, as "/proc/self/fd/<n>" is) + `tail` into `out`, without
// allocating.
void narrow(const std::wstring& wide, const char* tail, char (&out)[64]) {
  std::size_t i = 0;
  for (; i < wide.size() && i + 1 < sizeof out; ++i) out[i] = static_cast<char>(wide[i]);
  for (; *tail != '\0' && i + 1 < sizeof out; ++i) out[i] = *tail++;
  out[i] = '\0';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string step = argv[1];
  const fs::path folder = argv[2];
  const std::uint64_t from = std::strtoull(argv[3], nullptr, 10);
  if (from == 0) return 2;
  // As the program's start does; the random pool is seeded by then too
  // (the package's name takes from it).
  vrl::platform::note_failed_allocations();
  (void)vrl::random::next_u64();
  fs::create_directories(folder / "place");
  if (std::FILE* theirs = std::fopen((folder / "place/theirs").c_str(), "w")) std::fclose(theirs);
  const vrl::platform::unique_fd place(
      ::open((folder / "place").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!place) return 2;
  SupportEngineState state;
  std::optional<RunContext> run(std::in_place, L"", state);
  std::optional<XmlProcessor> processor(std::in_place, *run, true, nullptr);
  std::atomic<int> pieces{0};
  const std::function<void(std::size_t)> piece = [&pieces](std::size_t) { ++pieces; };

  // This build keeps the sanitizer's operator new: nothing can be refused.
  if (vrl::testing::allocations_counted() == 0) return 77;
  bool threw = false;
  bool answered = true;
  vrl::testing::refuse_allocations_from(from - 1);
  try {
    if (step == "outside-run") {
      const RunContext& outside = CurrentRun();
      answered = outside.temporaryFolder().empty() && !outside.Cancelled() &&
                 CloseAllArchives() == 0 && &CurrentRun() == &outside;
    } else if (step == "run-folder") {
      const RunFolder made(place.get());
      char name[64];
      narrow(made.path(), "/file", name);
      const int file = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (file >= 0) ::close(file);
      narrow(made.path(), "/folder", name);
      ::mkdir(name, 0700);
    } else if (step == "package") {
      const PackageFile made(place, "package.zip");
    } else if (step == "finished") {
      PackageFile made(place, "package.zip");
      if (made.Finish() != 0) answered = false;
      if (std::optional<vrl::platform::held_file> held = made.Take()) held->remove();
    } else if (step == "shared-run") {
      processor->RunShared(kPieces, 3, piece);
    } else {
      return 2;
    }
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  const std::uint64_t refused = vrl::testing::stop_refusing_allocations();
  // Every worker has ended: whatever was handed over has run.
  processor.reset();
  std::printf("refused %llu\n", static_cast<unsigned long long>(refused));
  if (!answered) {
    std::printf("wrong: the step answered otherwise\n");
  } else if (step == "outside-run" && threw) {
    std::printf("wrong: the run outside every run needed memory\n");
  } else if (step == "shared-run" && (threw ? pieces != 0 : pieces != kPieces)) {
    std::printf("wrong: %d pieces ran, and RunShared %s\n", pieces.load(),
                threw ? "threw" : "returned");
  } else {
    std::printf("ok\n");
  }
  bool left = false;
  for (const auto& entry : fs::recursive_directory_iterator(folder / "place")) {
    if (entry.path().filename() == "theirs") continue;
    std::printf("left %s\n", entry.path().filename().c_str());
    left = true;
  }
  if (!left) std::printf("nothing left\n");
  return 0;
}
