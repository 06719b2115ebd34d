#include "collection/engine/package_assembly.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collection/engine/archive_registry.h"
#include "collection/engine/internal/engine_state.h"
#include "collection/engine/job_table.h"
#include "collection/engine/package_file.h"
#include "collection/engine/plan_variables.h"
#include "collection/engine/support_engine.h"
#include "collection/engine/xml_processor.h"
#include "collection/testing/engine_log.h"
#include "collection/testing/package_entries.h"
#include "collection/testing/test_run.h"
#include "collection/zip/source_file.h"
#include "collection/zip/testing/zip_inspect.h"
#include "core/exceptions.h"
#include "core/files/files.h"
#include "core/log/application_log.h"
#include "core/log/log.h"
#include "core/log/log_file.h"
#include "core/testing/log_fixture.h"
#include "core/testing/temp_folder.h"
#include "platform/error_messages.h"
#include "platform/registry.h"
#include "platform/unicode.h"
#include "platform/win32.h"
#include "testing/installed_product.h"

namespace vrl::support_fwk {
namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kCrashControl = L"System\\CurrentControlSet\\Control\\CrashControl";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> namesOf(const testing::PackageEntries& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.first);
  return names;
}

const std::string* contentOf(const testing::PackageEntries& entries, const std::string& name) {
  for (const auto& entry : entries)
    if (entry.first == name) return &entry.second;
  return nullptr;
}

// The installed product, the package plan (fixture XML 201), a log file
// for the package's last entry, and the plan's copyFile items and its one
// job replaced by stand-ins: a copyFile item adds "plan/<from>.txt".
class PackageAssemblyTest : public ::testing::Test {
 protected:
  PackageAssemblyTest() : product_(testing::product_variant::installer) {
    ForgetArchiveNamesForTesting();
    logger_ = log::detail::LogModuleInterface::get()->CreateLogger();
    logger_->OpenFile(folder_.path("logs/Caddiwex.log").c_str(), 1 << 20, log::level::info);
    logger_->SetFlushLevel(log::level::debug);
    swap_.emplace(logger_);
    source_ = folder_.write("source/item.txt", "item content");
    XmlProcessor::SetActionForTesting(
        L"copyFile", [this](XmlProcessor&, const XmlNode& item, cNode*) {
          const std::wstring from =
              Environment::instance()->expandPath(item.getAttribute(L"from")->c_str());
          AddFileToArchive((from + L".txt").c_str(), source_.c_str(), L"plan/");
          return std::unique_ptr<cNode>();
        });
    SetJobForTesting(L"systemInfo", [this](cNode* folder) {
      if (job_) job_(folder);
    });
    SetPlanResourceForTesting(201);
    EXPECT_EQ(InitSupport(), 0u);
    fs::create_directories(folder_.native("out"));
    SetPackagePath(folder_.path("out/package.zip"));
  }
  ~PackageAssemblyTest() override {
    CleanupSupport();
    SetPlanResourceForTesting(200);
    SetJobForTesting(L"systemInfo", {});
    XmlProcessor::SetActionForTesting(L"copyFile", {});
    Environment::instance()->clearForTesting();
    swap_.reset();
  }

  std::uint32_t generate(std::uint32_t flags, const wchar_t* info = nullptr,
                         const std::vector<std::wstring>& logs = {},
                         const std::vector<std::wstring>& attachments = {},
                         const std::vector<std::wstring>& screenshots = {}) {
    return GenerateSupportPackage(info, logs, attachments, screenshots, flags);
  }

  testing::PackageEntries package() {
    return testing::read_package_entries(folder_.native("out/package.zip"),
                                         folder_.native("entries.txt"));
  }

  // True when one line of the log file holds both texts.
  bool logged(std::string_view first, std::string_view second) const {
    std::ifstream in(folder_.native("logs/Caddiwex.log"));
    for (std::string line; std::getline(in, line);)
      if (line.find(first) != std::string::npos && line.find(second) != std::string::npos)
        return true;
    return false;
  }

  bool temporaryFolderLeft() const {
    for (const auto& entry : fs::directory_iterator(folder_.native("out")))
      if (entry.path().filename().string().rfind("CaddiwexTmp", 0) == 0) return true;
    return false;
  }

  testing::InstalledProduct product_;
  testing::TempFolder folder_;
  std::shared_ptr<log::ILogger> logger_;
  std::optional<testing::DefaultLoggerSwap> swap_;
  std::wstring source_;
  std::function<void(cNode*)> job_;
};

TEST_F(PackageAssemblyTest, EntriesComeInStepOrderWithTheLogLast) {
  job_ = [](cNode* folder) { folder->SetStatus(0); };
  const std::wstring extra = folder_.write("extra/app.log", "extra log");
  const std::wstring attachment = folder_.write("files/notes.txt", "notes");
  const std::wstring screenshot = folder_.write("shots/screen.png", "png");
  product_.write_file(product_.program_folder() + L"/resources/ui.json", "abc");

  EXPECT_EQ(generate(PackageInfo | PackageLogs | PackageMinidumps | PackageEmUpdateStats |
                         PackageUiResources,
                     L"Gr\u00fc\u00dfe \u2713", {extra}, {attachment}, {screenshot}),
            0u);
  const testing::PackageEntries entries = package();
  const std::string extraEntry = unicode::wide_to_utf8(extra.substr(1));
  EXPECT_EQ(namesOf(entries),
            (std::vector<std::string>{"info/comment.txt", "xmltree.xml", "plan/fixture-logs.txt",
                                      extraEntry, "plan/fixture-minidumps.txt", "EmUpdateStats.txt",
                                      "Resources/UiResources.txt", "attachments/notes.txt",
                                      "screenshots/screen.png", "Caddiwex.log"}));
  EXPECT_EQ(*contentOf(entries, "info/comment.txt"),
            "\xEF\xBB\xBF" + unicode::wide_to_utf8(L"Gr\u00fc\u00dfe \u2713"));
  EXPECT_EQ(*contentOf(entries, extraEntry), "extra log");
  EXPECT_EQ(*contentOf(entries, "attachments/notes.txt"), "notes");

  // The tree's root is described by the whole host name.
  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  const std::wstring tree = unicode::utf16le_to_wide(contentOf(entries, "xmltree.xml")->substr(2));
  EXPECT_NE(tree.find(L"<GeneralNode SHORTDESC=\"" + unicode::utf8_to_wide(names.nodename) +
                      L"\" STATUS=\"-1\">"),
            std::wstring::npos)
      << unicode::wide_to_utf8(tree);
  EXPECT_NE(tree.find(L"<FolderNode SHORTDESC=\"System Info\"/>"), std::wstring::npos);

  EXPECT_FALSE(temporaryFolderLeft());
  EXPECT_TRUE(logged(
      "[info", "Start generating support package: \"" + folder_.native("out/package.zip") + "\""));
  EXPECT_TRUE(logged("[info", "End generating support package"));
}

TEST_F(PackageAssemblyTest, EachFlagAddsItsOwnEntriesAlone) {
  const std::wstring dump = folder_.write("dumps/MEMORY.DMP", "dump");
  product_.set_string(win::HKEY_LOCAL_MACHINE, kCrashControl, L"DumpFile", dump);
  struct Case {
    std::uint32_t flag;
    std::vector<std::string> entries;  // before the log
  };
  const Case cases[] = {
      {0, {}},
      {PackageInfo, {"xmltree.xml"}},
      {PackageLogs, {"plan/fixture-logs.txt"}},
      {PackageMinidumps, {"plan/fixture-minidumps.txt"}},
      {PackageFullDumps, {"FullMemoryDump.dmp"}},
      {PackageEmUpdateStats, {"EmUpdateStats.txt"}},
      {PackageUiResources, {"Resources/UiResources.txt"}},
      {PackageSilent, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    ForgetArchiveNamesForTesting();
    fs::remove(folder_.native("out/package.zip"));
    EXPECT_EQ(generate(c.flag), 0u);
    std::vector<std::string> expected = c.entries;
    expected.push_back("Caddiwex.log");
    const testing::PackageEntries entries = package();
    EXPECT_EQ(namesOf(entries), expected);
    // Zip64 records exactly when full dumps are asked for.
    const testing::ZipView view = testing::ReadZip(readFile(folder_.native("out/package.zip")));
    EXPECT_EQ(view.zip64End, c.flag == PackageFullDumps);
    EXPECT_FALSE(temporaryFolderLeft());
  }
}

TEST_F(PackageAssemblyTest, ResultCodesOfRunsThatCannotFinish) {
  {
    SCOPED_TRACE("the package's folder does not exist");
    SetPackagePath(folder_.path("missing/package.zip"));
    EXPECT_EQ(generate(PackageInfo), win::ERROR_PATH_NOT_FOUND);
    EXPECT_TRUE(logged("[error", "Cannot create directory"));
    EXPECT_FALSE(fs::exists(folder_.native("missing")));
  }
  {
    SCOPED_TRACE("the package file cannot be created");
    SetPackagePath(folder_.path("out/package.zip"));
    folder_.write("out/package.zip", "someone else's");
    EXPECT_EQ(generate(PackageInfo), win::ERROR_APP_INIT_FAILURE);
    EXPECT_EQ(readFile(folder_.native("out/package.zip")), "someone else's");
    EXPECT_FALSE(temporaryFolderLeft());
    fs::remove(folder_.native("out/package.zip"));
  }
  {
    SCOPED_TRACE("the package file cannot be locked");
    SetPackageLockFaultForTesting([](int) { return ENOLCK; });
    EXPECT_EQ(generate(PackageInfo), win::ERROR_APP_INIT_FAILURE);
    SetPackageLockFaultForTesting(nullptr);
    const std::optional<platform::path_failure> failure = GenerationFailure();
    ASSERT_TRUE(failure);
    const std::string text = platform::path_failure_text(*failure);
    EXPECT_EQ(text, "The package 'package.zip' cannot be locked in the folder \"" +
                        fs::canonical(folder_.native("out")).string() + "\": No locks available.");
    EXPECT_TRUE(logged("[error", text));
    EXPECT_TRUE(fs::is_empty(folder_.native("out")));
  }
  {
    SCOPED_TRACE("nothing was added");
    swap_.emplace(log::detail::LogModuleInterface::get()->CreateLogger());  // no log file
    EXPECT_EQ(generate(0), win::ERROR_NO_MORE_FILES);
    EXPECT_FALSE(fs::exists(folder_.native("out/package.zip")));
    EXPECT_FALSE(temporaryFolderLeft());
    swap_.emplace(logger_);
  }
  {
    SCOPED_TRACE("not initialised");
    ASSERT_EQ(CleanupSupport(), 0u);
    EXPECT_EQ(generate(PackageInfo), win::ERROR_NOT_READY);
    EXPECT_FALSE(fs::exists(folder_.native("out/package.zip")));
  }
}

TEST_F(PackageAssemblyTest, ACancelDuringInfoLeavesOutTheTreeAndAnswersAborted) {
  job_ = [](cNode*) { TerminateSupport(); };
  const std::wstring attachment = folder_.write("files/a.txt", "a");
  EXPECT_EQ(generate(PackageInfo | PackageLogs, nullptr, {}, {attachment}),
            win::ERROR_OPERATION_ABORTED);
  EXPECT_EQ(namesOf(package()), (std::vector<std::string>{"plan/fixture-logs.txt",
                                                          "attachments/a.txt", "Caddiwex.log"}));
  EXPECT_FALSE(temporaryFolderLeft());
}

TEST_F(PackageAssemblyTest, AThrowingStepLosesNeitherAttachmentsNorTheLog) {
  job_ = [](cNode*) { throw exceptions::fatal(1117, "the job broke"); };
  const std::wstring attachment = folder_.write("files/a.txt", "a");
  const std::wstring screenshot = folder_.write("shots/s.png", "s");
  EXPECT_EQ(generate(PackageInfo | PackageLogs, L"info", {}, {attachment}, {screenshot}), 0u);
  EXPECT_EQ(namesOf(package()),
            (std::vector<std::string>{"info/comment.txt", "plan/fixture-logs.txt",
                                      "attachments/a.txt", "screenshots/s.png", "Caddiwex.log"}));
  EXPECT_TRUE(logged("[error", "(GenerateInfo)"));
  EXPECT_TRUE(logged("[error", "the job broke"));
  EXPECT_FALSE(temporaryFolderLeft());
}

// A report that found no descriptor left for a file it reads leaves out
// what the run has no name for: the run says that the limit of open files
// may have kept files out; a run that never met the limit says nothing.
TEST_F(PackageAssemblyTest, ARunThatMetTheLimitOfOpenFilesSaysItMayLackMore) {
  const std::wstring read = folder_.write("read/by-the-report.txt", "data");
  for (const bool short_ : {false, true}) {
    SCOPED_TRACE(short_ ? "the limit met" : "no limit met");
    job_ = [&](cNode* folder) {
      folder->SetStatus(0);
      rlimit saved{};
      ::getrlimit(RLIMIT_NOFILE, &saved);
      // The lowest free number past the limit: no descriptor is left.
      const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      ::close(lowest);
      rlimit low = saved;
      if (short_) low.rlim_cur = static_cast<rlim_t>(lowest);
      ::setrlimit(RLIMIT_NOFILE, &low);
      const SourceFile source = SourceFile::Open(read, SourceFile::LastLink::refused);
      ::setrlimit(RLIMIT_NOFILE, &saved);
      EXPECT_EQ(static_cast<bool>(source), !short_);
    };
    fs::remove(folder_.native("out/package.zip"));
    ForgetArchiveNamesForTesting();
    UnaddedFiles unadded;
    EXPECT_EQ(GenerateSupportPackage(nullptr, {}, {}, {}, PackageInfo, &unadded), 0u);
    EXPECT_EQ(unadded.shortages[platform::shortage::descriptors] != 0, short_);
  }
}

TEST_F(PackageAssemblyTest, PlantedNamesInThePackageFolderAreNeverFollowed) {
  const std::string victim = folder_.native("victim.txt");
  const std::string victimFolder = folder_.native("victim-folder");
  fs::create_directories(victimFolder);
  {
    SCOPED_TRACE("a link at CaddiwexTmp/xmltree.xml");
    std::ofstream(victim) << "precious";
    fs::create_directories(folder_.native("out/CaddiwexTmp"));
    fs::create_symlink(victim, folder_.native("out/CaddiwexTmp/xmltree.xml"));
    EXPECT_EQ(generate(PackageInfo), 0u);
    EXPECT_EQ(readFile(victim), "precious");
    const testing::PackageEntries entries = package();
    ASSERT_NE(contentOf(entries, "xmltree.xml"), nullptr);
    EXPECT_EQ(contentOf(entries, "xmltree.xml")->substr(0, 2), "\xFF\xFE");
    fs::remove_all(folder_.native("out"));
    fs::create_directories(folder_.native("out"));
  }
  {
    SCOPED_TRACE("CaddiwexTmp is a link to another folder");
    ForgetArchiveNamesForTesting();
    fs::create_directory_symlink(victimFolder, folder_.native("out/CaddiwexTmp"));
    EXPECT_EQ(generate(PackageInfo | PackageUiResources), 0u);
    EXPECT_TRUE(fs::is_empty(victimFolder));
    EXPECT_TRUE(fs::is_symlink(folder_.native("out/CaddiwexTmp")));
    EXPECT_EQ(namesOf(package()), (std::vector<std::string>{
                                      "xmltree.xml", "Resources/UiResources.txt", "Caddiwex.log"}));
    fs::remove(folder_.native("out/CaddiwexTmp"));
    EXPECT_FALSE(temporaryFolderLeft());  // the fresh sibling went too
  }
}

// Folders of other runs in the package's folder: one of the old fixed name
// and open to all, one a live run holds (its lock), one a run left when it
// died (no lock), and the folder of a run killed in the middle of its job.
// The dead runs' folders go with what they hold; the others stay as they
// are.
TEST_F(PackageAssemblyTest, ARunRemovesTheFoldersOfDeadRunsAndNoOtherFolder) {
  const std::string fixedName = "CaddiwexTmp";
  const std::string live = "CaddiwexTmp-0123456789abcdef";
  const std::string dead = "CaddiwexTmp-fedcba9876543210";
  for (const std::string& other : {fixedName, live, dead}) {
    fs::create_directories(folder_.native("out/" + other + "/sub"));
    ::chmod(folder_.native("out/" + other).c_str(), 0777);
    folder_.write("out/" + other + "/sub/left.txt", "another run's");
  }
  const int held =
      ::open(folder_.native("out/" + live).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  // A run killed in its job, its folder still made and locked then.
  int inJob[2];
  ASSERT_EQ(::pipe2(inJob, O_CLOEXEC), 0);
  const pid_t killed = ::fork();
  if (killed == 0) {
    ::close(inJob[0]);
    swap_.emplace(log::detail::LogModuleInterface::get()->CreateLogger());  // no log file
    SetPackagePath(folder_.path("out/killed.zip"));
    job_ = [&](cNode*) {
      (void)!::write(inJob[1], "x", 1);
      for (;;) ::pause();
    };
    ::_exit(static_cast<int>(generate(PackageInfo)));
  }
  ASSERT_GT(killed, 0);
  ::close(inJob[1]);
  char c = 0;
  ssize_t got;
  while ((got = ::read(inJob[0], &c, 1)) < 0 && errno == EINTR) {
  }
  ::close(inJob[0]);
  ::kill(killed, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(killed, &status, 0), killed);
  ASSERT_EQ(got, 1) << "the run to be killed ended before its job: " << status;
  std::vector<std::string> killedFolders;
  for (const auto& entry : fs::directory_iterator(folder_.native("out"))) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("CaddiwexTmp-", 0) == 0 && name != live && name != dead)
      killedFolders.push_back(name);
  }
  ASSERT_EQ(killedFolders.size(), 1u) << "the killed run left no folder of its own";

  EXPECT_EQ(generate(PackageInfo), 0u);
  ::close(held);
  EXPECT_EQ(namesOf(package()), (std::vector<std::string>{"xmltree.xml", "Caddiwex.log"}));
  // (What the killed run left of its package is no run folder.)
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder_.native("out")))
    if (entry.path().filename().string().rfind("CaddiwexTmp", 0) == 0)
      left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{fixedName, live}));
  for (const std::string& other : {fixedName, live}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder_.native("out/" + other).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u) << other;
    EXPECT_EQ(readFile(folder_.native("out/" + other + "/sub/left.txt")), "another run's");
  }
  EXPECT_TRUE(logged("[info", "of a run that ended without removing it"));
}

// The package cannot take its final name at the end: another file took that
// name while the run wrote (the user is told which package, where and the
// system's reason), or its temporary name now leads to another file (the
// system gave no reason, so none is made up).
TEST_F(PackageAssemblyTest, APackageThatCannotTakeItsNameSaysWhyWhereTheSystemGaveAReason) {
  const std::string out = folder_.native("out");
  const auto temporaryPackage = [&] {
    for (const auto& entry : fs::directory_iterator(out))
      if (IsTemporaryPackageName(entry.path().filename().string())) return entry.path().string();
    return std::string();
  };
  const struct {
    const char* what;
    std::function<void()> meddle;
    std::uint32_t result;
    const char* reason;  // null: no failure is handed up
  } cases[] = {
      {"the final name taken", [&] { folder_.write("out/package.zip", "someone else's"); },
       win::ERROR_FILE_EXISTS, "File exists"},
      {"the temporary name leads to another file",
       [&] {
         const std::string name = temporaryPackage();
         fs::rename(name, out + "/moved");
         std::ofstream(name) << "planted";
       },
       win::ERROR_FILE_INVALID, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ForgetArchiveNamesForTesting();
    job_ = [&](cNode*) { c.meddle(); };
    EXPECT_EQ(generate(PackageInfo), c.result);
    const std::optional<platform::path_failure> failure = GenerationFailure();
    if (c.reason == nullptr) {
      EXPECT_FALSE(failure) << platform::path_failure_text(*failure);
    } else {
      ASSERT_TRUE(failure);
      EXPECT_EQ(platform::path_failure_text(*failure),
                "The package 'package.zip' cannot be written in the folder \"" +
                    fs::canonical(out).string() + "\": " + c.reason + ".");
    }
    for (const auto& entry : fs::directory_iterator(out)) fs::remove_all(entry.path());
  }
}

// Whoever may write the package's folder renames the run's folder away in
// the middle of the run and puts a link to a folder of theirs in its place:
// the run goes on in its own folder and creates nothing through the link.
TEST_F(PackageAssemblyTest, TheRunsFolderIsPrivateAndASwapOfItsNameDivertsNothing) {
  folder_.mkdir("theirs");
  const std::string theirs = folder_.native("theirs");
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, theirs.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  std::string runFolder;
  struct stat seen {};
  job_ = [&](cNode*) {
    for (const auto& entry : fs::directory_iterator(folder_.native("out")))
      if (entry.path().filename().string().rfind("CaddiwexTmp", 0) == 0)
        runFolder = entry.path().filename().string();
    if (runFolder.empty()) return;
    ::lstat(folder_.native("out/" + runFolder).c_str(), &seen);
    fs::rename(folder_.native("out/" + runFolder), folder_.native("out/moved"));
    fs::create_directory_symlink(theirs, folder_.native("out/" + runFolder));
  };
  EXPECT_EQ(generate(PackageInfo | PackageUiResources, L"comment"), 0u);

  // Its own random name, private to its user.
  ASSERT_EQ(runFolder.size(), std::string("CaddiwexTmp-").size() + 16) << runFolder;
  EXPECT_EQ(runFolder.find_first_not_of("0123456789abcdef", 12), std::string::npos) << runFolder;
  EXPECT_TRUE(S_ISDIR(seen.st_mode));
  EXPECT_EQ(seen.st_mode & 0777, 0700u);
  EXPECT_EQ(seen.st_uid, ::geteuid());

  alignas(inotify_event) char events[4096];
  const ssize_t got = ::read(watch, events, sizeof events);
  const int readError = errno;
  ::close(watch);
  EXPECT_TRUE(got < 0 && readError == EAGAIN) << "something was created in the linked folder";
  EXPECT_TRUE(fs::is_empty(theirs));
  EXPECT_EQ(namesOf(package()),
            (std::vector<std::string>{"info/comment.txt", "xmltree.xml",
                                      "Resources/UiResources.txt", "Caddiwex.log"}));
  // Emptied through its descriptor; the names someone else made stay theirs.
  EXPECT_TRUE(fs::is_empty(folder_.native("out/moved")));
  EXPECT_TRUE(fs::is_symlink(folder_.native("out/" + runFolder)));
}

// Two runs of one user side by side in one folder, each half-way through
// when the other starts or ends.
TEST_F(PackageAssemblyTest, TwoRunsInOneFolderEachWorkInTheirOwn) {
  int aInJob[2], bInJob[2], aRunning[2];
  ASSERT_EQ(::pipe2(aInJob, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(bInJob, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(aRunning, O_CLOEXEC), 0);
  const auto signal = [](int fd) { (void)!::write(fd, "x", 1); };
  // Returns at the other's signal, or when the other is gone.
  const auto await = [](int fd) {
    char c;
    while (::read(fd, &c, 1) < 0 && errno == EINTR) {
    }
  };
  const auto run = [&](const char* name, const std::function<void()>& before,
                       std::function<void(cNode*)> job) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    swap_.emplace(log::detail::LogModuleInterface::get()->CreateLogger());  // no log file
    SetPackagePath(folder_.path(std::string("out/") + name));
    before();
    job_ = std::move(job);
    ::_exit(static_cast<int>(generate(PackageInfo | PackageUiResources)));
  };
  // A makes its folder and waits in its job until B is in its own; B then
  // waits there until A has ended and removed its folder.
  const pid_t a = run(
      "a.zip",
      [&] {
        ::close(aInJob[0]);
        ::close(bInJob[1]);
        ::close(aRunning[0]);
      },
      [&](cNode*) {
        signal(aInJob[1]);
        await(bInJob[0]);
      });
  ASSERT_GT(a, 0);
  const pid_t b = run(
      "b.zip",
      [&] {
        ::close(aInJob[1]);
        ::close(bInJob[0]);
        ::close(aRunning[1]);
        await(aInJob[0]);
      },
      [&](cNode*) {
        signal(bInJob[1]);
        await(aRunning[0]);
      });
  for (int fd : {aInJob[0], aInJob[1], bInJob[0], bInJob[1], aRunning[0], aRunning[1]}) ::close(fd);
  ASSERT_GT(b, 0);
  for (const auto& [child, name] : {std::pair{a, "a.zip"}, std::pair{b, "b.zip"}}) {
    SCOPED_TRACE(name);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(namesOf(testing::read_package_entries(folder_.native(std::string("out/") + name),
                                                    folder_.native("entries.txt"))),
              (std::vector<std::string>{"xmltree.xml", "Resources/UiResources.txt"}));
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder_.native("out")))
    left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a.zip", "b.zip"}));
}

TEST_F(PackageAssemblyTest, APackagePathWithoutAFolderWorksInTheCurrentDirectory) {
  const fs::path previous = fs::current_path();
  fs::current_path(folder_.native("out"));
  SetPackagePath(L"package.zip");
  const std::uint32_t result = generate(PackageInfo);
  fs::current_path(previous);
  EXPECT_EQ(result, 0u);
  EXPECT_FALSE(temporaryFolderLeft());
  EXPECT_EQ(namesOf(package()), (std::vector<std::string>{"xmltree.xml", "Caddiwex.log"}));
}

TEST_F(PackageAssemblyTest, AttachmentsOfOneNameFromTwoFoldersAreBothKept) {
  const std::wstring first = folder_.write("one/report.txt", "first");
  const std::wstring second = folder_.write("two/report.txt", "second");
  const std::wstring third = folder_.write("three/REPORT.TXT", "third");
  const std::wstring bare = folder_.write("four/README", "bare");
  const std::wstring bare2 = folder_.write("five/README", "bare2");
  const std::wstring shot = folder_.write("shots/report.txt", "shot");
  EXPECT_EQ(generate(0, nullptr, {}, {first, second, first, third, bare, bare2}, {shot}), 0u);
  const testing::PackageEntries entries = package();
  EXPECT_EQ(namesOf(entries),
            (std::vector<std::string>{"attachments/report.txt", "attachments/report (2).txt",
                                      "attachments/REPORT (3).TXT", "attachments/README",
                                      "attachments/README (2)", "screenshots/report.txt",
                                      "Caddiwex.log"}));
  EXPECT_EQ(*contentOf(entries, "attachments/report (2).txt"), "second");
  EXPECT_EQ(*contentOf(entries, "attachments/README (2)"), "bare2");
}

// A chosen file that is gone, or is a folder, does not go in: the package
// is made all the same and the run names it with the code of why, once for
// a path given twice.
TEST_F(PackageAssemblyTest, ChosenFilesThatCannotBeAddedAreNamedWithWhy) {
  const std::wstring kept = folder_.write("one/kept.txt", "kept");
  const std::wstring gone = folder_.path("one/gone.txt");
  const std::wstring folder = folder_.path("one");
  const std::wstring shotGone = folder_.path("shots/gone.png");
  UnaddedFiles unadded;
  EXPECT_EQ(
      GenerateSupportPackage(nullptr, {}, {kept, gone, folder, gone}, {shotGone}, 0, &unadded), 0u);
  EXPECT_EQ(namesOf(package()), (std::vector<std::string>{"attachments/kept.txt", "Caddiwex.log"}));
  ASSERT_EQ(unadded.attachments.size(), 2u);
  EXPECT_EQ(unadded.attachments[0].path, gone);
  EXPECT_EQ(unadded.attachments[0].code, win::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(unadded.attachments[1].path, folder);
  EXPECT_EQ(unadded.attachments[1].code, win::ERROR_INVALID_FUNCTION);
  ASSERT_EQ(unadded.screenshots.size(), 1u);
  EXPECT_EQ(unadded.screenshots[0].path, shotGone);
  EXPECT_NE(unadded.screenshots[0].code, 0u);
}

// The run's own log goes in last: one that could not be opened is named
// with why, and the package is made. What goes in is the file the run
// wrote, whatever its name leads to by then (here a pipe someone put there
// after moving the log away).
TEST_F(PackageAssemblyTest, ALogThatCannotGoInIsNamedWithWhyAndTheRunsOwnLogIsTheOneTaken) {
  {
    SCOPED_TRACE("not opened");
    folder_.mkdir("work/Caddiwex.log");
    swap_.emplace(log::detail::LogModuleInterface::get()->CreateLogger());
    testing::DebugOutputCapture debug;
    try {
      log::start_application_log(folder_.path("work"));
    } catch (const exceptions::error&) {
      // The program's version is no concern here.
    }
    UnaddedFiles unadded;
    EXPECT_EQ(GenerateSupportPackage(nullptr, {}, {source_}, {}, 0, &unadded), 0u);
    EXPECT_EQ(namesOf(package()), std::vector<std::string>{"attachments/item.txt"});
    ASSERT_EQ(unadded.ownFiles.size(), 1u);
    EXPECT_EQ(unadded.ownFiles[0].path, L"Caddiwex.log");
    EXPECT_EQ(unadded.ownFiles[0].code, win::ERROR_ACCESS_DENIED);
    // The reason is the process's: a start that opens the log clears it.
    fs::remove(folder_.native("work/Caddiwex.log"));
    try {
      log::start_application_log(folder_.path("work"));
    } catch (const exceptions::error&) {
    }
    EXPECT_EQ(log::application_log_failure(), 0u);
  }
  {
    SCOPED_TRACE("another file under the log's name");
    fs::remove(folder_.native("out/package.zip"));
    ForgetArchiveNamesForTesting();
    swap_.emplace(logger_);
    fs::rename(folder_.native("logs/Caddiwex.log"), folder_.native("logs/moved.log"));
    ASSERT_EQ(::mkfifo(folder_.native("logs/Caddiwex.log").c_str(), 0600), 0);
    UnaddedFiles unadded;
    EXPECT_EQ(GenerateSupportPackage(nullptr, {}, {source_}, {}, 0, &unadded), 0u);
    const testing::PackageEntries entries = package();
    EXPECT_EQ(namesOf(entries), (std::vector<std::string>{"attachments/item.txt", "Caddiwex.log"}));
    EXPECT_TRUE(unadded.ownFiles.empty());
    const std::string* log = contentOf(entries, "Caddiwex.log");
    ASSERT_NE(log, nullptr);
    EXPECT_NE(log->find("Start generating support package"), std::string::npos);
    // The lines written after the package took it follow in the same file.
    EXPECT_EQ(readFile(folder_.native("logs/moved.log")).rfind(*log, 0), 0u);
  }
}

// The log moves to ".old" during the run (it reached its limit): the lines
// from before that go in as "Caddiwex.log.old", read from the file the
// logger wrote, whatever another run puts under that name meanwhile; the
// lines after it go in as "Caddiwex.log".
TEST_F(PackageAssemblyTest, LinesFromBeforeARotationDuringTheRunGoInAsTheirOwnEntry) {
  logger_->OpenFile(folder_.path("logs/Caddiwex.log").c_str(), 16 << 10, log::level::info);
  const std::string old = folder_.native("logs/Caddiwex.log.old");
  job_ = [&](cNode* folder) {
    folder->SetStatus(0);
    for (int i = 0; !fs::exists(old) && i < 100000; ++i)
      log::write_formatted(log::level::info, log::make_source("test"), "line {} of the run", i);
    fs::rename(old, folder_.native("logs/moved.old"));
    folder_.write("logs/Caddiwex.log.old", "planted");
  };
  EXPECT_EQ(generate(PackageInfo), 0u);
  const testing::PackageEntries entries = package();
  const std::string* before = contentOf(entries, "Caddiwex.log.old");
  const std::string* after = contentOf(entries, "Caddiwex.log");
  ASSERT_NE(before, nullptr);
  ASSERT_NE(after, nullptr);
  EXPECT_NE(before->find("Start generating support package"), std::string::npos);
  EXPECT_NE(before->find("line 0 of the run"), std::string::npos);
  EXPECT_EQ(before->find("planted"), std::string::npos);
  EXPECT_EQ(*before, readFile(folder_.native("logs/moved.old")));
  EXPECT_NE(after->find("End generating support package"), std::string::npos);
  EXPECT_EQ(after->find("Start generating support package"), std::string::npos);
}

// A new log that could not take its name yet (something that is no log
// stands there) is written under a temporary one; it goes in under the
// log's own name all the same.
TEST_F(PackageAssemblyTest, TheLogGoesInUnderItsOwnNameWhateverItsFileIsCalled) {
  testing::DebugOutputCapture debug;
  log::set_before_new_log_takes_name_ForTesting(
      [](const std::wstring& path) { fs::create_directory(files::native_path(path)); });
  logger_->OpenFile(folder_.path("other/Caddiwex.log").c_str(), 1 << 20, log::level::info);
  log::set_before_new_log_takes_name_ForTesting(nullptr);
  ASSERT_NE(logger_->GetFilePath().find(L".tmp."), std::wstring::npos);
  EXPECT_EQ(generate(0), 0u);
  const std::vector<std::string> names = namesOf(package());
  EXPECT_EQ(names, std::vector<std::string>{"Caddiwex.log"});
}

// An extra log path that gives nothing is named: a named file that is not
// there, a folder that is not there; a mask that matches nothing chose
// nothing and is not.
TEST_F(PackageAssemblyTest, ExtraLogPathsThatGiveNothingAreNamedWithWhy) {
  const std::wstring kept = folder_.write("logs/kept.log", "kept");
  const std::wstring gone = folder_.path("logs/gone.log");
  const std::wstring noFolder = folder_.path("nowhere/*.log");
  const std::wstring noMatch = folder_.path("logs/*.txt");
  UnaddedFiles unadded;
  EXPECT_EQ(GenerateSupportPackage(nullptr, {kept, gone, noFolder, noMatch}, {}, {}, PackageLogs,
                                   &unadded),
            0u);
  ASSERT_EQ(unadded.logPaths.size(), 2u);
  EXPECT_EQ(unadded.logPaths[0].path, gone);
  EXPECT_EQ(unadded.logPaths[0].code, win::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(unadded.logPaths[1].path, noFolder);
  EXPECT_EQ(unadded.logPaths[1].code, win::ERROR_PATH_NOT_FOUND);
  const std::vector<std::string> names = namesOf(package());
  EXPECT_NE(std::find(names.begin(), names.end(), to_utf8(kept.substr(1))), names.end());
}

// The extra log paths belong to the log files' step: with the log files
// switched off none of them is collected, and each is named once, with
// that reason, whether it could have been collected or not.
TEST_F(PackageAssemblyTest, ExtraLogPathsWithTheLogFilesSwitchedOffAreNamedAsSuch) {
  const std::wstring kept = folder_.write("logs/kept.log", "kept");
  const std::wstring gone = folder_.path("logs/gone.log");
  UnaddedFiles unadded;
  EXPECT_EQ(GenerateSupportPackage(nullptr, {kept, gone, kept}, {}, {}, PackageInfo, &unadded), 0u);
  ASSERT_EQ(unadded.logPaths.size(), 2u);
  EXPECT_EQ(unadded.logPaths[0].path, kept);
  EXPECT_EQ(unadded.logPaths[1].path, gone);
  for (const UnaddedFile& file : unadded.logPaths) EXPECT_TRUE(file.logFilesOff) << file.path;
  const std::vector<std::string> names = namesOf(package());
  EXPECT_EQ(std::find(names.begin(), names.end(), to_utf8(kept.substr(1))), names.end());
}

TEST_F(PackageAssemblyTest, ExtraLogPathsNameFilesOrMatchingFilesOfAFolder) {
  folder_.write("applog/a.log", "a");
  folder_.write("applog/b.log", "b");
  folder_.write("applog/c.txt", "c");
  const std::wstring single = folder_.write("single/only.txt", "only");
  // A folder: its own files, as the help's "file or folder" says.
  folder_.write("whole/w1.log", "w1");
  folder_.write("whole/sub/w2.log", "w2");
  EXPECT_EQ(generate(PackageLogs, nullptr,
                     {folder_.path("applog/*.log"), folder_.path("nowhere/*.log"), single,
                      folder_.path("whole")}),
            0u);
  std::vector<std::string> names = namesOf(package());
  const std::string base = folder_.native().substr(1);
  std::vector<std::string> expected{"Caddiwex.log",         base + "/applog/a.log",
                                    base + "/applog/b.log", base + "/single/only.txt",
                                    base + "/whole/w1.log", "plan/fixture-logs.txt"};
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_TRUE(logged("[error", "nowhere"));
}

// The user's path is literal: "%...%" is part of a name, never a plan
// variable, and "*" or "?" in a folder's name never starts a walk of its
// parent; only a final name with a wildcard is a mask.
TEST_F(PackageAssemblyTest, ExtraLogPathsAreLiteralButForAFinalWildcardName) {
  folder_.write("100%done%/x.log", "x");
  folder_.write("%PackageFixture%/v.log", "v");
  folder_.write("fixture/f.log", "f");  // what the variable would name
  folder_.write("a*b/x.log", "x");
  folder_.write("a*b/sub/z.log", "z");
  folder_.write("aXb/w.log", "w");
  folder_.write("aXb/sub/y.log", "y");
  folder_.write("q?r/m.log", "m");
  folder_.write("q?r/m.txt", "t");
  folder_.write("qXr/n.log", "n");
  folder_.write("lit/%PackageFixture%.log", "p");
  folder_.write("lit/fixture.log", "f");
  EXPECT_EQ(
      generate(PackageLogs, nullptr,
               {folder_.path("100%done%"), folder_.path("%PackageFixture%"), folder_.path("a*b"),
                folder_.path("q?r/*.log"), folder_.path("lit/%PackageFixture%.log")}),
      0u);
  std::vector<std::string> names = namesOf(package());
  const std::string base = folder_.native().substr(1);
  std::vector<std::string> expected{
      "Caddiwex.log",         base + "/100%done%/x.log", base + "/%PackageFixture%/v.log",
      base + "/a*b/x.log",    base + "/q?r/m.log",       base + "/lit/%PackageFixture%.log",
      "plan/fixture-logs.txt"};
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

TEST_F(PackageAssemblyTest, FullDumpPathComesFromTheStoreOnly) {
  std::wstring path;
  EXPECT_EQ(GetFullDumpPath(path), win::ERROR_FILE_NOT_FOUND);

  struct Case {
    win::DWORD type;
    std::string data;
    std::uint32_t code;
    std::wstring path;
  };
  const std::string text =
      unicode::wide_to_utf16le(L"%DUMPROOT%/MEMORY.DMP") + std::string(2, '\0');
  const Case cases[] = {
      {win::REG_EXPAND_SZ, text, 0, L"%DUMPROOT%/MEMORY.DMP"},
      {win::REG_SZ, unicode::wide_to_utf16le(L"/var/crash/x.dmp"), 0, L"/var/crash/x.dmp"},
      {win::REG_DWORD, std::string(4, '\1'), win::ERROR_DATATYPE_MISMATCH, L""},
      {win::REG_SZ, unicode::wide_to_utf16le(std::wstring(600, L'd')), 0, std::wstring(600, L'd')},
  };
  for (const Case& c : cases) {
    win::HKEY key{};
    ASSERT_EQ(
        win::reg_create_key(win::HKEY_LOCAL_MACHINE, kCrashControl, 0, win::KEY_ALL_ACCESS, &key),
        0);
    ASSERT_EQ(win::reg_set_value(key, L"DumpFile", c.type, c.data.data(),
                                 static_cast<win::DWORD>(c.data.size())),
              0);
    win::reg_close_key(key);
    EXPECT_EQ(GetFullDumpPath(path), c.code);
    EXPECT_EQ(path, c.path);
  }
}

TEST_F(PackageAssemblyTest, AMissingFullDumpIsLoggedAndThePackageStillUsesZip64) {
  product_.set_string(win::HKEY_LOCAL_MACHINE, kCrashControl, L"DumpFile",
                      folder_.path("gone/MEMORY.DMP"));
  EXPECT_EQ(generate(PackageFullDumps), 0u);
  EXPECT_TRUE(logged("[error", "(GenerateFulldumps)"));
  EXPECT_EQ(namesOf(package()), (std::vector<std::string>{"Caddiwex.log"}));
  EXPECT_TRUE(testing::ReadZip(readFile(folder_.native("out/package.zip"))).zip64End);
}

TEST(UiResourcesListing, ListsEveryFileWithItsDigestInUtf8Lines) {
  testing::TempFolder folder;
  folder.write("program/resources/b/\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.txt", "abc");
  folder.write("program/resources/empty.bin", "");
  folder.mkdir("program/gui_resources");
  folder.write("program/Skelvane.dll", "skel");
  fs::create_symlink("/etc/hostname", folder.native("program/resources/link"));
  const std::string base = folder.native("program");
  const testing::TestRun run(L"", folder.path("program"));
  const std::string text = UiResourcesListing(run.run());
  // The order within a folder is the listing's; compare the lines as a set.
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find("\r\n", start);
    ASSERT_NE(end, std::string::npos) << "every line ends with CR LF";
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  ASSERT_EQ(lines.size(), 4u) << text;
  std::sort(lines.begin(), lines.begin() + 2);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       base + "/resources/b/\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.txt - "
                              "a9993e364706816aba3e25717850c26c9cd0d89d",
                       base + "/resources/empty.bin - Computing hash failed.",
                       base + "/libcef.dll - Computing hash failed.",
                       base + "/Skelvane.dll - a2e1624675eea625227a1db92ac837168c03d094"}));
}

// A cancel never waits for the digests of the product's files.
TEST(UiResourcesListing, ACancelLeavesTheFilesUnread) {
  testing::TempFolder folder;
  folder.write("program/resources/a.txt", "abc");
  folder.write("program/Skelvane.dll", "skel");
  const std::string base = folder.native("program");
  testing::TestRun run(L"", folder.path("program"));
  run.state().cancel.store(1);
  EXPECT_EQ(UiResourcesListing(run.run()), base + "/resources/a.txt - Computing hash failed.\r\n" +
                                               base + "/libcef.dll - Computing hash failed.\r\n" +
                                               base + "/Skelvane.dll - Computing hash failed.\r\n");
}

TEST(UiResourcesListing, WithoutAProgramFolderNothingIsRead) {
  // What the working folder holds must not pass for the product's files.
  testing::TempFolder folder;
  folder.write("resources/ui.json", "ui");
  folder.write("libcef.dll", "cef");
  testing::EngineLog log;
  const fs::path previous = fs::current_path();
  fs::current_path(folder.native());
  const testing::TestRun run;
  const std::string text = UiResourcesListing(run.run());
  fs::current_path(previous);
  EXPECT_EQ(text, "");
  EXPECT_TRUE(log.has("[info", "no product program folder")) << log.text();
}

}  // namespace
}  // namespace vrl::support_fwk
