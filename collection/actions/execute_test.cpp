/*
 * Drives the execute action from the plan side, through ExecuteAction or an XmlProcessor, against
 * a package fixture, and judges each run by four results: the leaf's text (or its lack), the
 * entries closePackage returns, the run's unsaved-file notes, and whether the private temporary
 * folder was left empty. The fixture points TMPDIR at a folder of its own and shortens the
 * launcher's kill grace. Its destructor restores that grace, the five-minute time limit and the
 * cancel flag, so tests that shorten the limit or terminate the engine do not affect later tests.
 */
#include "collection/actions/execute.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "collection/engine/xml_processor.h"
#include "collection/testing/engine_log.h"
#include "collection/testing/package_fixture.h"
#include "collection/testing/plan_fixture.h"
#include "core/process/child_process.h"
#include "core/testing/process_watch.h"
#include "core/testing/source_dir.h"
#include "platform/host_paths.h"
#include "platform/unicode.h"
#include "platform/win32.h"

namespace vrl::support_fwk {
namespace {

using std::chrono::milliseconds;
using testing::PackageEntries;

// The absolute path of a shell script under the source tree's testdata, as a wide string to splice
// into a command line.
std::wstring script(const char* name) {
  return files::wide_path(
      (vrl::testing::source_dir() / "collection/testdata/execute" / name).string());
}

// The leaf's text; none without a value.
std::optional<std::wstring> leafText(const cNode& node) {
  const auto* leaf = dynamic_cast<const cLeaf*>(&node);
  if (leaf == nullptr || !leaf->HasValue()) return std::nullopt;
  const std::vector<std::uint8_t>& bytes = leaf->Value();
  // Leaf values are held as UTF-16LE bytes; one trailing NUL is dropped. An empty output gives "",
  // while a failed run gives nullopt, and the tests rely on that difference.
  std::wstring text = unicode::utf16le_to_wide(std::string(bytes.begin(), bytes.end()));
  if (!text.empty() && text.back() == L'\0') text.pop_back();
  return text;
}

// A package, a private temporary folder of its own, quick kills, and the
// plan's items as the interpreter hands them over.
class ExecuteTest : public testing::PackageFixture {
 protected:
  // TMPDIR set to temp_ puts the run's temporary folder under it, which temporaryFiles can then
  // inspect. A 100 ms kill grace keeps the time-limit and terminate tests short.
  ExecuteTest() : tmpdir_("TMPDIR", temp_.native()) {
    saved_ = systools::get_launcher_settings();
    systools::launcher_settings quick = saved_;
    quick.kill_grace = milliseconds(100);
    systools::set_launcher_settings(quick);
  }
  ~ExecuteTest() override {
    systools::set_launcher_settings(saved_);
    SetExecuteTimeLimit(std::chrono::minutes(5));
    // Cleared so that a cancel left by TerminateSupport does not end the next test's runs at once.
    runState().cancel = 0;
  }

  std::unique_ptr<cNode> execute(const std::wstring& attributes) {
    cFolder folder;
    // Set to -1 first, so that the check below shows MakeExecuteLeaf really set the folder to 0.
    folder.SetStatus(-1);
    auto leaf = ExecuteAction(
        XmlNode::parseString(L"<item action=\"execute\" " + attributes + L"/>"), &folder);
    EXPECT_EQ(folder.Status(), 0);
    EXPECT_EQ(leaf->Status(), 0);
    return leaf;
  }

  // What the private temporary folder holds.
  std::vector<std::string> temporaryFiles() const {
    std::vector<std::string> names;
    // Lists the files one level down, in each run folder beneath temp_. It treats every entry of
    // temp_ as a folder, so it is only called in tests that put nothing else there.
    for (const auto& folder : std::filesystem::directory_iterator(temp_.native()))
      for (const auto& file : std::filesystem::directory_iterator(folder.path()))
        names.push_back(file.path().filename().string());
    return names;
  }

  testing::TempFolder temp_;
  // Declared after temp_ because members are built in declaration order and its initializer reads
  // temp_.native().
  testing::ScopedEnv tmpdir_;
  systools::launcher_settings saved_;
};

// A fake system tree under root_ is handed to the packed tool through the host-path prefix, and
// its report must list each autostart source. linked.desktop is reported disabled because of
// Hidden=True, off.desktop because of X-GNOME-Autostart-enabled=false, and the FIFO gets no line
// at all.
TEST_F(ExecuteTest, ThePackedToolListsTheAutostartEntriesPlantedInItsRoot) {
  const std::string root = root_.native();
  root_.write("etc/xdg/autostart/agent.desktop",
              "[Desktop Entry]\nName=Agent\nExec=/usr/bin/agent --tray\n");
  // A link into /usr/share is read through; a FIFO is never opened.
  root_.write("usr/share/applications/linked.desktop",
              "[Desktop Entry]\nName=Linked\nExec=/usr/bin/linked\nHidden=True\n");
  ASSERT_EQ(::symlink(root_.native("usr/share/applications/linked.desktop").c_str(),
                      root_.native("etc/xdg/autostart/linked.desktop").c_str()),
            0);
  ASSERT_EQ(::mkfifo(root_.native("etc/xdg/autostart/fifo.desktop").c_str(), 0600), 0);
  root_.write("home/.config/autostart/off.desktop",
              "[Desktop Entry]\nName=Off\nExec=/usr/bin/off\nX-GNOME-Autostart-enabled=false\n");
  root_.write("lib/systemd/system/backup.service", "[Service]\nExecStart=/usr/bin/backup -d\n");
  root_.mkdir("etc/systemd/system/multi-user.target.wants");
  // The link's target is absolute and outside root_. The expected line still carries its
  // ExecStart, so the tool resolves the target under the prefix.
  ASSERT_EQ(
      ::symlink("/lib/systemd/system/backup.service",
                root_.native("etc/systemd/system/multi-user.target.wants/backup.service").c_str()),
      0);
  root_.write("etc/crontab", "# m h dom mon dow user command\n@reboot root /usr/bin/warmup\n");
  root_.write("etc/rc.local", "#!/bin/sh\n");
  ::chmod(root_.native("etc/rc.local").c_str(), 0755);
  // Handed to the tool on its command line.
  const platform::scoped_host_paths prefix_paths(
      platform::current_host_paths()->with_folder_prefix(root));
  // Points HOME into the tree, so the report includes home/.config/autostart/off.desktop.
  testing::ScopedEnv home("HOME", root_.native("home"));

  const std::unique_ptr<cNode> leaf = execute(
      L"commandLine=\"%IDR_BIN_RUNVALE% /quiet /save %OutputFilePath%\" "
      L"archiveFilePath=\"Dobrin\\Runvale.exec\"");
  // The short description is the command line exactly as written, before any placeholder is
  // replaced.
  EXPECT_EQ(leaf->ShortDesc(),
            std::optional<std::wstring>(L"%IDR_BIN_RUNVALE% /quiet /save %OutputFilePath%"));
  EXPECT_EQ(leafText(*leaf), L"Dobrin\\Runvale.exec");
  // The output file lived in the run's folder only until it was added to the package.
  EXPECT_EQ(temporaryFiles(), std::vector<std::string>{});
  EXPECT_TRUE(workIsEmpty());
  EXPECT_EQ(closePackage(false),
            (PackageEntries{{"Dobrin/Runvale.exec",
                             "xdg\tenabled\t" + root +
                                 "/etc/xdg/autostart/agent.desktop\tAgent\t/usr/bin/agent --tray\n"
                                 "xdg\tdisabled\t" +
                                 root +
                                 "/etc/xdg/autostart/linked.desktop\tLinked\t/usr/bin/linked\n"
                                 "xdg\tdisabled\t" +
                                 root +
                                 "/home/.config/autostart/off.desktop\tOff\t/usr/bin/off\n"
                                 "systemd\tenabled\t" +
                                 root +
                                 "/etc/systemd/system/multi-user.target.wants/"
                                 "backup.service\tbackup.service\t/usr/bin/backup -d\n"
                                 "cron\tenabled\t" +
                                 root +
                                 "/etc/crontab\t@reboot root\t/usr/bin/warmup\n"
                                 "rc.local\tenabled\t" +
                                 root + "/etc/rc.local\trc.local\t" + root + "/etc/rc.local\n"}}));
}

// The tool's report is a new file: a name that exists, a link to someone
// else's file included, is neither followed nor replaced.
TEST_F(ExecuteTest, ThePackedToolWritesOnlyAFileItMade) {
  root_.write("victim.txt", "precious");
  root_.write("existing.txt", "earlier");
  ASSERT_EQ(::symlink(root_.native("victim.txt").c_str(), root_.native("link.txt").c_str()), 0);
  const struct {
    const char* name;
    std::uint32_t exitCode;
  } cases[] = {{"link.txt", 1}, {"existing.txt", 1}, {"new.txt", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls extractResource directly and passes /prefix by hand. The const `tool` stays alive
    // through run(), because the /proc/self/fd path it put into the arguments only works while its
    // descriptor is open.
    std::vector<std::wstring> arguments{L"%IDR_BIN_RUNVALE%", L"/quiet",  L"/save",
                                        root_.path(c.name),   L"/prefix", root_.path()};
    const UnpackedTool tool = Files::extractResource(arguments);
    // An existing name or a symlink makes the tool exit 1 without writing. Only new.txt is
    // created, with exit 0.
    EXPECT_EQ(systools::process(arguments, systools::infinite_wait).run(), c.exitCode);
  }
  std::ifstream victimFile(root_.native("victim.txt"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victimFile), {}), "precious");
  std::ifstream existingFile(root_.native("existing.txt"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(existingFile), {}), "earlier");
  EXPECT_TRUE(std::filesystem::is_symlink(root_.native("link.txt")));
  EXPECT_TRUE(std::filesystem::is_regular_file(root_.native("new.txt")));
}

TEST_F(ExecuteTest, CommandsThatCannotRunLeaveNoValueAndAddNothing) {
  const std::wstring noOutput = L"/bin/sh -c \"exit 0\" %OutputFilePath%";
  const struct {
    std::wstring attributes;
    const char* logged;
  } cases[] = {
      {L"commandLine=\"/bin/sh -c true\" archiveFilePath=\"x\\y.txt\"",
       "Files::createOutputFilePath placeholder not found"},
      {L"commandLine=\"%IDR_BIN_NOPE% /save %OutputFilePath%\" archiveFilePath=\"x\\y.txt\"",
       "unknown resource 'IDR_BIN_NOPE'"},
      {L"commandLine=\"%IDR_BIN_RUNVALE /save\" archiveFilePath=\"x\\y.txt\"",
       "end of bin prefix not found"},
      {L"commandLine=\"sh -c true\"", "Unable to create process"},
      {L"commandLine=\"sh -c true &gt; x\" archiveFilePath=\"x\\y.txt\"",
       "Unable to create process"},
      {L"commandLine=\"" + noOutput + L"\" archiveFilePath=\"x\\y.txt\"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_utf8(c.attributes));
    testing::EngineLog log;
    EXPECT_EQ(leafText(*execute(c.attributes)), std::nullopt);
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.has("[error", c.logged)) << log.text();
    }
  }
  EXPECT_TRUE(closePackage(false).empty());
  // Even the failed runs leave nothing: each reserved output name is deleted again before the tool
  // runs.
  EXPECT_EQ(temporaryFiles(), std::vector<std::string>{});
}

// A limit the starter set keeps a tool's output out of the package: past the
// file-size limit its captured output cannot be saved, and without a
// descriptor left the tool cannot even be run and waited for. The run names
// the entry the package lacks, with why.
TEST_F(ExecuteTest, AToolsOutputALimitKeepsOutIsNamedWithTheLimit) {
  const std::wstring sh = L"/bin/sh ";
  const struct {
    const char* what;
    int resource;
    std::wstring attributes;
    std::uint32_t reason;
  } cases[] = {
      {"the file size", RLIMIT_FSIZE,
       L"commandLine=\"" + sh + script("print_10000.sh") +
           L" &gt; x\" archiveFilePath=\"a\\big.txt\"",
       win::ERROR_FILE_TOO_LARGE},
      {"descriptors", RLIMIT_NOFILE,
       L"commandLine=\"" + sh + script("echo_argv.sh") +
           L" &gt; x\" archiveFilePath=\"a\\argv.txt\"",
       win::ERROR_TOO_MANY_OPEN_FILES},
  };
  // Ignoring SIGXFSZ makes a write past RLIMIT_FSIZE fail with an error instead of killing the
  // test process.
  const auto old = ::signal(SIGXFSZ, SIG_IGN);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(c.resource, &saved), 0);
    rlimit low = saved;
    // Room for 1000 bytes, or for no descriptor: the lowest free number is
    // past the limit.
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    // Every number below the lowest free descriptor is in use. For example, if lowest is 7, then 0
    // to 6 are taken, and a limit of 7 leaves no descriptor to open.
    low.rlim_cur = c.resource == RLIMIT_FSIZE ? 1000 : static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(c.resource, &low), 0);
    std::unique_ptr<cNode> leaf;
    {
      testing::EngineLog log;
      cFolder folder;
      leaf = ExecuteAction(
          XmlNode::parseString(L"<item action=\"execute\" " + c.attributes + L"/>"), &folder);
    }
    // Restored before any expectation, so the checks and the next case run without the reduced
    // limit.
    ASSERT_EQ(::setrlimit(c.resource, &saved), 0);
    EXPECT_EQ(leafText(*leaf), std::nullopt);
    // archiveName turns "\" into "/", so NoteUnsaved records "a/big.txt" for "a\big.txt".
    const std::wstring entry = c.resource == RLIMIT_FSIZE ? L"a/big.txt" : L"a/argv.txt";
    const std::vector<UnaddedFile> named = runContext().UnsavedFiles();
    EXPECT_TRUE(std::any_of(named.begin(), named.end(), [&](const UnaddedFile& file) {
      return file.path == entry && file.code == c.reason;
    })) << to_utf8(entry);
  }
  ::signal(SIGXFSZ, old);
  EXPECT_TRUE(closePackage(false).empty());
  EXPECT_EQ(temporaryFiles(), std::vector<std::string>{});
}

TEST_F(ExecuteTest, OutputsReachTheLeafOrThePackage) {
  // Two blanks inside the value. Variables are expanded after the line is split, so both the bare
  // and the quoted use stay single arguments, "[two  words]" in the package.
  testing::ScopedEnv value("VRL_TEST_VALUE", "two  words");
  const std::wstring sh = L"/bin/sh ";
  const std::unique_ptr<cNode> argv =
      execute(L"commandLine=\"" + sh + script("echo_argv.sh") +
              L" %VRL_TEST_VALUE% &quot;%VRL_TEST_VALUE%&quot; plain &gt; ignored\" "
              L"archiveFilePath=\"out/argv.txt\"");
  EXPECT_EQ(leafText(*argv), L"out/argv.txt");
  const std::unique_ptr<cNode> written =
      execute(L"commandLine=\"" + sh + script("write_output.sh") +
              L" %OutputFilePath%.txt\" archiveFilePath=\"out\\written\"");
  EXPECT_EQ(leafText(*written), L"out\\written");

  const struct {
    const char* script;
    std::wstring text;
  } leaves[] = {
      {"print_10000.sh", std::wstring(4095, L'x')},
      {"flood_stderr.sh", L"done\n"},
      {"echo_argv.sh", L""},
  };
  for (const auto& c : leaves) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(leafText(*execute(L"commandLine=\"" + sh + script(c.script) + L"\"")), c.text);
  }

  const PackageEntries entries = closePackage(false);
  // Only the two archiving runs add entries; the leaf-only runs add none.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (std::pair<std::string, std::string>{
                            "out/argv.txt", "[two  words]\n[two  words]\n[plain]\n"}));
  EXPECT_EQ(entries[1].first, "out/written");
  EXPECT_EQ(entries[1].second.substr(entries[1].second.size() - 8), ".tmp.txt");
  // A bare name, which the tool's working directory, the run's own folder,
  // resolves; the file is gone from there again.
  EXPECT_EQ(entries[1].second.rfind("vrl", 0), 0u) << entries[1].second;
  // The tool got a bare name, which its working directory, the run's folder, resolves.
  EXPECT_EQ(entries[1].second.find('/'), std::string::npos) << entries[1].second;
  EXPECT_EQ(temporaryFiles(), std::vector<std::string>{});
  EXPECT_TRUE(workIsEmpty());
}

TEST_F(ExecuteTest, AForeignFolderPlantedInTheTemporaryFolderCostsNoOutput) {
  // Both places get_temp_directory looks hold a link of someone else's.
  testing::TempFolder system;
  const platform::scoped_host_paths prefix(
      platform::current_host_paths()->with_folder_prefix(system.native()));
  // The name a shared temporary folder would take, planted as a link in both the prefixed /tmp and
  // TMPDIR.
  const std::string name = "caddiwex-" + std::to_string(::geteuid());
  system.mkdir("tmp/elsewhere");
  ASSERT_EQ(::symlink(system.native("tmp/elsewhere").c_str(), system.native("tmp/" + name).c_str()),
            0);
  ASSERT_EQ(::symlink(system.native("tmp/elsewhere").c_str(), temp_.native(name).c_str()), 0);
  const std::unique_ptr<cNode> leaf = execute(L"commandLine=\"/bin/sh " + script("echo_argv.sh") +
                                              L" one &gt; x\" archiveFilePath=\"out/one.txt\"");
  EXPECT_EQ(leafText(*leaf), L"out/one.txt");
  EXPECT_EQ(closePackage(false), (PackageEntries{{"out/one.txt", "[one]\n"}}));
  // The run's private folder never followed either link, so the target stayed empty and the output
  // still reached the package.
  EXPECT_TRUE(std::filesystem::is_empty(system.native("tmp/elsewhere")));
}

// Each tool waits for the other, so run one after the other the first would
// wait until its limit and the second after it.
TEST_F(ExecuteTest, ToolsOfACategoryRunSideBySideEachSettingItsOwnLeaf) {
  // Five seconds instead of five minutes, so a serial run would fail within seconds.
  SetExecuteTimeLimit(std::chrono::seconds(5));
  const std::string fifo = temp_.native("meet");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // cat blocks opening the FIFO until this writer opens it. Each run waits on the other, so both
  // must be on workers at once.
  temp_.write("writer.sh", "echo met > '" + fifo + "'\n");
  const std::wstring plan =
      L"<item shortDesc=\"F\"><item action=\"execute\" commandLine=\"/bin/cat " +
      files::wide_path(fifo) + L"\"/><item action=\"execute\" commandLine=\"/bin/sh " +
      temp_.path("writer.sh") + L"\"/></item>";
  cNode root;
  {
    // The leaves are read only after the processor's scope ends.
    XmlProcessor processor(runContext(), false, &root);
    processor.processChildren(testing::category_of(L"info", plan));
  }
  ASSERT_EQ(root.GetChildCount(), 1u);
  const cNode& folder = *root.Children()[0];
  ASSERT_EQ(folder.GetChildCount(), 2u);
  EXPECT_EQ(folder.Status(), 0);
  EXPECT_EQ(leafText(*folder.Children()[0]), L"met\n");
  // The writer prints nothing, so its leaf has an empty value rather than none.
  EXPECT_EQ(leafText(*folder.Children()[1]), L"");
}

// Both process ids the sleeper tells.
std::pair<pid_t, pid_t> pidsOf(const std::string& text) {
  std::istringstream in(text);
  // Both start at 0, so output without ids leaves them at 0 and the loop below tries again.
  pid_t child = 0, grandchild = 0;
  in >> child >> grandchild;
  return {child, grandchild};
}

TEST_F(ExecuteTest, ARunThatOutlivesItsLimitIsKilledWithItsWholeGroup) {
  // A loaded machine can spend a short limit before the shell tells its ids;
  // a longer limit is then tried, since only a run that told them shows whom
  // the kill reached.
  pid_t child = 0, grandchild = 0;
  // Each limit is tried in turn until the shell manages to print both ids before it is killed.
  for (const milliseconds limit : {milliseconds(300), milliseconds(3000), milliseconds(30000)}) {
    SetExecuteTimeLimit(limit);
    const std::unique_ptr<cNode> leaf =
        execute(L"commandLine=\"/bin/sh " + script("sleeper.sh") + L"\"");
    std::tie(child, grandchild) = pidsOf(to_utf8(leafText(*leaf).value_or(L"")));
    if (grandchild > 0) break;
  }
  ASSERT_GT(grandchild, 0);
  // Zero wait: run() has already reaped the direct child.
  EXPECT_TRUE(testing::EndsWithin(child, milliseconds(0)));  // reaped by the run
  // The grandchild is ended only through the process-group kill, which is why it gets ten seconds.
  EXPECT_TRUE(testing::EndsWithin(grandchild, milliseconds(10000)));
}

TEST_F(ExecuteTest, TerminatingTheEngineEndsARunningTool) {
  const std::string fifo = temp_.native("pids");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::unique_ptr<cNode> leaf;
  std::thread runner([&] {
    leaf = execute(L"commandLine=\"/bin/sh " + script("sleeper.sh") + L" " +
                   files::wide_path(fifo) + L"\"");
  });
  std::string text;
  // Opening the FIFO blocks until the sleeper opens it to write its ids, so TerminateSupport lands
  // while the tool is running.
  std::getline(std::ifstream(fifo), text);  // the tool runs once it told its ids
  TerminateSupport();
  runner.join();
  const auto [child, grandchild] = pidsOf(text);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(testing::EndsWithin(child, milliseconds(0)));
  EXPECT_TRUE(testing::EndsWithin(grandchild, milliseconds(10000)));
  // The terminated run still sets its leaf, with an empty value, unlike a run that failed.
  EXPECT_EQ(leafText(*leaf), L"");
}

}  // namespace
}  // namespace vrl::support_fwk
