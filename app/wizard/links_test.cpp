/*
 * Tests the wizard's link builders and its browser launching. LinksTest writes a "[Services]"
 * settings file into a temporary folder and points the platform's endpoint table at it, so each
 * URL test decides which hosts exist. BrowserTest installs an executable shell script that records
 * its arguments, so the tests can check exactly what OpenInBrowser passes to the browser. The last
 * test forks a child that gives up capabilities, so the refusal of another user's rights is tested
 * without changing the test process itself.
 */
#include "app/wizard/links.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/log.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "app/cmd_line_args.h"
#include "core/process/child_process.h"
#include "core/testing/capabilities.h"
#include "core/testing/capturing_logger.h"
#include "core/testing/log_fixture.h"
#include "core/testing/temp_folder.h"
#include "platform/endpoints.h"
#include "platform/environment_user.h"
#include "platform/host_paths.h"
#include "platform/shell_args.h"

namespace vrl {
namespace {

using std::nullopt;

// Points the endpoint table at a settings file with the given lines.
class LinksTest : public ::testing::Test {
 protected:
  // The section header is added here, so callers pass only key=value lines, each ending in a
  // newline.
  void Services(const std::string& lines) {
    platform::set_services_settings_file(dir_.write("Support.ini", "[Services]\n" + lines));
  }
  // Clearing the settings file after each test keeps later tests from reading this test's hosts.
  ~LinksTest() override { platform::set_services_settings_file({}); }

  testing::TempFolder dir_;
};

// Sets a host for every key the link builders read. The values mix plain IPv4, IPv4 with a port
// and a bracketed IPv6 address, so each form appears in the URL tests.
constexpr char kAllLinks[] =
    "WebSite=127.0.0.1\n"
    "WebSiteRussian=127.0.0.2\n"
    "SupportSiteKyo=127.0.0.3:8443\n"
    "SupportArticleVelquist=[::1]\n"
    "PrivacyPolicyKyo=127.0.0.4\n"
    "PrivacyPolicyVelquist=127.0.0.5:443\n"
    "PrivacyPolicyLunet=127.0.0.6\n"
    "PrivacyPolicyBrisca=127.0.0.7\n";

// The table shows how each brand builds its link. vorel puts a lowercase language-region segment
// after WebSite's host, except for 1049, which uses WebSiteRussian's host with no segment. kyo
// passes only a language code in l=, and 1049 falls back to en. velquist ignores the language.
// Brands without a support article get nullopt.
TEST_F(LinksTest, WhatNextFollowsBrandAndLanguage) {
  Services(kAllLinks);
  struct Case {
    Brand brand;
    std::uint16_t languageId;
    std::optional<std::wstring> url;
  };
  const Case cases[] = {
      {Brand::vorel, 1033, L"https://127.0.0.1/en-us/faq.php?article=RUQ117"},
      {Brand::vorel, 1031, L"https://127.0.0.1/de-de/faq.php?article=RUQ117"},
      {Brand::vorel, 1046, L"https://127.0.0.1/pt-br/faq.php?article=RUQ117"},
      {Brand::vorel, 3082, L"https://127.0.0.1/es-es/faq.php?article=RUQ117"},
      {Brand::vorel, 1049, L"https://127.0.0.2/faq.php?article=RUQ117"},
      {Brand::kyo, 1029,
       L"https://127.0.0.3:8443/SupportArticleView?l=cs&urlName=Kyo-Submit-support-file"},
      {Brand::kyo, 1046,
       L"https://127.0.0.3:8443/SupportArticleView?l=pt&urlName=Kyo-Submit-support-file"},
      {Brand::kyo, 1049,
       L"https://127.0.0.3:8443/SupportArticleView?l=en&urlName=Kyo-Submit-support-file"},
      {Brand::velquist, 1031, L"https://[::1]/support-file"},
      {Brand::velquist, 1049, L"https://[::1]/support-file"},
      {Brand::unknown, 1033, nullopt},
      {Brand::tibrol, 1033, nullopt},
      {Brand::lunet, 1033, nullopt},
      {Brand::brisca, 1033, nullopt},
  };
  for (const Case& c : cases) {
    // Each failure is tagged with the brand number and the language, so the failing row can be
    // found in the table.
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.brand) << " " << c.languageId);
    EXPECT_EQ(WhatNextUrl(c.brand, c.languageId), c.url);
  }
  // Brand 4's article is fixed whatever the path asked for.
  EXPECT_EQ(GetSupportArticleUrl(Brand::velquist, L"other", 1033), L"https://[::1]/support-file");
}

TEST_F(LinksTest, PrivacyPolicyOfEachBrand) {
  Services(kAllLinks);
  struct Case {
    Brand brand;
    std::wstring url;
  };
  const Case cases[] = {
      {Brand::unknown, L"https://127.0.0.1/privacy-policy"},
      {Brand::vorel, L"https://127.0.0.1/privacy-policy"},
      {Brand::kyo, L"https://127.0.0.4/privacy-policy"},
      {Brand::tibrol, L"https://127.0.0.1/privacy-policy"},
      {Brand::velquist, L"https://127.0.0.5/privacy-policy"},
      {Brand::lunet, L"https://127.0.0.6/privacy-policy"},
      {Brand::brisca, L"https://127.0.0.7/privacy-policy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.brand));
    EXPECT_EQ(PrivacyPolicyUrl(c.brand), c.url);
  }
}

TEST_F(LinksTest, AnIpv6HostKeepsItsBracketsWithAndWithoutAPort) {
  Services("PrivacyPolicyKyo=[::1]:8443\nPrivacyPolicyLunet=[2001:db8::5]\n");
  EXPECT_EQ(PrivacyPolicyUrl(Brand::kyo), L"https://[::1]:8443/privacy-policy");
  EXPECT_EQ(PrivacyPolicyUrl(Brand::lunet), L"https://[2001:db8::5]/privacy-policy");
}

// A host with a path, an empty value or a blank gives no link at all rather than a partial URL.
// vorel with 1049 and velquist also get nullopt here, because their own keys are not set in this
// file.
TEST_F(LinksTest, UnsetOrMalformedHostHasNoAddress) {
  Services("WebSite=127.0.0.1/evil\nSupportSiteKyo=\nPrivacyPolicyKyo=a b\n");
  EXPECT_EQ(WhatNextUrl(Brand::vorel, 1033), nullopt);
  EXPECT_EQ(WhatNextUrl(Brand::vorel, 1049), nullopt);
  EXPECT_EQ(WhatNextUrl(Brand::kyo, 1033), nullopt);
  EXPECT_EQ(WhatNextUrl(Brand::velquist, 1033), nullopt);
  for (const Brand brand : {Brand::vorel, Brand::kyo, Brand::velquist, Brand::lunet}) {
    EXPECT_EQ(PrivacyPolicyUrl(brand), nullopt) << static_cast<int>(brand);
  }
}

TEST(AddressFolderTest, DropsTheLastPart) {
  struct Case {
    const wchar_t* address;
    const wchar_t* folder;
  };
  const Case cases[] = {
      {L"file:///home/u/My%20files/pkg.zip", L"file:///home/u/My%20files"},
      {L"file:///pkg.zip", L"file:///"},
      {L"https://127.0.0.1/a/b", L"https://127.0.0.1/a"},
      {L"no-slash", L"no-slash"},
  };
  for (const Case& c : cases) EXPECT_EQ(AddressFolder(c.address), c.folder) << c.address;
}

// A stand-in browser that writes each of its arguments on a line of
// "<its own path>.args", in a folder whose name has a blank and a quote.
class BrowserTest : public ::testing::Test {
 protected:
  // The folder name holds a blank and both kinds of quote. A launch that goes through a shell, or
  // quotes the path badly, would then not find the script. Mode 0755 makes the script executable.
  BrowserTest() {
    browser_ =
        dir_.write("my \"browser's\" dir/browser",
                   "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n");
    ::chmod(dir_.native("my \"browser's\" dir/browser").c_str(), 0755);
  }
  std::string Arguments() {
    // The browser runs as a background child, so its ".args" file is complete only after the
    // children are waited for. The 20-second limit turns a hang into a test failure.
    EXPECT_TRUE(systools::wait_for_background_children(std::chrono::seconds(20)));
    return testing::read_file(dir_.native("my \"browser's\" dir/browser.args"));
  }

  testing::TempFolder dir_;
  std::wstring browser_;
};

TEST_F(BrowserTest, GetsTheAddressAsOneArgumentWithoutAShell) {
  // The address holds a blank, both kinds of quote and a command substitution. It arrives
  // unchanged as one "--url=" argument, which shows that no shell split or expanded it.
  const std::wstring address = L"https://127.0.0.1/a b?x='1'&y=\"$(touch z)\"";
  ASSERT_TRUE(OpenInBrowser(browser_, address, false));
  EXPECT_EQ(Arguments(), "--url=https://127.0.0.1/a b?x='1'&y=\"$(touch z)\"\n");
}

TEST_F(BrowserTest, FolderLinkGetsTheFolder) {
  // With the folder flag set, only the address's folder is passed, as AddressFolder gives it.
  ASSERT_TRUE(OpenInBrowser(browser_, L"file:///tmp/some%20dir/pkg.zip", true));
  EXPECT_EQ(Arguments(), "--url=file:///tmp/some%20dir\n");
}

TEST_F(BrowserTest, WithoutAStartableBrowserTheLinkOpensItself) {
  for (const std::wstring& path :
       {std::wstring(), std::wstring(L"browser"), dir_.path("missing browser")}) {
    // An empty path, a bare name and a file that does not exist each make OpenInBrowser return
    // false.
    EXPECT_FALSE(OpenInBrowser(path, L"https://127.0.0.1/", false)) << path;
  }
}

// The toolkit's messages, as the wizard shows them (its standard error).
class ToolkitMessages : public wxLog {
 public:
  std::string text;

 protected:
  void DoLogRecord(wxLogLevel, const wxString& message, const wxLogRecordInfo&) override {
    // Each message gets its own line, so the report can be compared with the expected text
    // exactly.
    text += message.utf8_string() + "\n";
  }
};

// In a root run that another user started, where root may not take that
// user's rights (a root without CAP_SETUID and CAP_SETGID, as in a
// container that dropped them), the folder link starts neither the browser
// of the command line nor the desktop's opener in its place, and says why,
// once, in the log and in the toolkit's messages. In a child of the test,
// which gives the capabilities up.
TEST_F(BrowserTest, WhereTheRightsOfTheUserWhoStartedTheRunAreRefusedNothingStarts) {
  // This script plays the desktop opener under the scoped folder prefix. If the browser were
  // refused but the opener still ran, its ".args" file would appear.
  const std::string opener = dir_.native("prefix/usr/bin/xdg-open");
  dir_.write("prefix/usr/bin/xdg-open", "#!/bin/sh\necho \"$@\" > \"$0.args\"\n");
  ::chmod(opener.c_str(), 0755);
  const platform::scoped_host_paths prefix(
      platform::current_host_paths()->with_folder_prefix(dir_.native("prefix")));
  // Setting -browserpath makes the script the browser for OpenFolderLink. The parse after the
  // child finishes sets the path back to empty for later tests.
  CmdLineArgs::instance()->parse(
      platform::argv_to_command_line({L"caddiwex", L"-browserpath", browser_}));
  // The child sends its captured messages back through this pipe. O_CLOEXEC keeps the pipe's ends
  // out of any process the child starts.
  int said[2];
  ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0);
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    std::string report = "not prepared";
    // A run that is not root cannot take another user's rights anyway. A root run must first drop
    // CAP_SETUID and CAP_SETGID; if that fails, the report stays "not prepared" and the final
    // check fails.
    if (::geteuid() != 0 || testing::drop_capabilities({CAP_SETUID, CAP_SETGID})) {
      auto logger = std::make_shared<testing::CapturingLogger>();
      const testing::DefaultLoggerSwap swap(logger);
      auto* messages = new ToolkitMessages;
      // SetActiveTarget returns the previous target, which is deleted here.
      delete wxLog::SetActiveTarget(messages);
      // Describes the run as started by uid 65534 through SUDO_UID, the user the expected message
      // names.
      const platform::scoped_environment_user rule(
          std::nullopt,
          platform::run_starter{vrl::platform::fs_identity{65534, 65534, {65534}}, "SUDO_UID"});
      wxHyperlinkEvent click(nullptr, wxID_ANY, "file:///tmp/some%20dir/pkg.zip");
      OpenFolderLink(click);
      report = messages->text;
      for (const std::string& line : logger->texts()) report += "log: " + line + "\n";
    }
    (void)!::write(said[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(said[1]);
  std::string report;
  char buffer[1024];
  // The loop ends at end-of-file. This works because the parent closed its own write end, so
  // end-of-file comes once the child has exited.
  for (ssize_t n; (n = ::read(said[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
  ::close(said[0]);
  ::waitpid(test, nullptr, 0);
  CmdLineArgs::instance()->parse(
      platform::argv_to_command_line({L"caddiwex", L"-browserpath", L""}));
  const std::string said_once =
      "The browser was not started: root may not take the rights of uid 65534, who started "
      "the run (Operation not permitted).\n";
  // The reason must appear exactly once in each channel: first in the toolkit's messages, then in
  // the log.
  EXPECT_EQ(report, said_once + "log: " + said_once);
  // Neither ".args" file exists, so neither the browser nor the opener ran.
  EXPECT_FALSE(std::filesystem::exists(dir_.native("my \"browser's\" dir/browser.args")));
  EXPECT_FALSE(std::filesystem::exists(opener + ".args"));
}

}  // namespace
}  // namespace vrl
