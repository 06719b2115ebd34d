/*
 * Tests the health reports from the writers' exact bytes up to whole runs through the plan
 * interpreter. Writers are called directly; report runs go through runReport, which parses one
 * item and calls RunHealthReport while a HealthPackage holds an open package whose entries are
 * then read back. Tools are shell scripts under a temporary folder that VRL_FOLDER_PREFIX and the
 * host paths point to, while systemd and the Network List Manager are replaced through the test
 * hooks and test doubles. Each hook or setting a test changes is set back before the next test.
 */
#include "collection/collectors/health_reports.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "collection/collectors/report_gatherer.h"
#include "collection/engine/plan_variables.h"
#include "collection/engine/xml_processor.h"
#include "collection/testing/engine_log.h"
#include "collection/testing/health_package.h"
#include "collection/testing/plan_fixture.h"
#include "core/files/file_handle.h"
#include "core/process/child_process.h"
#include "core/testing/child_output.h"
#include "core/testing/temp_folder.h"
#include "core/text/text.h"
#include "netenv/testing/fake_network_list.h"
#include "platform/host_paths.h"
#include "platform/shortages.h"
#include "platform/thread_cancel.h"
#include "platform/unicode.h"
#include "testing/installed_product.h"
#include "testing/systemd_standin.h"

namespace vrl::support_fwk {
namespace {

// The same three bytes the writers put first.
constexpr char kMark[] = "\xEF\xBB\xBF";

// The attributes are pasted into the item's tag, so an empty string gives an item with no job at
// all.
void runReport(const std::wstring& attributes) {
  const XmlNode item = XmlNode::parseString(L"<item action=\"health\" " + attributes + L"/>");
  // An ASSERT in a void helper returns only from the helper; the calling test goes on but is
  // already marked failed.
  ASSERT_FALSE(item.isEmpty());
  RunHealthReport(item);
}

// unreadable keeps an empty image path, so FormatProcessList drops it: two of them give the mark
// alone, and four entries give two lines joined by one CR LF with none before or after.
TEST(HealthWritersTest, TextReportsBeginWithTheMarkAndEndWithoutALineBreak) {
  systools::ProcessEntry unreadable, first, second;
  first.image_path = L"/usr/sbin/sshd";
  // The path goes through the narrow-to-wide conversion, and the expected bytes are what to_utf8
  // makes of its output.
  second.image_path = unicode::path_to_wide("/opt/bad\xFFname");
  EXPECT_EQ(FormatProcessList({}), kMark);
  EXPECT_EQ(FormatProcessList({unreadable, unreadable}), kMark);
  EXPECT_EQ(FormatProcessList({unreadable, first, unreadable, second}),
            std::string(kMark) + "/usr/sbin/sshd\r\n/opt/bad\xEF\xBF\xBDname");
  // CR LF inside a dump is kept as is, and one more CR LF joins the two dumps.
  EXPECT_EQ(FormatNlmNetworks({L"Name: home\r\nCategory: private", L"Name: caf\u00E9"}),
            std::string(kMark) + "Name: home\r\nCategory: private\r\nName: caf\xC3\xA9");
  const std::vector<std::uint8_t> raw = {0x00, 0xFF, '\r', '\n', 'x'};
  // The expected string needs its length because of the NUL at its start; tool output gets no
  // mark.
  EXPECT_EQ(FormatToolOutput(raw), std::string("\x00\xFF\r\nx", 5));
}

// States are printed as numbers, and an empty list gives the mark alone.
TEST(HealthWritersTest, ServicesAndDriversAreNamesWithTheirStates) {
  systools::ServiceManager::ServiceEntry ssh, cron;
  ssh.service_name = L"ssh.service";
  ssh.status.dwCurrentState = 4;
  cron.service_name = L"cr\u00F6n.service";
  cron.status.dwCurrentState = 1;
  EXPECT_EQ(FormatServiceList({}), kMark);
  EXPECT_EQ(FormatServiceList({ssh}), std::string(kMark) + "ssh.service: 4");
  EXPECT_EQ(FormatServiceList({ssh, cron}),
            std::string(kMark) + "ssh.service: 4\r\ncr\xC3\xB6n.service: 1");
}

// Services from systemd's manager, drivers from the kernel's modules.
TEST(HealthServicesTest, ServiceAndDriverListsComeFromTheServiceManager) {
  // Skips, with the reason SystemdStandIn gives, where it cannot run.
  if (const std::string why = testing::SystemdStandIn::unavailable(); !why.empty())
    GTEST_SKIP() << why;
  testing::SystemdStandIn::Options options;
  // ssh keeps the default state and reports 4, cron is inactive and reports 1; the report has cron
  // first although the options list ssh first, so the order comes from the enumeration.
  options.units = {{.name = "ssh.service", .description = "OpenBSD Secure Shell server"},
                   {.name = "cron.service", .active_state = "inactive"}};
  testing::SystemdStandIn manager(options);
  testing::TempFolder root;
  // Drivers are read from this module list under the redirected root, and each loaded module
  // reports 4.
  root.write("proc/modules",
             "ext4 1024000 1 - Live 0x0000000000000000\n"
             "snd_hda_intel 61440 2 - Live 0x0000000000000000\n");
  root.write("proc/filesystems", "nodev\tsysfs\n\text4\n");
  // Points host paths below the temporary root for as long as this scope lives.
  const platform::scoped_host_paths machine(platform::current_host_paths()->below(root.native()));
  // Services come from the given address; the source is reset only after both reports ended, since
  // the hook must not change while one runs.
  SetServiceSourceForTesting({{manager.address()}});
  testing::HealthPackage package;
  runReport(L"job=\"servicesReport\"");
  runReport(L"job=\"driversReport\"");
  SetServiceSourceForTesting({});
  // Closing the package makes its entries readable.
  const testing::PackageEntries entries = package.closeAndRead();
  EXPECT_EQ(package.entry(entries, "health/ServiceList.txt"),
            std::string(kMark) + "cron.service: 1\r\nssh.service: 4");
  EXPECT_EQ(package.entry(entries, "health/DriverList.txt"),
            std::string(kMark) + "ext4: 4\r\nsnd_hda_intel: 4");
}

// Exactly one CR LF is trimmed at each end: two at the start leave one, a lone LF or CR is kept,
// and input shorter than a CR LF is untouched.
TEST(ToolCaptureTest, OneLineBreakIsTrimmedAtEachEnd) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"\r\nabc\r\n", "abc"}, {"\r\n\r\n", ""}, {"x", "x"},
      {"abc", "abc"},         {"\r\n", ""},     {"\r\n\r\nabc\r\n\r\n", "\r\nabc\r\n"},
      {"\nabc\n", "\nabc\n"}, {"\r", "\r"},     {"", ""},
      {"\r\nx", "x"},         {"x\r\n", "x"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes(c.in.begin(), c.in.end());
    health::TrimLineBreaks(bytes);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.out) << ::testing::PrintToString(c.in);
  }
  // The tool path is always quoted, and arguments follow after one space only when there are any.
  EXPECT_EQ(health::ToolCommandLine(L"/usr/bin/ss", L""), L"\"/usr/bin/ss\"");
  EXPECT_EQ(health::ToolCommandLine(L"/a b/ss", L"-tuanp"), L"\"/a b/ss\" -tuanp");
}

// Fake tools under $VRL_FOLDER_PREFIX, a package open in the engine, and
// the settings a test changes put back.
class HealthToolTest : public ::testing::Test {
 protected:
  // root_ is declared first, so it exists before the two members whose initializers read its path;
  // reordering the fields would break that.
  HealthToolTest()
      : prefix_("VRL_FOLDER_PREFIX", root_.native()),
        prefix_paths_(platform::current_host_paths()->with_folder_prefix(root_.native())) {}
  // Puts back settings that outlive the test: tool limits, the launcher's grace, and an unbounded
  // worker count.
  ~HealthToolTest() override {
    health::SetToolSettings({});
    systools::set_launcher_settings({});
    XmlProcessor::SetWorkerLimitForTesting(SIZE_MAX);
  }

  // An executable shell script at usr/<folder>/<name>.
  void tool(const std::string& path, const std::string& body) {
    // write makes the parent folders; chmod makes the script executable so the launcher can start
    // it.
    root_.write("usr/" + path, "#!/bin/sh\n" + body);
    ::chmod(root_.native("usr/" + path).c_str(), 0755);
  }
  std::string file(const std::string& name) { return root_.native(name); }
  // Whether the process is gone (reaped, not only ended).
  static bool gone(const std::string& pidFile) {
    std::ifstream in(pidFile);
    pid_t pid = 0;
    if (!(in >> pid) || pid <= 0) return false;
    return ::kill(pid, 0) != 0 && errno == ESRCH;
  }

  testing::TempFolder root_;
  testing::ScopedEnv prefix_;
  platform::scoped_host_paths prefix_paths_;
  testing::HealthPackage package_;
};

TEST_F(HealthToolTest, ToolReportsHoldWhatTheToolsPrinted) {
  // The script prints one CR LF before and two after; one is trimmed at each end, leaving the last
  // CR LF, and the odd byte passes unchanged.
  const std::string ipOutput = "1: lo: <LOOPBACK,UP>\n    inet 127.0.0.1/8\r\n\xFF\r\n";
  tool("sbin/ip",
       "printf '\\r\\n1: lo: <LOOPBACK,UP>\\n    inet 127.0.0.1/8\\r\\n\\377\\r\\n\\r\\n'\n");
  // /usr/bin serves when /usr/sbin has no such tool; the arguments arrive
  // one by one.
  tool("bin/ss", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
  // lshw writes its argument to standard error, which the report does not hold: only its standard
  // output is stored.
  tool("bin/lshw", "echo '<list>'; echo \"$1\" >&2\n");
  // A tool that exits with 3 and prints only to standard error still gives an entry, an empty one.
  tool("bin/journalctl", "echo only errors >&2; exit 3\n");
  runReport(L"job=\"ipConfigReport\"");
  runReport(L"job=\"netStatReport\"");
  runReport(L"job=\"netshSysportsReport\"");
  runReport(L"job=\"msInfoReport\"");
  runReport(L"job=\"netshEventsReport\"");
  EXPECT_EQ(package_.closeAndRead(),
            (testing::PackageEntries{{"health/IpConfig.txt", ipOutput},
                                     {"health/NetStat.txt", "[-tuanp]"},
                                     {"health/netsh_wfp_show_sysports.xml", "[-lntup]"},
                                     {"health/MsInfo.nfo", "<list>\n"},
                                     {"health/netsh_wfp_show_netevents.xml", ""}}));
  // No temporary file is left in the run's working folder after the stores.
  EXPECT_TRUE(package_.workContent().empty());
}

TEST_F(HealthToolTest, AMissingToolLeavesOnlyItsReportOut) {
  // ip exists and nft does not, so only the filters report fails.
  tool("sbin/ip", "echo \"$@\"\n");
  testing::EngineLog log;
  runReport(L"job=\"netshFiltersReport\"");
  runReport(L"job=\"netshStateReport\"");
  // The failure names the full command line, quoted path then arguments.
  EXPECT_TRUE(log.has("Unable to create process", "/usr/bin/nft\" list ruleset"));
  EXPECT_TRUE(log.has("Code: 0x00000002 (2)", ""));
  // The failed report still opens and closes its performance scope.
  EXPECT_TRUE(log.has("Begin: netshFiltersReport", ""));
  EXPECT_TRUE(log.has("End: netshFiltersReport", ""));
  EXPECT_EQ(
      package_.closeAndRead(),
      (testing::PackageEntries{{"health/netsh_wfp_show_state.xml", "route show table all\n"}}));
}

TEST_F(HealthToolTest, ToolsPastTheirLimitEndWithTheirOutputKept) {
  // Tools get 300 ms, and after the terminate signal the launcher waits 200 ms before killing.
  health::SetToolSettings({std::chrono::milliseconds(300)});
  systools::set_launcher_settings({.kill_grace = std::chrono::milliseconds(200)});
  tool("sbin/ip", "echo $$ > '" + file("ip.pid") + "'; echo partial; exec sleep 60\n");
  // ss ignores TERM, so only the kill after the grace ends it; ip ends at the first signal.
  tool("sbin/ss",
       "trap '' TERM; echo $$ > '" + file("ss.pid") + "'; echo stubborn; exec sleep 60\n");
  runReport(L"job=\"ipConfigReport\"");
  runReport(L"job=\"netStatReport\"");
  // Both shells must be reaped, and no child may be left in the background.
  EXPECT_TRUE(gone(file("ip.pid")));
  EXPECT_TRUE(gone(file("ss.pid")));
  EXPECT_EQ(systools::background_children(), 0u);
  // What each tool printed before its end is kept as its report.
  EXPECT_EQ(package_.closeAndRead(),
            (testing::PackageEntries{{"health/IpConfig.txt", "partial\n"},
                                     {"health/NetStat.txt", "stubborn\n"}}));
}

TEST_F(HealthToolTest, CancelEndsARunningToolAtOnce) {
  // Opening a FIFO blocks until both ends are open, so the canceller reads the pid only after the
  // tool wrote it, which is after it printed partial.
  ASSERT_EQ(::mkfifo(file("started").c_str(), 0600), 0);
  // What it prints while it ends counts too.
  tool("sbin/ip", "trap 'echo ending; exit 0' TERM; echo partial; echo $$ > '" + file("started") +
                      "'; sleep 300 & wait\n");
  // Cancels once the tool has told its id through the FIFO.
  std::thread canceller([&] {
    std::ifstream started(file("started"));
    std::string pid;
    started >> pid;
    // Kept for gone() below.
    std::ofstream(file("ip.pid")) << pid;
    // Sets the run's cancel flag while the tool sleeps.
    package_.run().state().cancel.store(1);
  });
  // Read directly: a cancelled package takes no more entries.
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::uint8_t> output =
      health::ReportGatherer::GetProcessOutput(health::SystemToolPath(L"ip"), L"address show");
  canceller.join();
  // Far below the tool's 300-second sleep, so the cancel ended it rather than the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_TRUE(gone(file("ip.pid")));
  // partial came before the signal and ending from the TERM trap; both are kept.
  EXPECT_EQ(std::string(output.begin(), output.end()), "partial\nending\n");
}

// Every tool report of the plan at once, with the interpreter's item bound
// at 2: each tool records how many ran while it started.
TEST_F(HealthToolTest, ReportsRunInParallelWithinTheItemBound) {
  // Each starting tool adds a file named by its pid here, counts the files, and removes its own
  // after 0.2 s; a count above 2 would mean three ran at once.
  root_.mkdir("running");
  const std::string running = file("running");
  const std::string body = "touch '" + running + "'/$$; ls '" + running + "' | wc -l >> '" +
                           file("counts") + "'; sleep 0.2; rm '" + running +
                           "'/$$; echo \"$0 $*\"\n";
  // Five tools serve seven jobs, since ip and ss each back two reports.
  for (const char* name : {"sbin/ip", "bin/ss", "bin/lshw", "sbin/nft", "bin/journalctl"})
    tool(name, body);
  // The fixture's destructor puts it back to SIZE_MAX.
  XmlProcessor::SetWorkerLimitForTesting(2);
  std::wstring items;
  for (const wchar_t* job :
       {L"ipConfigReport", L"netStatReport", L"msInfoReport", L"netshFiltersReport",
        L"netshEventsReport", L"netshStateReport", L"netshSysportsReport"})
    items += L"<item action=\"health\" job=\"" + std::wstring(job) + L"\"/>";
  {
    // The block ends the processor before the package is closed and read.
    XmlProcessor processor(package_.run().run(), true, nullptr);
    processor.processChildren(testing::category_of(L"logs", items));
  }
  const testing::PackageEntries entries = package_.closeAndRead();
  // Seven entries show that every item ran once.
  EXPECT_EQ(entries.size(), 7u);
  const std::string usr = root_.native("usr");
  // Each tool echoes its resolved path and arguments, which shows ip found in sbin for the state
  // report and nft in sbin for the filters.
  EXPECT_EQ(package_.entry(entries, "health/netsh_wfp_show_state.xml"),
            usr + "/sbin/ip route show table all\n");
  EXPECT_EQ(package_.entry(entries, "health/netsh_wfp_show_filters.xml"),
            usr + "/sbin/nft list ruleset\n");
  std::ifstream counts(file("counts"));
  int runs = 0;
  // Each line is one start; seven lines, none above 2.
  for (int count; counts >> count; ++runs) EXPECT_LE(count, 2);
  EXPECT_EQ(runs, 7);
}

// Job values differing only in case, an empty value, a different attribute name and no attribute
// all lead to the unknown-job error with no scope opened.
TEST(HealthDispatchTest, JobsAreMatchedExactlyUnderAJobAttributeOfAnyCase) {
  testing::HealthPackage package;
  testing::TempFolder root;
  // An empty prefix folder, so no tool is found.
  testing::ScopedEnv prefix("VRL_FOLDER_PREFIX", root.native());
  const platform::scoped_host_paths prefix_paths(
      platform::current_host_paths()->with_folder_prefix(root.native()));
  for (const wchar_t* attributes :
       {L"job=\"IpConfigReport\"", L"job=\"ipconfigreport\"", L"job=\"PingReport\"",
        L"job=\"tracerouteReport\"", L"job=\"\"", L"name=\"ipConfigReport\"", L""}) {
    testing::EngineLog log;
    runReport(attributes);
    EXPECT_TRUE(log.has("[error", "XmlProcessor::healthAction")) << to_utf8(attributes);
    EXPECT_FALSE(log.has("Begin:", "")) << to_utf8(attributes);
  }
  {
    // The attribute's name in capitals; the tool is missing, so the run
    // shows in its scope lines and its failure.
    testing::EngineLog log;
    // An upper-case attribute name still finds the job, and its scope carries the name
    // netshNeteventsReport rather than the job's.
    runReport(L"JOB=\"netshEventsReport\"");
    EXPECT_FALSE(log.has("", "XmlProcessor::healthAction"));
    EXPECT_TRUE(log.has("Begin: netshNeteventsReport", ""));
    EXPECT_TRUE(log.has("End: netshNeteventsReport", ""));
    EXPECT_TRUE(log.has("Unable to create process", "journalctl"));
  }
  // None of these runs stored anything.
  EXPECT_TRUE(package.closeAndRead().empty());
}

// An empty network list stores no file; the second run's two dumps give one entry, one dump per
// block.
TEST(HealthNlmTest, NetworksAreDumpedAndNoneStoreNothing) {
  testing::HealthPackage package;
  SetNlmNetworkDumpsForTesting([] { return std::vector<std::wstring>{}; });
  runReport(L"job=\"nlmNetworksReport\"");
  SetNlmNetworkDumpsForTesting([] {
    return std::vector<std::wstring>{L"Network: home\r\n  Connected: yes",
                                     L"Network: caf\u00E9\r\n  Connected: no"};
  });
  runReport(L"job=\"nlmNetworksReport\"");
  // Back to the Network List Manager.
  SetNlmNetworkDumpsForTesting({});
  EXPECT_EQ(
      package.closeAndRead(),
      (testing::PackageEntries{{"health/NlmNetworks.txt",
                                std::string(kMark) + "Network: home\r\n  Connected: yes\r\n"
                                                     "Network: caf\xC3\xA9\r\n  Connected: no"}}));
}

// Without a test source the report lists the process's Network List
// Manager: nothing without one, each network's dump with one, and an error
// of the listing ends the report.
TEST(HealthNlmTest, TheNetworkListManagersNetworksAreDumped) {
  testing::HealthPackage package;
  testing::EngineLog log;
  runReport(L"job=\"nlmNetworksReport\"");  // no backend: no file
  // Installs a fake backend, so the next listing finds one network.
  nevo::testing::fake_network_list::installation fake;
  nevo::testing::fake_network_list::network home;
  home.id = win::GUID{0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00}};
  home.name = home.description = L"Home";
  home.category = 1;
  fake->set_networks({home});
  runReport(L"job=\"nlmNetworksReport\"");
  // Listing now fails: the run logs the error and stores nothing, so the one entry is the second
  // run's.
  fake->set_manager_failures({{"GetNetworks", win::E_ACCESSDENIED}});
  runReport(L"job=\"nlmNetworksReport\"");
  EXPECT_TRUE(log.has("[error", "VrlWinNLMManager::ListNetworks"));
  const auto entries = package.closeAndRead();
  ASSERT_EQ(entries.size(), 1u);
  const std::string& text = entries.begin()->second;
  EXPECT_NE(text.find("Name: Home"), std::string::npos) << text;
  EXPECT_NE(text.find("Guid: {11223344-5566-7788-99AA-BBCCDDEEFF00}"), std::string::npos) << text;
  EXPECT_NE(text.find("Category: Private"), std::string::npos) << text;
}

// The listing may open the Network List Manager's stand-in, whose first
// reading a storm keeps going: it runs where the run's cancel reaches it.
TEST(HealthNlmTest, TheListingSeesTheRunsCancel) {
  testing::HealthPackage package;
  // before starts true and seen false, so a hook never called fails both expectations.
  bool before = true, seen = false;
  SetNlmNetworkDumpsForTesting([&] {
    // The hook runs inside storeNlmNetworks, after its cancel scope is made.
    before = platform::thread_cancelled();
    package.run().state().cancel = 1;
    seen = platform::thread_cancelled();
    package.run().state().cancel = 0;
    return std::vector<std::wstring>{};
  });
  runReport(L"job=\"nlmNetworksReport\"");
  SetNlmNetworkDumpsForTesting({});
  EXPECT_FALSE(before);
  EXPECT_TRUE(seen);
}

// A failing report, of any exception type, is logged and ends itself only.
TEST(HealthNlmTest, AnyExceptionEndsOnlyItsReport) {
  testing::HealthPackage package;
  testing::EngineLog log;
  // An exceptions::fatal, a standard exception and a thrown int each end only their own run; the
  // int reaches the catch-all and logs Unknown exception.
  SetNlmNetworkDumpsForTesting(
      []() -> std::vector<std::wstring> { throw exceptions::fatal(5, "fatal from the list"); });
  runReport(L"job=\"nlmNetworksReport\"");
  SetNlmNetworkDumpsForTesting(
      []() -> std::vector<std::wstring> { throw std::runtime_error("standard from the list"); });
  runReport(L"job=\"nlmNetworksReport\"");
  SetNlmNetworkDumpsForTesting([]() -> std::vector<std::wstring> { throw 42; });
  runReport(L"job=\"nlmNetworksReport\"");
  SetNlmNetworkDumpsForTesting({});
  EXPECT_TRUE(log.has("[error", "fatal from the list"));
  EXPECT_TRUE(log.has("[error", "standard from the list"));
  EXPECT_TRUE(log.has("[error", "Unknown exception"));
  // None of the three runs stored a file.
  EXPECT_TRUE(package.closeAndRead().empty());
}

// A report that memory or a limit that ran short, or an error no report
// expects, kept from the package is named with why; one whose source is
// not there, or that was made all the same, is not.
TEST(HealthNlmTest, AReportThatAShortageOrAnUnexpectedErrorKeptOutIsNamed) {
  // An error with code 3 gives no reason, bad_alloc 8, a thread that could not start 89 and a
  // plain runtime_error 574; a shortage counts only when the report was not stored.
  const struct {
    const char* what;
    NlmNetworkDumps dumps;
    std::uint32_t named;  // 0: not named
  } cases[] = {
      {"a source that is not there",
       []() -> std::vector<std::wstring> { throw exceptions::error(3, "not there"); }, 0},
      {"memory", []() -> std::vector<std::wstring> { throw std::bad_alloc(); }, 8},
      {"no thread could start",
       []() -> std::vector<std::wstring> {
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
       },
       89},
      {"an error of a library's",
       []() -> std::vector<std::wstring> { throw std::runtime_error("a library's"); }, 574},
      {"a shortage met on the way, the report made all the same",
       [] {
         // The shortage is noted but the report is still stored, so PackageHolds finds it and
         // nothing is named.
         platform::note_shortage(platform::shortage::memory);
         return std::vector<std::wstring>{L"Network: home"};
       },
       0},
      {"a shortage met on the way, nothing made",
       [] {
         // With an empty list no file is written, so the shortage alone names the entry.
         platform::note_shortage(platform::shortage::processes);
         return std::vector<std::wstring>{};
       },
       89},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh package per case keeps each case's unsaved list to its own run.
    testing::HealthPackage package;
    SetNlmNetworkDumpsForTesting(c.dumps);
    runReport(L"job=\"nlmNetworksReport\"");
    SetNlmNetworkDumpsForTesting({});
    // The entries the run noted as unsaved, each with its path and code.
    const std::vector<UnaddedFile> unsaved = package.run().run().UnsavedFiles();
    if (c.named == 0) {
      EXPECT_TRUE(unsaved.empty());
    } else {
      ASSERT_EQ(unsaved.size(), 1u);
      EXPECT_EQ(unsaved[0].path, L"health/NlmNetworks.txt");
      EXPECT_EQ(unsaved[0].code, c.named);
    }
  }
}

// No HealthPackage here, so SaveHealthOutput finds no temporary folder and raises, and
// RunHealthReport logs it.
TEST(HealthOutputTest, AReportOutsideAGenerationIsAnError) {
  testing::EngineLog log;
  SetNlmNetworkDumpsForTesting([] { return std::vector<std::wstring>{L"Network: home"}; });
  runReport(L"job=\"nlmNetworksReport\"");
  SetNlmNetworkDumpsForTesting({});
  EXPECT_TRUE(log.has("[error", "No temporary folder for 'NlmNetworks.txt'!"));
}

TEST(HealthProcessesTest, TheProcessListHoldsThisTestsProgram) {
  testing::HealthPackage package;
  runReport(L"job=\"processesReport\"");
  const std::string report = package.entry(package.closeAndRead(), "health/ProcessList.txt");
  // readlink writes no terminator; the zeroed buffer and the size less one keep one.
  char self[4096] = {};
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  ASSERT_EQ(report.substr(0, 3), kMark);
  // The report must not end with a line break.
  EXPECT_NE(report.substr(report.size() - 2), "\r\n");
  // Any line may be this program's: the list goes by process ID, and IDs
  // wrap, so its may be the lowest of those whose program can be read.
  std::vector<std::string> lines;
  // Starts after the mark; end is the next CR LF or the report's end, and at = end + 2 passes the
  // size after the last line, which at <= size still reads even when empty.
  for (std::size_t at = 3, end = 0; at <= report.size(); at = end + 2) {
    end = std::min(report.find("\r\n", at), report.size());
    lines.push_back(report.substr(at, end - at));
  }
  // This test's program must be one of the lines.
  EXPECT_NE(std::find(lines.begin(), lines.end(), std::string(self)), lines.end()) << report;
}

// The product's folders, expanded from their plan names.
TEST(HealthFileListTest, LogAndProgramFoldersAreListedFileByFile) {
  // Installs a product whose data and program folders the plan variables must expand to.
  testing::InstalledProduct product(testing::product_variant::installer);
  Environment::instance()->clearForTesting();
  testing::HealthPackage package;
  // log/support.log under the data folder and bin/tool under the program folder.
  const std::string logFile = files::native_path(product.data_folder()) + "/log/support.log";
  const std::string program = files::native_path(product.program_folder()) + "/bin/tool";
  std::filesystem::create_directories(std::filesystem::path(logFile).parent_path());
  std::filesystem::create_directories(std::filesystem::path(program).parent_path());
  std::ofstream(logFile) << "line";
  std::ofstream(program) << "abc";
  runReport(L"job=\"logFilesReport\"");
  runReport(L"job=\"programFilesReport\"");
  const testing::PackageEntries entries = package.closeAndRead();
  const std::string logs = package.entry(entries, "health/LogFiles.txt");
  const std::string programs = package.entry(entries, "health/ProgramFiles.txt");
  EXPECT_EQ(logs.substr(0, 3), kMark);
  // Each listed line has the path, then the size, 4 for "line".
  EXPECT_NE(logs.find(logFile + ";4;"), std::string::npos) << logs;
  // SHA-256 of "abc".
  EXPECT_NE(programs.find(program + ";3;"), std::string::npos) << programs;
  EXPECT_NE(programs.find("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"),
            std::string::npos);
  // The log list has no digests: the digest seen in the program list does not appear.
  EXPECT_EQ(logs.find("ba7816bf"), std::string::npos);
}

// The machine's own ip beside the report.
TEST(HealthMachineTest, IpConfigMatchesIpRunBesideIt) {
  // Prefers /usr/sbin, as the report's own lookup does.
  const char* ip = ::access("/usr/sbin/ip", X_OK) == 0  ? "/usr/sbin/ip"
                   : ::access("/usr/bin/ip", X_OK) == 0 ? "/usr/bin/ip"
                                                        : nullptr;
  if (ip == nullptr) GTEST_SKIP() << "ip is not installed (iproute2)";
  testing::HealthPackage package;
  runReport(L"job=\"ipConfigReport\"");
  const std::string report = package.entry(package.closeAndRead(), "health/IpConfig.txt");
  std::string expected;
  // The child's lines are joined back with LF, so the report must equal the tool's output with
  // nothing trimmed or added.
  for (const std::string& line : testing::run_child(std::string(ip) + " address show").lines)
    expected += line + "\n";
  EXPECT_EQ(report, expected);
}

}  // namespace
}  // namespace vrl::support_fwk
