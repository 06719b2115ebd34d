// The "Send file" run as a user meets it: automatic sending is off, so the
// first run makes the package and the result page offers "Send file", whose
// run only uploads it. The real support job uploads to the loopback
// stand-in of the support-case service.
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/settings.h"
#include "app/wizard/main_window.h"
#include "app/wizard/testing/display_test.h"
#include "app/wizard/testing/gtk_probe.h"
#include "app/wizard/testing/scripted_job.h"
#include "app/wizard/testing/wizard_fixture.h"
#include "collection/engine/support_engine.h"
#include "core/log/logger.h"
#include "core/testing/log_fixture.h"
#include "core/testing/temp_folder.h"
#include "platform/testing/registry_testing.h"
#include "product/product_info.h"
#include "submission/submission.h"
#include "testing/installed_product.h"
#include "testing/proxy_standin.h"
#include "testing/service_standin.h"

// File-local names of their own: test files share a translation unit in
// batches.
namespace vrl::send_file_test {
namespace {

using testing::JobScript;
using testing::ModalScript;
using testing::PressButton;
using testing::ServiceStandIn;

enum Page { kIntro = 0, kDetails = 1, kProgress = 2, kResult = 3 };

// The metadata reply of an accepted package.
const std::string kAccepted("\x12\x07\x08\x02\x12\x03\x0a\xff\x01", 9);

bool On(MainWindow* w, Page page) { return w->GetCurrentPage() == w->m_pages[page]; }
std::string Utf8Of(const std::wstring& text) { return wxString(text).utf8_string(); }
std::string Drawn(wxWindow* control) { return testing::DrawnText(control); }

// Generates the package and, on the result page that offers "Send file",
// runs `atResult`, then clicks "Send file" as a user does.
void GenerateThenSendFile(ModalScript& script, MainWindow* w, std::function<void()> atResult) {
  script.Then("intro: Next", [w] { PressButton(*w, wxID_FORWARD); })
      .Then("details: Generate",
            [w] {
              w->m_editEmail->SetValue("ann@host.test");
              PressButton(*w, wxID_FORWARD);
            })
      .When(
          "the package is made",
          [w] { return On(w, kResult) && testing::ShownByGtk(w->m_buttonSendFile); },
          [w, atResult = std::move(atResult)] {
            EXPECT_EQ(Drawn(w->m_textResult),
                      wxGetTranslation("Support file was created").utf8_string());
            atResult();
            ASSERT_TRUE(testing::FocusTopLevel(*w));
            testing::ClickWithMouse(w->m_buttonSendFile);
          });
}

// On the result page of the failed upload as GTK draws it: `check`, then
// back to English and Finish.
void AtTheFailedUpload(ModalScript& script, MainWindow* w, std::function<void()> check) {
  script.When(
      "the upload failed",
      [w] {
        return On(w, kResult) &&
               Drawn(w->m_textResult) ==
                   wxGetTranslation("Upload of support file failed").utf8_string();
      },
      [w, check = std::move(check)] {
        check();
        testing::ChooseLanguage(w, "English");
        testing::ClickWithMouse(w->nextButton());
      });
}

// The ways a user cancels on the progress page.
struct CancelWay {
  const char* name;
  std::function<void(MainWindow*)> act;
};
const CancelWay kCancelWays[] = {
    {"Escape", [](MainWindow*) { testing::PressKey(XK_Escape); }},
    {"alt+c",
     [](MainWindow*) {
       testing::PressKeys({XK_Alt_L, XK_c});
     }},
    {"a click on Cancel", [](MainWindow* w) { testing::ClickWithMouse(w->cancelButton()); }},
};

// Cancel on the progress page of "Send file", over a job the test holds.
class SendFileCancelTest : public testing::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (IsSkipped()) return;
    SetSettingsFile(folder_.path("Support.ini"));
    WriteOptions(OptionValues{true, true, true, false, false});
  }
  void TearDown() override {
    script_->ReleaseAll();
    DisplayTest::TearDown();
    SetSettingsFile(L"");
  }
  MainWindow* Make() {
    MainWindowOptions options;
    options.job = std::make_unique<testing::ScriptedJob>(script_);
    options.product = build_product_info(L"vorel-av", L"");
    options.cancelDelay = std::chrono::milliseconds(60000);
    options.workerGrace = std::chrono::milliseconds(5000);
    return new MainWindow(std::move(options));
  }
  // The second run is under way and held: Cancel is there as GTK draws it.
  void AtTheSecondRun(ModalScript& script, MainWindow* w, const CancelWay& way,
                      const char* progress) {
    GenerateThenSendFile(script, w, [this] {
      std::lock_guard guard(script_->lock);
      script_->hold = true;
      script_->uploads = uploads_;
    });
    script.When(
        "the second run",
        [this, w, progress] {
          return script_->Runs() == 2 && Drawn(w->m_textProgress) == progress;
        },
        [w, &way] {
          EXPECT_TRUE(On(w, kProgress));
          EXPECT_TRUE(gtk_widget_is_sensitive(w->cancelButton()->GetHandle()));
          ASSERT_TRUE(testing::FocusTopLevel(*w));
          way.act(w);
        });
  }

  testing::ScopedEnv language_{"LC_ALL", "C"};
  registry_store::temporary_store store_;
  testing::TempFolder folder_;
  std::shared_ptr<JobScript> script_ = std::make_shared<JobScript>();
  bool uploads_ = true;  // the second run uploads
};

// While "Send file" uploads, Cancel does what it does during the first run's
// upload: the wizard closes, and its end stops the job.
TEST_F(SendFileCancelTest, EachWayOfCancellingEndsTheUploadOfSendFile) {
  for (const CancelWay& way : kCancelWays) {
    SCOPED_TRACE(way.name);
    script_ = std::make_shared<JobScript>();
    MainWindow* w = Make();
    ModalScript script(*w);
    AtTheSecondRun(script, w, way, "Uploading support file, please wait.");
    script.When(
        "the wizard closes", [] { return false; }, [] {});
    EXPECT_FALSE(w->RunWizard(w->m_pages[kIntro]));
    w->Destroy();
    testing::RunPendingEvents();
    std::lock_guard guard(script_->lock);
    EXPECT_TRUE(script_->cancelled);
    EXPECT_EQ(script_->ended, 2);
  }
}

// Before the upload has begun, Cancel stops the run as while generating:
// the page says it stops, and the result page that it was cancelled.
TEST_F(SendFileCancelTest, CancelBeforeTheUploadBeginsShowsTheRunCancelled) {
  for (const CancelWay& way : kCancelWays) {
    SCOPED_TRACE(way.name);
    script_ = std::make_shared<JobScript>();
    uploads_ = false;
    MainWindow* w = Make();
    ModalScript script(*w);
    AtTheSecondRun(script, w, way, "Generating support file, please wait.");
    script
        .When(
            "stopping", [w] { return Drawn(w->m_textProgress) == "Stopping, please wait."; },
            [w] { EXPECT_FALSE(gtk_widget_is_sensitive(w->cancelButton()->GetHandle())); })
        .When(
            "the result", [w] { return On(w, kResult); },
            [w] {
              EXPECT_EQ(Drawn(w->m_textResultThanks), "Operation aborted by user.");
              PressButton(*w, wxID_FORWARD);
            });
    EXPECT_TRUE(w->RunWizard(w->m_pages[kIntro]));
    EXPECT_TRUE(script.done());
    w->Destroy();
    testing::RunPendingEvents();
  }
}

// The real job and a real upload to the stand-in, with a screenshot the
// user took.
class SendFileTest : public testing::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (IsSkipped()) return;
    if (const std::string why = ServiceStandIn::unavailable(); !why.empty()) GTEST_SKIP() << why;
    {
      // The stand-in's own folder goes where $TMPDIR was, out of the one
      // looked at.
      testing::ScopedEnv outside("TMPDIR", outer_tmp_ ? outer_tmp_->c_str() : nullptr);
      service_ = std::make_unique<ServiceStandIn>();
    }
    // The engine keeps the names of a package's entries for the process:
    // an earlier test's package would hold them.
    support_fwk::ForgetArchiveNamesForTesting();
    folder_.mkdir("data");
    folder_.mkdir("tmp");
    folder_.write("Support.ini", "[Common]\nAutoSend=0\n[Services]\nSupportCaseService=127.0.0.1:" +
                                     std::to_string(service_->https_port()) +
                                     "\nCaFile=" + service_->ca_file() + "\n");
    SetSettingsFile(folder_.path("Support.ini"));
  }
  void TearDown() override {
    DisplayTest::TearDown();
    SetSettingsFile(L"");
  }

  MainWindow* Make() {
    MainWindowOptions options;
    options.job = MakeWizardJob(ProcessSupportJobConfig(), NativeSupportJobBackend());
    options.product = get_product_info();
    auto* w = new MainWindow(std::move(options));
    w->screenshots().push_back(Screenshot{"shot one", wxBitmap(64, 48)});
    return w;
  }
  // Generates and clicks "Send file"; `package` gets the package's path.
  void ToSendFile(ModalScript& script, MainWindow* w, std::wstring& package) {
    GenerateThenSendFile(script, w, [this, w, &package] {
      package = w->m_linkFolder->GetToolTipText().ToStdWstring();
      EXPECT_EQ(LeftInTemp(), std::vector<std::string>{}) << "the generation keeps no screenshot";
      sent_ = service_->records().size();
    });
  }

  // What lies below the program's own private folder in $TMPDIR.
  std::vector<std::string> LeftInTemp() const {
    std::vector<std::string> left;
    const std::filesystem::path tmp = folder_.native("tmp");
    for (auto it = std::filesystem::recursive_directory_iterator(tmp);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      if (it.depth() >= 1) left.push_back(std::filesystem::relative(it->path(), tmp).string());
    }
    return left;
  }
  // Whether the package was posted after "Send file".
  bool Posted() const {
    const auto records = service_->records();
    for (std::size_t i = sent_; i < records.size(); ++i)
      if (records[i].target.rfind("/V1/PD/", 0) == 0) return true;
    return false;
  }

  testing::ScopedEnv language_{"LC_ALL", "C"};
  registry_store::temporary_store store_;
  // Made before $TMPDIR moves: its own folders stay out of the one looked at.
  testing::InstalledProduct product_{testing::product_variant::installer};
  testing::TempFolder folder_;
  const std::optional<std::string> outer_tmp_ = [] {
    const char* value = std::getenv("TMPDIR");
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  }();
  testing::ScopedEnv data_{"XDG_DATA_HOME", folder_.native("data")};
  testing::ScopedEnv tmp_{"TMPDIR", folder_.native("tmp")};
  // The job's log goes into the work folder: a logger of this test's own,
  // gone with the folder.
  testing::DefaultLoggerSwap logger_{std::make_shared<log::Logger>()};
  std::unique_ptr<ServiceStandIn> service_;
  std::size_t sent_ = 0;  // records of the service before "Send file"
};

// The package holds the screenshot; the run that sends it writes the
// picture out nowhere, and nothing of either run stays in the temporary
// folder.
TEST_F(SendFileTest, SendingThePackageLeavesNoScreenshotBehind) {
  service_->script("/V1/MD", {200, kAccepted});
  MainWindow* w = Make();
  std::wstring package;
  ModalScript script(*w);
  ToSendFile(script, w, package);
  script.When(
      "uploaded",
      [w] { return On(w, kResult) && Drawn(w->m_textResult) == "Support file was uploaded"; },
      [w] { testing::ClickWithMouse(w->nextButton()); });
  EXPECT_TRUE(w->RunWizard(w->m_pages[kIntro]));
  EXPECT_TRUE(script.done());
  w->Destroy();
  testing::RunPendingEvents();
  EXPECT_TRUE(Posted());
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(package)));
  EXPECT_EQ(LeftInTemp(), std::vector<std::string>{});
}

// Between the first run and "Send file" the package's name comes to lead
// elsewhere (renamed away, a link put in its place): "Send file" sends
// nothing, and the result page says why.
TEST_F(SendFileTest, SendFileSendsOnlyThePackageItsRunMade) {
  service_->script("/V1/MD", {200, kAccepted});
  const std::string other = folder_.native("other.zip");
  folder_.write("other.zip", "someone else's");
  MainWindow* w = Make();
  std::string package;
  ModalScript script(*w);
  GenerateThenSendFile(script, w, [&] {
    package = w->m_linkFolder->GetToolTipText().utf8_string();
    sent_ = service_->records().size();
    std::filesystem::rename(package, package + ".moved");
    std::filesystem::create_symlink(other, package);
  });
  script.When(
      "the upload failed",
      [w] { return On(w, kResult) && Drawn(w->m_textResult) == "Upload of support file failed"; },
      [w] {
        EXPECT_TRUE(testing::ShownByGtk(w->m_textSendHow));
        const std::string why = Drawn(w->m_textSendHow);
        EXPECT_NE(why.find("is no longer the file this run made; nothing was sent"),
                  std::string::npos)
            << why;
        testing::ClickWithMouse(w->nextButton());
      });
  EXPECT_TRUE(w->RunWizard(w->m_pages[kIntro]));
  EXPECT_TRUE(script.done());
  w->Destroy();
  testing::RunPendingEvents();
  EXPECT_EQ(service_->records().size(), sent_) << "something was sent";
  EXPECT_TRUE(std::filesystem::is_regular_file(package + ".moved"));
}

// The ways "Send file" fails that a user meets, in the wizard's languages:
// the service refuses the case's description (a 403, a reply that cannot be
// decoded, an empty one), the proxy refuses the connection, the service's
// port speaks plain HTTP, the service resets its TLS handshake, the CA file
// of the settings holds no certificate, the settings file became
// unreadable, the package was replaced. The result
// page says why in the wizard's language, the path or host it names whole.
TEST_F(SendFileTest, UploadFailuresAreSaidInTheWizardsLanguage) {
  const std::string settings = folder_.native("Support.ini");
  const std::string service = "127.0.0.1:" + std::to_string(service_->https_port());
  const auto writeSettings = [&](const std::string& caFile) {
    folder_.write("Support.ini", "[Common]\nAutoSend=0\n[Services]\nSupportCaseService=" + service +
                                     "\nCaFile=" + caFile + "\n");
  };
  struct Case {
    const char* what;
    const char* language;
    // Before "Send file", with the package's path; returns the path the
    // failure names, if any.
    std::function<std::string(const std::string& package)> before;
    const char* english;
  };
  std::optional<testing::ScopedEnv> proxy;
  const testing::ProxyStandIn resetting({.answer = testing::ProxyStandIn::Answer::reset});
  const Case cases[] = {
      {"a 403 from the service", "Deutsch",
       [&](const std::string&) {
         service_->script("/V1/MD", {403, "no"});
         return std::string();
       },
       "The support-case service refused the case's description; nothing was sent."},
      {"a reply that cannot be decoded", "Русский",
       [&](const std::string&) {
         service_->script("/V1/MD", {200, std::string("\x12\xff", 2)});
         return std::string();
       },
       "The support-case service refused the case's description; nothing was sent."},
      {"an empty reply", "Čeština",
       [&](const std::string&) {
         service_->script("/V1/MD", {200, ""});
         return std::string();
       },
       "The support-case service refused the case's description; nothing was sent."},
      {"a proxy that refuses the connection", "Italian",
       [&](const std::string&) {
         proxy.emplace("https_proxy",
                       "http://localhost:" + std::to_string(testing::closed_loopback_port()));
         return std::string("localhost");
       },
       "No connection to the proxy server \"%s\" could be made."},
      {"a port that speaks plain HTTP", "Español",
       [&](const std::string&) {
         folder_.write("Support.ini",
                       "[Common]\nAutoSend=0\n[Services]\nSupportCaseService=127.0.0.1:" +
                           std::to_string(service_->http_port()) +
                           "\nCaFile=" + service_->ca_file() + "\n");
         return std::string();
       },
       "No secure connection to the support-case service could be set up: it did not answer as "
       "a TLS server."},
      {"a service that resets its TLS handshake", "Deutsch",
       [&](const std::string&) {
         folder_.write("Support.ini",
                       "[Common]\nAutoSend=0\n[Services]\nSupportCaseService=127.0.0.1:" +
                           std::to_string(resetting.port()) + "\nCaFile=" + service_->ca_file() +
                           "\n");
         return std::string();
       },
       "The connection to the support-case service broke off."},
      {"a CA file without a certificate", "Deutsch",
       [&](const std::string&) {
         writeSettings(Utf8Of(folder_.write("not-a-ca.pem", "no certificate here")));
         return std::string();
       },
       "No secure connection to the support-case service could be made: its certificate could "
       "not be verified, or the certificate file set as \"CaFile\" cannot be used."},
      {"a settings file too large to read", "Русский",
       [&](const std::string&) {
         folder_.write("Support.ini", "[Common]\n" + std::string(2 << 20, ';') + "\n");
         return settings;
       },
       "The settings file \"%s\" cannot be read; nothing was sent."},
      {"the package replaced", "Deutsch",
       [&](const std::string& package) {
         std::filesystem::rename(package, package + ".moved");
         folder_.write("other.zip", "someone else's");
         std::filesystem::create_symlink(folder_.native("other.zip"), package);
         return package;
       },
       "The package \"%s\" is no longer the file this run made; nothing was sent."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    support_fwk::ForgetArchiveNamesForTesting();
    writeSettings(service_->ca_file());
    service_->script("/V1/MD", {200, kAccepted});
    MainWindow* w = Make();
    std::string named;
    ModalScript script(*w);
    script.Then("intro: the language",
                [&] { testing::ChooseLanguage(w, wxString::FromUTF8(c.language)); });
    GenerateThenSendFile(
        script, w, [&] { named = c.before(w->m_linkFolder->GetToolTipText().utf8_string()); });
    AtTheFailedUpload(script, w, [&] {
      const wxString format = wxGetTranslation(c.english);
      EXPECT_NE(format, c.english) << "no translation";
      const wxString expected =
          named.empty() ? format : wxString::Format(format, wxString::FromUTF8(named));
      EXPECT_EQ(Drawn(w->m_textSendHow), expected.utf8_string());
    });
    EXPECT_TRUE(w->RunWizard(w->m_pages[kIntro]));
    EXPECT_TRUE(script.done());
    w->Destroy();
    testing::RunPendingEvents();
    proxy.reset();
  }
}

// `format` with each "%s" or "%d" replaced by the next of `values`.
std::string Filled(const wxString& format, const std::vector<std::string>& values) {
  std::string out = format.utf8_string();
  std::size_t at = 0;
  for (const std::string& value : values) {
    at = out.find_first_of('%', at);
    if (at == std::string::npos) break;
    out.replace(at, 2, value);
    at += value.size();
  }
  return out;
}

// The ways a proxy or the service fails "Send file" that the user must tell
// apart, through stand-ins on loopback, in the wizard's languages: a proxy
// asking for credentials or answering 403 or 502, a SOCKS 5 proxy refusing
// the credentials it was given, an https:// setting for a
// plain HTTP proxy, a proxy setting that cannot be read, a SOCKS proxy that
// cannot reach the service, a proxy that never answers, the service failing
// on the case's description, a proxy that resets the connection, an
// https:// proxy whose certificate the system does not trust. The result
// page names the proxy with its answer, the setting with its value (a
// password in it hidden), or the service's status.
TEST_F(SendFileTest, ProxyAndServiceFailuresAreToldApartOnTheResultPage) {
  using Answer = testing::ProxyStandIn::Answer;
  struct Case {
    const char* what;
    const char* language;
    testing::ProxyStandIn::Options proxy;
    std::string value;  // of https_proxy, "{P}" the proxy's port; empty: unset
    int serviceStatus;  // of the reply to the case's description
    const char* english;
    std::vector<std::string> named;  // what the sentence names, "{P}" as above
  };
  const Case cases[] = {
      {"a proxy asking for credentials",
       "Deutsch",
       {.status = 407, .headers = {"Proxy-Authenticate: Basic realm=\"corp\""}},
       "http://127.0.0.1:{P}",
       200,
       "The proxy server \"%s\" asks for credentials (status 407).",
       {"127.0.0.1"}},
      {"a SOCKS 5 proxy refusing the credentials",
       "Deutsch",
       {.socks_login = true},
       "socks5://ann:S3cret@127.0.0.1:{P}",
       200,
       "The proxy server \"%s\" refused the credentials it was given.",
       {"127.0.0.1"}},
      {"a proxy answering 403",
       "Français",
       {.status = 403},
       "http://127.0.0.1:{P}",
       200,
       "The proxy server \"%s\" did not connect to the support-case service (status %d).",
       {"127.0.0.1", "403"}},
      {"a proxy answering 502",
       "Polski",
       {.status = 502},
       "http://127.0.0.1:{P}",
       200,
       "The proxy server \"%s\" did not connect to the support-case service (status %d).",
       {"127.0.0.1", "502"}},
      {"https:// for a plain HTTP proxy",
       "Русский",
       {},
       "https://127.0.0.1:{P}",
       200,
       "No secure connection to the proxy server \"%s\" could be set up: it did not answer as a "
       "TLS server.",
       {"127.0.0.1"}},
      {"a port with a letter",
       "Italian",
       {},
       "http://127.0.0.1:{P}x",
       200,
       "The proxy setting %s cannot be read: \"%s\".",
       {"https_proxy", "http://127.0.0.1:{P}x"}},
      {"a leading blank",
       "Português (Brasil)",
       {},
       " http://127.0.0.1:{P}",
       200,
       "The proxy setting %s cannot be read: \"%s\".",
       {"https_proxy", " http://127.0.0.1:{P}"}},
      {"a SOCKS proxy that cannot reach the service",
       "Español",
       {},
       "socks5://127.0.0.1:{P}",
       200,
       "The proxy server \"%s\" did not connect to the support-case service.",
       {"127.0.0.1"}},
      {"a proxy that never answers",
       "Čeština",
       {.answer = Answer::silent},
       "http://127.0.0.1:{P}",
       200,
       "The proxy server \"%s\" did not answer in time.",
       {"127.0.0.1"}},
      {"a 503 to the case's description",
       "Deutsch",
       {},
       "",
       503,
       "The support-case service failed (status %d); nothing was sent.",
       {"503"}},
      {"a proxy that resets the connection",
       "Deutsch",
       {.answer = Answer::reset},
       "http://127.0.0.1:{P}",
       200,
       "The proxy server \"%s\" broke off the connection.",
       {"127.0.0.1"}},
      {"an https:// proxy whose certificate the system does not trust",
       "Русский",
       {.certificate = service_->certificate_file(), .key = service_->key_file()},
       "https://127.0.0.1:{P}",
       200,
       "No secure connection to the proxy server \"%s\" could be made: its certificate could not "
       "be verified.",
       {"127.0.0.1"}},
      {"a setting with a password that cannot be read",
       "Français",
       {},
       "http://ann:S3cret#1@127.0.0.1:{P}",
       200,
       "The proxy setting %s cannot be read: \"%s\".",
       {"https_proxy", "http://ann:***@127.0.0.1:{P}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    support_fwk::ForgetArchiveNamesForTesting();
    service_->script("/V1/MD", {c.serviceStatus, c.serviceStatus == 200 ? kAccepted : "down"});
    // A proxy that never answers is given up on after a second, at each of
    // the job's attempts.
    set_submission_limits_ForTesting(
        {std::chrono::milliseconds(c.proxy.answer == Answer::silent ? 1000 : 30000),
         std::chrono::seconds(30), std::chrono::milliseconds(0)});
    const testing::ProxyStandIn proxy(c.proxy);
    std::optional<testing::ScopedEnv> variable;
    MainWindow* w = Make();
    ModalScript script(*w);
    script.Then("intro: the language",
                [&] { testing::ChooseLanguage(w, wxString::FromUTF8(c.language)); });
    GenerateThenSendFile(script, w, [&] {
      sent_ = service_->records().size();
      if (!c.value.empty()) variable.emplace("https_proxy", proxy.filled(c.value));
    });
    AtTheFailedUpload(script, w, [&] {
      const wxString format = wxGetTranslation(c.english);
      EXPECT_NE(format, c.english) << "no translation";
      std::vector<std::string> named;
      for (const std::string& n : c.named) named.push_back(proxy.filled(n));
      EXPECT_EQ(Drawn(w->m_textSendHow), Filled(format, named));
    });
    EXPECT_TRUE(w->RunWizard(w->m_pages[kIntro]));
    EXPECT_TRUE(script.done());
    w->Destroy();
    testing::RunPendingEvents();
    variable.reset();
    EXPECT_FALSE(Posted());
  }
  set_submission_limits_ForTesting(
      {std::chrono::milliseconds(60000), std::chrono::seconds(30), std::chrono::milliseconds(0)});
}

// Escape while the service holds the upload of "Send file": the wizard
// closes, the upload stops before the package is posted, the package stays
// and no screenshot is left.
TEST_F(SendFileTest, EscapeStopsTheUploadBeforeThePackageIsPosted) {
  // The service takes the metadata and does not answer for ten minutes.
  service_->script("/V1/MD", {200, "", "length", 600000});
  MainWindow* w = Make();
  std::wstring package;
  ModalScript script(*w);
  ToSendFile(script, w, package);
  script
      .When(
          "the upload waits for the service",
          [this, w] {
            return service_->received("/V1/MD", sent_) &&
                   Drawn(w->m_textProgress) == "Uploading support file, please wait.";
          },
          [w] {
            ASSERT_TRUE(testing::FocusTopLevel(*w));
            testing::PressKey(XK_Escape);
          })
      .When(
          "the wizard closes", [] { return false; }, [] {});
  EXPECT_FALSE(w->RunWizard(w->m_pages[kIntro]));
  // The window's end stops the job and waits for it.
  w->Destroy();
  testing::RunPendingEvents();
  EXPECT_FALSE(Posted());
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(package)));
  EXPECT_EQ(LeftInTemp(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vrl::send_file_test
