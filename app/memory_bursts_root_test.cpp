// Whole silent runs of the program with the machine's plan, each cut by
// allocations in a row that fail as the system fails them (the program built
// with testing/failing_allocations.h): 50 from points spread over the whole
// run (its start, the collection, the packing, the clean-up and the report),
// 50 from points in the plan's parse, where the job fails at once and the
// shortage lasts into the process's end, and 300 from points spread over a
// run whose upload fails and from its report on, into the process's end.
// Wherever memory runs short, the run ends by itself with its result line
// and the exit code its outcome has (2 beside a kept package whose upload
// failed), leaves no temporary package, no run folder and no case
// description behind, and says that memory ran short where the burst cut
// anything that its report tells. Each run is root's own, in a private
// network namespace, with every folder and store of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/testing/roots_own_run.h"
#include "core/testing/temp_folder.h"
#include "testing/netns.h"

namespace vrl {
// Named: the test files of a folder are built together.
namespace memory_bursts_root_test {
namespace {

// Points over the whole run, one in each of as many equal stretches: the
// first holds the start, the last the report. With the cases below, 32
// whole runs under the sanitizers take about a minute and a half on two
// processors.
constexpr int kPoints = 24;
// Runs side by side: most of a run waits for its tools.
constexpr std::size_t kSideBySide = 3;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What testing/failing_allocations.h records of a run.
struct Record {
  std::uint64_t allocations = 0;
  std::uint64_t refused = 0;
  long long outputAtRefusal = -1;  // standard output's bytes as the first was refused
  bool read = false;
};

Record ReadRecord(const std::string& path) {
  Record record;
  std::istringstream in(ReadFile(path));
  record.read =
      static_cast<bool>(in >> record.allocations >> record.refused >> record.outputAtRefusal);
  return record;
}

// One run of the program in folders of its own below `folder`.
class BurstRun {
 public:
  // `refused`: $VRL_FAIL_ALLOCATIONS, where any are; `upload`: the upload is
  // asked for, and fails (no service listens in the private network).
  BurstRun(const testing::TempFolder& dir, int index, std::string refused, bool upload = false)
      : folder_(dir.native("run" + std::to_string(index))), refused_(std::move(refused)) {
    for (const char* sub : {"home", "config", "data", "tmp", "reports", "registry", "root"})
      std::filesystem::create_directories(folder_ + "/" + sub);
    if (upload) {
      std::ofstream(folder_ + "/config/Support.ini")
          << "[Common]\n[Services]\nSupportCaseService=127.0.0.1:9\n";
    }
    // The machine's tools, which the plan runs below the folder prefix; the
    // rest of the prefix (the machine's hives, /var/lib, /run) is the
    // test's.
    std::filesystem::create_directory_symlink("/usr", folder_ + "/root/usr");
    args_ = {CADDIWEX_FAILING_ALLOCATIONS_PROGRAM_PATH, "-silent", "-reportpath",
             folder_ + "/reports"};
    env_ = {"HOME=" + folder_ + "/home",
            "XDG_CONFIG_HOME=" + folder_ + "/config",
            "XDG_DATA_HOME=" + folder_ + "/data",
            "TMPDIR=" + folder_ + "/tmp",
            "VRL_REGISTRY_ROOT=" + folder_ + "/registry",
            "VRL_FOLDER_PREFIX=" + folder_ + "/root",
            "PATH=/usr/bin:/bin",
            "VRL_ALLOCATION_RECORD=" + folder_ + "/record"};
    if (!refused_.empty()) env_.push_back("VRL_FAIL_ALLOCATIONS=" + refused_);
    for (const char* keep : {"UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
      if (const char* value = std::getenv(keep)) env_.push_back(std::string(keep) + "=" + value);
    // What a run that memory cuts short leaks is not this test's matter, and
    // the leak check's exit code would read as the run's own; the whole run
    // is checked.
    const char* asan = std::getenv("ASAN_OPTIONS");
    if (asan != nullptr || !refused_.empty())
      env_.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                     (refused_.empty() ? "" : ":detect_leaks=0"));
    for (std::string& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    for (std::string& e : env_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
    out_ = folder_ + "/out";
    err_ = folder_ + "/err";
  }

  // The isolated child's body: the program in its place (plain system
  // calls: a fork of the test).
  std::function<int()> Body() const {
    return [this] {
      const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
          ::dup2(err, 2) < 0)
        return 126;
      ::execve(argv_[0], argv_.data(), envp_.data());
      return 127;
    };
  }

  const std::string& refused() const { return refused_; }
  std::string out() const { return ReadFile(out_); }
  std::string err() const { return ReadFile(err_); }
  Record record() const { return ReadRecord(folder_ + "/record"); }

  // The temporary packages, run folders and temporary files of the run's
  // own (the upload's case description among them) anywhere in the run's
  // folders (the folder prefix's link to the machine's /usr is not
  // followed).
  std::vector<std::string> LeftBehind() const {
    static const std::regex temporaryFile("\\.?vrl[0-9a-f]{16}\\.tmp");
    std::vector<std::string> left;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(folder_, error), end; it != end;
         it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (name.ends_with(".part") || name.starts_with("CaddiwexTmp-") ||
          std::regex_match(name, temporaryFile))
        left.push_back(it->path().string());
    }
    return left;
  }

  // Whether a package (whole: a temporary one is never ".zip") is kept.
  bool PackageKept() const {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder_ + "/reports", error))
      if (entry.path().extension() == ".zip") return true;
    return false;
  }

 private:
  const std::string folder_;
  const std::string refused_;
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
  std::string out_;
  std::string err_;
};

// The one line silent mode's standard output gets.
bool IsResultLine(const std::string& out) {
  static const std::regex line(
      "(Support file was (created|uploaded)|Operation aborted by user\\.|Upload of support file "
      "failed|Cannot generate support file, error code: -?[0-9]+)\n");
  return std::regex_match(out, line);
}

// A start that memory cut short before the job ran says only this
// (app/application.cpp, app/program/main.cpp).
constexpr char kStartCutShort[] = "Error: std::bad_alloc\n";

// The exit code of silent mode: 1 without a package, 2 beside a kept one
// where the run failed in anything (its upload, its report's lines), which
// standard error then tells, else 0.
int ExitCodeOf(bool kept, const std::string& err) {
  if (!kept) return 1;
  return err.starts_with("Error") || err.find("\nError") != std::string::npos ? 2 : 0;
}

// "<n>:<k>": k allocations refused from the n-th on.
std::string Burst(const std::string& from, int burst) { return from + ":" + std::to_string(burst); }

TEST(MemoryBursts, WhereverMemoryRunsShortTheRunEndsWithItsResultAndLeavesNoTemporaryFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
  if (!testing::RootsOwnRunsCanBeHad())
    GTEST_SKIP() << "the test process counts as another user's: its runs would keep the "
                    "machine's registry hives";
  const testing::TempFolder dir;

  // The whole run once, counted.
  const BurstRun counted(dir, 0, "");
  const testing::IsolatedRun whole = testing::run_in_private_network(counted.Body());
  if (!whole.ran) GTEST_SKIP() << whole.why;
  ASSERT_EQ(whole.exit_code, 0) << counted.err();
  ASSERT_EQ(counted.out(), "Support file was created\n") << counted.err();
  const Record total = counted.record();
  ASSERT_TRUE(total.read);
  if (total.allocations == 0)
    GTEST_SKIP() << "this build keeps the sanitizer's operator new: nothing can be refused";
  ASSERT_GT(total.allocations, static_cast<std::uint64_t>(kPoints));

  // A point in each stretch, drawn anew each time unless the seed is given.
  int seed = GTEST_FLAG_GET(random_seed);
  if (seed == 0) seed = static_cast<int>(std::random_device{}() % 99999) + 1;
  SCOPED_TRACE("points drawn with seed " + std::to_string(seed) +
               " (--gtest_random_seed=" + std::to_string(seed) + " draws them again) over " +
               std::to_string(total.allocations) + " allocations");
  std::mt19937_64 draw(static_cast<std::uint64_t>(seed));
  const auto pointIn = [&](int stretch, int stretches) {
    const std::uint64_t first = total.allocations * stretch / stretches + 1;
    const std::uint64_t last = total.allocations * (stretch + 1) / stretches;
    return std::to_string(first + draw() % (last - first + 1));
  };
  // The plan's parse starts with its text: the first allocation of its size.
  const std::string planText =
      "size" + std::to_string(std::filesystem::file_size(CADDIWEX_PLAN_PATH)) + "+";
  std::vector<std::unique_ptr<BurstRun>> runs;
  const auto add = [&](std::string refused, bool upload) {
    runs.push_back(std::make_unique<BurstRun>(dir, static_cast<int>(runs.size()) + 1,
                                              std::move(refused), upload));
  };
  for (int i = 0; i < kPoints; ++i) add(Burst(pointIn(i, kPoints), 50), false);
  // In the plan's parse the job fails at once: the shortage lasts into the
  // process's end.
  for (const int fromText : {1, 100, 700})
    add(Burst(planText + std::to_string(fromText), 50), true);
  // Runs whose upload fails: from a point in each third, and from the
  // result line on, into the process's end beside the kept package.
  for (int i = 0; i < 3; ++i) add(Burst(pointIn(i, 3), 300), true);
  add(Burst("output+0", 300), true);

  for (std::size_t start = 0; start < runs.size(); start += kSideBySide) {
    std::vector<std::function<int()>> bodies;
    for (std::size_t i = start; i < std::min(runs.size(), start + kSideBySide); ++i)
      bodies.push_back(runs[i]->Body());
    const std::vector<testing::IsolatedRun> ended =
        testing::run_side_by_side_in_private_networks(bodies);
    for (std::size_t i = 0; i < ended.size(); ++i) {
      const BurstRun& run = *runs[start + i];
      SCOPED_TRACE("allocations " + run.refused() + " refused");
      ASSERT_TRUE(ended[i].ran) << ended[i].why;
      const std::string out = run.out();
      const std::string err = run.err();
      const Record record = run.record();
      // 128 and up: a signal ended it (std::terminate's SIGABRT is 134).
      EXPECT_LT(ended[i].exit_code, 128) << err;
      EXPECT_EQ(err.find("ERROR: AddressSanitizer"), std::string::npos) << err;
      EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
      const bool startCutShort = out.empty() && err.starts_with(kStartCutShort);
      EXPECT_TRUE(IsResultLine(out) || startCutShort) << "standard output: " << out << err;
      // Nor does the end of a run that got as far as its result.
      if (!out.empty()) EXPECT_EQ(err.find(kStartCutShort), std::string::npos) << out << err;
      EXPECT_EQ(ended[i].exit_code, ExitCodeOf(run.PackageKept(), err)) << out << err;
      EXPECT_EQ(run.LeftBehind(), std::vector<std::string>()) << err;
      // A burst that came before the result was printed cut something the
      // report tells: it names memory.
      if (record.refused != 0 && record.outputAtRefusal == 0)
        EXPECT_TRUE(startCutShort || err.find("memory") != std::string::npos) << err;
    }
  }
}

}  // namespace
}  // namespace memory_bursts_root_test
}  // namespace vrl
