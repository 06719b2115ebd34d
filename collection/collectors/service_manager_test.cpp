// Services against a stand-in of systemd's manager on a private bus, and
// drivers from a fake /proc.
#include "collection/collectors/service_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "collection/collectors/service_jobs.h"
#include "core/process/child_process.h"
#include "core/testing/expect_error.h"
#include "platform/host_paths.h"
#include "platform/testing/hardware_test_support.h"
#include "platform/unicode.h"
#include "testing/systemd_standin.h"

namespace vrl::systools {
namespace {

using testing::SystemdStandIn;
using SM = ServiceManager;

// What the service queries may ask: questions only.
const std::set<std::string> kQuestions = {"ListUnits", "ListUnitFiles", "Get", "GetUnit",
                                          "GetUnitFileState"};

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = SystemdStandIn::unavailable(); !why.empty()) GTEST_SKIP() << why;
    root_.write("proc/modules",
                "ext4 1024000 1 - Live 0x0000000000000000\n"
                "fuse 184320 3 - Live 0x0000000000000000\n"
                "snd_hda_intel 61440 2 - Loading 0x0000000000000000\n"
                "bad\n"
                "nls_utf8 16384 0 - Unloading 0x0000000000000000\n");
    root_.write("proc/filesystems", "nodev\tsysfs\n\text4\nnodev\tfuse\n\tfuseblk\n");
  }

  service_source source(const SystemdStandIn& stand_in) const {
    return service_source{{stand_in.address()}};
  }

  static void expect_only_questions(const SystemdStandIn& stand_in) {
    for (const std::string& call : stand_in.calls())
      EXPECT_TRUE(kQuestions.count(call)) << "asked " << call;
  }

  platform::testing::fake_root root_;
  const platform::scoped_host_paths machine_{platform::current_host_paths()->below(root_.path())};
};

SystemdStandIn::Options machine() {
  SystemdStandIn::Options o;
  o.units = {
      {.name = "ssh.service",
       .description = "OpenBSD Secure Shell server",
       .main_pid = 612,
       .can_reload = true},
      {.name = "cron.service",
       .description = "Regular background program processing daemon",
       .active_state = "activating",
       .main_pid = 700},
      {.name = "nginx.service",
       .description = "A high performance web server",
       .active_state = "failed",
       .main_pid = 0,
       .exec_main_status = 203},
      {.name = "halt.service", .description = "Halt", .active_state = "deactivating"},
      {.name = "apt-daily.service",
       .description = "Daily apt download activities",
       .active_state = "inactive",
       .main_pid = 99},
      {.name = "dbus.service",
       .description = "D-Bus System Message Bus",
       .active_state = "reloading",
       .main_pid = 400,
       .can_stop = false,
       .can_reload = true},
      {.name = "getty@tty1.service", .description = "Getty on tty1", .main_pid = 800},
      {.name = "gone.service", .description = "Went away", .gone = true},
      {.name = "plymouth.service",
       .description = "plymouth.service",
       .active_state = "inactive",
       .load_state = "not-found"},
      {.name = "dbus.socket", .description = "D-Bus System Message Bus Socket"},
  };
  o.files = {
      {"/lib/systemd/system/ssh.service", "enabled"},
      {"/lib/systemd/system/sshd.service", "alias"},
      {"/lib/systemd/system/cron.service", "enabled"},
      {"/lib/systemd/system/apt-daily.service", "static"},
      {"/lib/systemd/system/getty@.service", "enabled"},
      {"/etc/systemd/system/rsync.service", "disabled"},
      {"/lib/systemd/system/dbus.socket", "static"},
  };
  return o;
}

struct ExpectedService {
  const wchar_t* name;
  const wchar_t* display;
  std::uint32_t state, controls, exit_code, specific, pid;
  bool config_read;
  std::uint32_t start_type;
  bool status_read;
};

// Mask 0x30 holds the own-process bit and no driver bit, so only units are listed.
TEST_F(ServiceManagerTest, ServiceUnitsAsServiceRecords) {
  SystemdStandIn stand_in(machine());
  // Expected records are sorted by unit name. A unit named only by a file ("rsync.service",
  // disabled) appears as stopped with start type 4. "plymouth" (not-found) and "dbus.socket" are
  // absent, and "getty@tty1" gets no configuration from its template file.
  const auto entries = SM::EnumerateServicesDetailed(0x30, source(stand_in));
  // ssh's controls 0x9 are stop (0x1) plus parameter change (0x8). dbus is reloading with no stop
  // allowed, so it gets only 0x8. nginx failed with status 203, giving 1, 1066 and 203. apt-daily
  // is inactive, so its PID 99 becomes 0. Its "static" file gives start type 3.
  const ExpectedService expected[] = {
      {L"apt-daily.service", L"Daily apt download activities", 1, 0, 0, 0, 0, true, 3, true},
      {L"cron.service", L"Regular background program processing daemon", 2, 0, 0, 0, 700, true, 2,
       true},
      {L"dbus.service", L"D-Bus System Message Bus", 4, 0x8, 0, 0, 400, false, 0, true},
      {L"getty@tty1.service", L"Getty on tty1", 4, 0x1, 0, 0, 800, false, 0, true},
      {L"gone.service", L"Went away", 4, 0, 0, 0, 0, false, 0, false},
      {L"halt.service", L"Halt", 3, 0, 0, 0, 0, false, 0, true},
      {L"nginx.service", L"A high performance web server", 1, 0, 1066, 203, 0, false, 0, true},
      {L"rsync.service", L"rsync.service", 1, 0, 0, 0, 0, true, 4, true},
      {L"ssh.service", L"OpenBSD Secure Shell server", 4, 0x9, 0, 0, 612, true, 2, true},
  };
  ASSERT_EQ(entries.size(), std::size(expected));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const SM::ServiceEntry& e = entries[i];
    const ExpectedService& x = expected[i];
    SCOPED_TRACE(unicode::wide_to_utf8(x.name));
    EXPECT_EQ(e.service_name, x.name);
    EXPECT_EQ(e.display_name, x.display);
    EXPECT_EQ(e.status.dwServiceType, SM::kOwnProcess);
    EXPECT_EQ(e.status.dwCurrentState, x.state);
    EXPECT_EQ(e.status.dwControlsAccepted, x.controls);
    EXPECT_EQ(e.status.dwWin32ExitCode, x.exit_code);
    EXPECT_EQ(e.status.dwServiceSpecificExitCode, x.specific);
    EXPECT_EQ(e.config_read, x.config_read);
    EXPECT_EQ(e.start_type, x.start_type);
    EXPECT_TRUE(e.binary_path.empty());
    EXPECT_EQ(e.process_status_read, x.status_read);
    // Process fields are compared only for records whose process status was read; "gone.service"
    // is listed without them.
    if (x.status_read) {
      EXPECT_EQ(e.process_status.dwCurrentState, x.state);
      EXPECT_EQ(e.process_status.dwProcessId, x.pid);
      EXPECT_EQ(e.process_status.dwWin32ExitCode, x.exit_code);
    }
  }
  expect_only_questions(stand_in);

  // The plain enumeration hands out the same services in the same order.
  std::vector<std::wstring> names;
  // Both enumerations must yield the same names in the same order.
  SM::EnumerateServices(
      0x30, [&](const SM::EnumServiceStatus& s) { names.push_back(s.service_name); },
      source(stand_in));
  ASSERT_EQ(names.size(), entries.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], entries[i].service_name);
}

// Drivers come from the fake root's proc/modules; the malformed "bad" line yields no driver.
TEST_F(ServiceManagerTest, DriversFromLoadedModulesByTypeMask) {
  SystemdStandIn stand_in(machine());
  struct Case {
    std::uint32_t mask;
    std::vector<std::wstring> names;
  };
  // 0x0B holds both driver bits, 0x02 only the file-system bit (ext4 and fuse, named in
  // proc/filesystems) and 0x01 only the kernel-driver bit. Each list keeps the module file's
  // order.
  const Case cases[] = {
      {0x0B, {L"ext4", L"fuse", L"snd_hda_intel", L"nls_utf8"}},
      {0x02, {L"ext4", L"fuse"}},
      {0x01, {L"snd_hda_intel", L"nls_utf8"}},
  };
  for (const Case& c : cases) {
    std::vector<std::wstring> names;
    for (const auto& e : SM::EnumerateServicesDetailed(c.mask, source(stand_in)))
      names.push_back(e.service_name);
    EXPECT_EQ(names, c.names) << c.mask;
  }
  // 9 services then 4 drivers, so index 9 is ext4. Index 11 is snd_hda_intel ("Loading", start
  // pending), and index 12 is nls_utf8 ("Unloading", stop pending).
  const auto all = SM::EnumerateServicesDetailed(0x3FF, source(stand_in));
  ASSERT_EQ(all.size(), 9u + 4u);
  EXPECT_EQ(all[0].service_name, L"apt-daily.service");  // services first
  const SM::ServiceEntry& ext4 = all[9];
  EXPECT_EQ(ext4.status.dwServiceType, SM::kFileSystemDriver);
  EXPECT_EQ(ext4.status.dwCurrentState, SM::kRunning);
  EXPECT_TRUE(ext4.process_status_read);
  EXPECT_EQ(all[11].status.dwServiceType, SM::kKernelDriver);
  EXPECT_EQ(all[11].status.dwCurrentState, SM::kStartPending);
  EXPECT_EQ(all[12].status.dwCurrentState, SM::kStopPending);

  // No proc/modules: no drivers, no error.
  const service_source nowhere = source(stand_in);
  // This nested scope points host paths at a missing directory for the rest of the test. The
  // drivers then vanish without an error.
  const platform::scoped_host_paths no_proc(
      platform::current_host_paths()->below(root_.path() + "/nowhere"));
  EXPECT_TRUE(SM::EnumerateServicesDetailed(0x0B, nowhere).empty());
}

TEST_F(ServiceManagerTest, MissingOrFailingManager) {
  // A bus without the manager: a machine without systemd, no services.
  SystemdStandIn::Options empty_bus;
  // The bus runs but nobody owns the manager's name, which must read as "no systemd": no services,
  // yet all 4 drivers.
  empty_bus.claim_name = false;
  SystemdStandIn without_manager(empty_bus);
  EXPECT_TRUE(SM::EnumerateServicesDetailed(0x30, source(without_manager)).empty());
  EXPECT_EQ(SM::EnumerateServicesDetailed(0x3FF, source(without_manager)).size(), 4u);

  // A socket path that does not exist makes the bus unreachable; both calls must raise with code
  // 2.
  const service_source no_bus{{"unix:path=" + root_.path() + "/no-bus"}};
  testing::ExpectError([&] { SM::EnumerateServicesDetailed(0x3FF, no_bus); }, 2,
                       "Unable to open the service control manager!");
  testing::ExpectError([&] { SM::StartService(L"ssh", no_bus); }, 2,
                       "Unable to open the service control manager!");

  SystemdStandIn::Options refusing = machine();
  // The manager answers but refuses the listing: code 5 with the enumeration message, while a
  // drivers-only mask still succeeds.
  refusing.refuse_listing = true;
  SystemdStandIn refuses(refusing);
  testing::ExpectError([&] { SM::EnumerateServicesDetailed(0x30, source(refuses)); }, 5,
                       "Unable to enumerate system services!");
  // Drivers alone do not ask the manager.
  EXPECT_EQ(SM::EnumerateServicesDetailed(0x0B, source(refuses)).size(), 4u);
}

TEST_F(ServiceManagerTest, StartServiceOnlyAsks) {
  SystemdStandIn stand_in(machine());
  struct Case {
    const wchar_t* name;
    bool running;
  };
  // "ssh" and "dbus" gain ".service". dbus is reloading and so counts as running; cron
  // (activating) and nginx (failed) do not. rsync has only a file, so it is stopped but not an
  // error.
  const Case cases[] = {
      {L"ssh.service", true}, {L"ssh", true},    {L"dbus", true},
      {L"cron", false},       {L"nginx", false}, {L"rsync", false},  // only a file
  };
  for (const Case& c : cases)
    EXPECT_EQ(SM::StartService(c.name, source(stand_in)), c.running)
        << unicode::wide_to_utf8(c.name);
  // An unknown unit raises 1060, and the message names the unit as given.
  testing::ExpectError([&] { SM::StartService(L"wscsvc", source(stand_in)); }, 1060,
                       "Unable to open the service 'wscsvc'!");
  // None of the queries above may have asked the manager for more than questions.
  expect_only_questions(stand_in);
}

// The job's leaves from the stand-in's services and the fake drivers.
TEST_F(ServiceManagerTest, ServicesCheckWritesOneFolderPerReadService) {
  SystemdStandIn stand_in(machine());
  support_fwk::cFolder folder;
  // 12 folders: 9 services and 4 drivers, minus "gone.service", whose process status could not be
  // read.
  ASSERT_EQ(support_fwk::CollectServices(&folder, source(stand_in)), 0);
  std::vector<std::wstring> names;
  for (const auto& child : folder.Children()) names.push_back(*child->ShortDesc());
  // "Went away" could not be read: left out.
  EXPECT_EQ(std::count(names.begin(), names.end(), L"Went away"), 0);
  ASSERT_EQ(names.size(), 12u);

  // Flattens a service folder into "name=value" lines; a leaf without value shows "-".
  auto leaves = [](const support_fwk::cNode& service) {
    std::vector<std::wstring> lines;
    for (const auto& leaf : service.Children()) {
      lines.push_back(*leaf->ShortDesc() + L"=" +
                      static_cast<const support_fwk::cLeaf&>(*leaf).FormatValue().value_or(L"-"));
    }
    return lines;
  };
  const auto find = [&](const wchar_t* display) -> const support_fwk::cNode& {
    const auto it = std::find(names.begin(), names.end(), display);
    return *folder.Children().at(static_cast<std::size_t>(it - names.begin()));
  };
  // Control names come out sorted by name, not in bit order.
  EXPECT_EQ(leaves(find(L"OpenBSD Secure Shell server")),
            (std::vector<std::wstring>{
                L"Service Type=SERVICE_WIN32_OWN_PROCESS", L"Current State=SERVICE_RUNNING",
                L"Controls Accepted=SERVICE_ACCEPT_PARAMCHANGE, SERVICE_ACCEPT_STOP",
                L"Win32ExitCode=0", L"ServiceSpecificExitCode=0", L"CheckPoint=0", L"WaitHint=0",
                L"ProcessId=612", L"ServiceFlags=0"}));
  EXPECT_EQ(leaves(find(L"A high performance web server")),
            (std::vector<std::wstring>{
                L"Service Type=SERVICE_WIN32_OWN_PROCESS", L"Current State=SERVICE_STOPPED",
                L"Controls Accepted=", L"Win32ExitCode=1066", L"ServiceSpecificExitCode=203",
                L"CheckPoint=0", L"WaitHint=0", L"ProcessId=0", L"ServiceFlags=0"}));
  EXPECT_EQ(leaves(find(L"ext4"))[0], L"Service Type=SERVICE_FILE_SYSTEM_DRIVER");

  // Failures of the listing: the code, an empty folder.
  const service_source no_bus{{"unix:path=" + root_.path() + "/no-bus"}};
  support_fwk::cFolder failed;
  // A listing failure returns its code (2) and leaves the folder empty; a null folder returns 87.
  EXPECT_EQ(support_fwk::CollectServices(&failed, no_bus), 2);
  EXPECT_EQ(failed.GetChildCount(), 0u);
  EXPECT_EQ(support_fwk::CollectServices(nullptr, no_bus), 87);
}

TEST(ServiceTextsTest, FlagAndStateTexts) {
  struct Case {
    std::wstring text;
    std::wstring expected;
  };
  // 0x110's extra 0x100 bit has no name and is dropped, so 0x100 alone gives "". 0x33 names four
  // bits sorted by name. States 0 and 8 have no name.
  const Case cases[] = {
      {support_fwk::ServiceTypeText(0x110), L"SERVICE_WIN32_OWN_PROCESS"},
      {support_fwk::ServiceTypeText(0x100), L""},
      {support_fwk::ServiceTypeText(0x33),
       L"SERVICE_FILE_SYSTEM_DRIVER, SERVICE_KERNEL_DRIVER, SERVICE_WIN32_OWN_PROCESS, "
       L"SERVICE_WIN32_SHARE_PROCESS"},
      {support_fwk::ControlsAcceptedText(0x5), L"SERVICE_ACCEPT_SHUTDOWN, SERVICE_ACCEPT_STOP"},
      {support_fwk::ControlsAcceptedText(0x11F),
       L"SERVICE_ACCEPT_NETBINDCHANGE, SERVICE_ACCEPT_PARAMCHANGE, "
       L"SERVICE_ACCEPT_PAUSE_CONTINUE, SERVICE_ACCEPT_PRESHUTDOWN, SERVICE_ACCEPT_SHUTDOWN, "
       L"SERVICE_ACCEPT_STOP"},
      {support_fwk::ServiceStateText(7), L"SERVICE_PAUSED"},
      {support_fwk::ServiceStateText(0), L""},
      {support_fwk::ServiceStateText(8), L""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);

  // A state without a name leaves "Current State" without value.
  ServiceManager::ServiceStatusProcess status;
  status.dwCurrentState = 9;
  support_fwk::cFolder folder;
  // State 9 has no name, so the second leaf, "Current State", stays without value. All 9 leaves
  // are still added.
  support_fwk::AddServiceInfo(status, folder);
  ASSERT_EQ(folder.GetChildCount(), 9u);
  EXPECT_FALSE(static_cast<const support_fwk::cLeaf&>(*folder.Children()[1]).HasValue());
  EXPECT_EQ(static_cast<const support_fwk::cLeaf&>(*folder.Children()[0]).ValueSize(), 2u);
}

// Where systemd runs: every service unit file systemctl lists is listed.
TEST(ServiceManagerRealMachineTest, ServicesAsSystemctlListsThem) {
  // Without systemd's runtime directory, the real machine must list no services.
  if (access("/run/systemd/system", F_OK) != 0) {
    EXPECT_TRUE(ServiceManager::EnumerateServicesDetailed(0x30).empty());
    GTEST_SKIP() << "systemd does not run here";
  }
  std::vector<std::uint8_t> out;
  process run({L"/usr/bin/systemctl", L"list-unit-files", L"--type=service", L"--no-legend",
               L"--no-pager", L"--plain"},
              60'000);
  run.capture_stdout(out);
  ASSERT_EQ(run.run(), 0u);
  std::set<std::wstring> ours;
  for (const auto& e : ServiceManager::EnumerateServicesDetailed(0x30)) ours.insert(e.service_name);
  std::string text(out.begin(), out.end());
  std::size_t pos = 0;
  // Splits systemctl's output into lines; the last line may lack a newline.
  while (pos < text.size()) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    const std::string name = line.substr(0, line.find(' '));
    // Templates ("@.") and aliases are skipped, because those unit files are not listed as
    // services.
    if (name.empty() || name.find("@.") != std::string::npos ||
        line.find(" alias") != std::string::npos)
      continue;
    EXPECT_TRUE(ours.count(unicode::utf8_to_wide(name))) << name;
  }
}

}  // namespace
}  // namespace vrl::systools
