#include <gio/gio.h>
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/testing.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/wizard/screen_capture.h"
#include "app/wizard/screenshot_dialogs.h"
#include "app/wizard/testing/dialog_driving.h"
#include "app/wizard/testing/display_test.h"
#include "core/testing/capturing_logger.h"
#include "core/testing/log_fixture.h"
#include "core/testing/temp_folder.h"
#include "platform/environment_user.h"
#include "testing/private_bus.h"

namespace vrl {
namespace {

constexpr char kIntrospection[] =
    "<node><interface name='org.freedesktop.portal.Screenshot'>"
    "<method name='Screenshot'><arg type='s' name='parent_window' direction='in'/>"
    "<arg type='a{sv}' name='options' direction='in'/>"
    "<arg type='o' name='handle' direction='out'/></method>"
    "</interface></node>";

GDBusConnection* Connect(const std::string& address) {
  GError* error = nullptr;
  // These flags make a bus client that gets a unique name, which OnCall later uses as the signal's
  // destination and inside the request path.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    ADD_FAILURE() << "cannot connect to the private bus: " << error->message;
    g_clear_error(&error);
  }
  return bus;
}

// The desktop's screenshot portal, played on a private bus: it records each
// request's options and answers it at once with `response` and, when that
// is 0, the picture's URI. Without `claimName` the bus has no portal.
class PortalStandIn {
 public:
  PortalStandIn(const std::string& address, guint32 response, std::string uri, bool claimName)
      : response_(response), uri_(std::move(uri)), service_(Connect(address)) {
    // Without claimName the connection stays open but no object or name is registered, so calls to
    // the portal's name find no owner.
    if (service_ == nullptr || !claimName) return;
    info_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // The vtable is static because the registration keeps its address; only method calls are
    // handled.
    static const GDBusInterfaceVTable vtable = {&PortalStandIn::OnCall, nullptr, nullptr, {}};
    registration_ =
        g_dbus_connection_register_object(service_, "/org/freedesktop/portal/desktop",
                                          info_->interfaces[0], &vtable, this, nullptr, nullptr);
    // Flags 0 request the name plainly; only the call's success is checked, not the reply code it
    // returns.
    GVariant* owned = g_dbus_connection_call_sync(
        service_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    EXPECT_NE(owned, nullptr);
    if (owned != nullptr) g_variant_unref(owned);
  }
  ~PortalStandIn() {
    // The object is unregistered before the connection it lives on is closed.
    if (registration_ != 0) g_dbus_connection_unregister_object(service_, registration_);
    if (info_ != nullptr) g_dbus_node_info_unref(info_);
    if (service_ != nullptr) {
      g_dbus_connection_close_sync(service_, nullptr, nullptr);
      g_object_unref(service_);
    }
  }

  // The requests' "handle_token" and "interactive" options.
  std::vector<std::string> tokens;
  std::vector<bool> interactive;

 private:
  static void OnCall(GDBusConnection* bus, const char* sender, const char*, const char*,
                     const char*, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer self) {
    auto* portal = static_cast<PortalStandIn*>(self);
    GVariant* options = g_variant_get_child_value(parameters, 1);
    const char* token = "";
    gboolean isInteractive = FALSE;
    // A missing option leaves token as "" and interactive as FALSE; "&s" borrows from options, so
    // the token is copied into tokens before options is released.
    g_variant_lookup(options, "handle_token", "&s", &token);
    g_variant_lookup(options, "interactive", "b", &isInteractive);
    portal->tokens.emplace_back(token);
    portal->interactive.push_back(isInteractive != FALSE);
    // The request path follows the portal's rule: the sender's unique name without its leading ':'
    // and with '.' turned to '_'; ":1.42" with token "t7" gives ".../request/1_42/t7".
    std::string senderPart(sender + 1);
    for (char& c : senderPart) c = c == '.' ? '_' : c;
    const std::string path = "/org/freedesktop/portal/desktop/request/" + senderPart + "/" + token;
    g_variant_unref(options);
    // The handle is returned first, then Response is emitted on that same path; the client gets
    // the outcome only from the signal.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));

    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    // A nonzero response, such as 1 or 2 in the cases below, carries empty results with no uri.
    if (portal->response_ == 0) {
      g_variant_builder_add(&results, "{sv}", "uri", g_variant_new_string(portal->uri_.c_str()));
    }
    // The signal is sent only to the caller, not broadcast on the bus.
    g_dbus_connection_emit_signal(bus, sender, path.c_str(), "org.freedesktop.portal.Request",
                                  "Response",
                                  g_variant_new("(ua{sv})", portal->response_, &results), nullptr);
  }

  guint32 response_;
  std::string uri_;
  GDBusConnection* service_;
  GDBusNodeInfo* info_ = nullptr;
  guint registration_ = 0;
};

// Runs the toolkit's events until `done` holds; false after ten seconds.
bool RunEventsUntil(const std::function<bool()>& done) {
  // A ticking source, so that a blocking iteration always returns.
  const guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    // A blocking iteration; the 20 ms tick wakes it so done and the deadline are checked again.
    g_main_context_iteration(nullptr, TRUE);
    // wx's own queue is drained after each GLib iteration, so callbacks posted by portal replies
    // run too.
    testing::RunPendingEvents();
  }
  g_source_remove(tick);
  // done is asked once more, so a condition met right at the deadline still counts.
  return done();
}

class PortalTest : public testing::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (IsSkipped()) return;
    if (const std::string why = testing::PrivateBus::unavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    bus_ = std::make_unique<testing::PrivateBus>();
    client_ = Connect(bus_->address());
    ASSERT_NE(client_, nullptr);
    // A 64 x 48 picture, so the Take test can check that the portal's file became the bitmap.
    wxImage image(64, 48);
    image.SetRGB(wxRect(0, 0, 64, 48), 10, 200, 30);
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxImage::AddHandler(new wxPNGHandler);
    ASSERT_TRUE(image.SaveFile(dir_.native("Screenshot from today.png"), wxBITMAP_TYPE_PNG));
    // A .png name holding text, for the case of a file the portal names that is no picture.
    dir_.write("not a picture.png", "text");
  }
  void TearDown() override {
    if (client_ != nullptr) {
      g_dbus_connection_close_sync(client_, nullptr, nullptr);
      g_object_unref(client_);
    }
    DisplayTest::TearDown();
  }
  std::string Uri(const std::string& name) const {
    gchar* uri = g_filename_to_uri(dir_.native(name).c_str(), nullptr, nullptr);
    std::string text = uri;
    g_free(uri);
    return text;
  }

  testing::TempFolder dir_;
  std::unique_ptr<testing::PrivateBus> bus_;
  GDBusConnection* client_ = nullptr;
};

TEST_F(PortalTest, TakeAsksThePortalInteractivelyAndNamesItsPicture) {
  PortalStandIn portal(bus_->address(), 0, Uri("Screenshot from today.png"), true);
  ScreenshotList shots;
  auto* dialog = new ScreenshotsDialog(&shots, nullptr);
  // shots is declared first, so the dialog, which holds a pointer to it, is destroyed before it.
  const testing::DestroyedAtScopeEnd goesBeforeShots(dialog);
  dialog->SetScreenCaptureForTesting(std::make_unique<PortalScreenCapture>(client_));
  dialog->Show();
  testing::RunPendingEvents();
  wxButton* take = nullptr;
  for (wxWindow* child : dialog->GetChildren()) {
    if (child->GetLabel() == "&Take") take = dynamic_cast<wxButton*>(child);
  }
  ASSERT_NE(take, nullptr);
  // Answers the modal name dialog by filling its "text" control and pressing OK, with no user.
  class NameIt : public wxExpectModalBase<ScreenshotDialog, NameIt> {
   protected:
    int OnInvoked(ScreenshotDialog* named) const override {
      dynamic_cast<wxTextCtrl*>(named->FindWindow("text"))->SetValue("from the portal");
      return wxID_OK;
    }
  };
  // The portal's answer opens the name dialog while events are run, inside the block that
  // wxTEST_DIALOG checks.
  wxTEST_DIALOG(
      {
        testing::Click(take);
        EXPECT_TRUE(RunEventsUntil([&] { return !shots.empty(); }));
      },
      NameIt());
  ASSERT_EQ(shots.size(), 1u);
  EXPECT_EQ(shots[0].name, "from the portal");
  EXPECT_EQ(shots[0].bitmap.GetSize(), wxSize(64, 48));
  ASSERT_EQ(portal.tokens.size(), 1u);
  // A non-empty handle_token and interactive true are what Take must send.
  EXPECT_FALSE(portal.tokens[0].empty());
  EXPECT_TRUE(portal.interactive[0]);
}

TEST_F(PortalTest, NoPortalARefusalOrAnUnreadablePictureCaptureNothing) {
  struct Case {
    const char* name;
    bool portal;
    guint32 response;
    const char* file;
  };
  const Case cases[] = {
      {"no portal on the bus", false, 0, "Screenshot from today.png"},
      {"cancelled by the user", true, 1, "Screenshot from today.png"},
      {"refused", true, 2, "Screenshot from today.png"},
      {"no picture in the file", true, 0, "not a picture.png"},
      {"no such file", true, 0, "gone.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PortalStandIn portal(bus_->address(), c.response, Uri(c.file), c.portal);
    PortalScreenCapture capture(client_);
    int pictures = 0;
    capture.Capture({}, [&](const wxBitmap&) { ++pictures; });
    // Busy is already true right after the call, before any answer has come.
    EXPECT_TRUE(capture.Busy());
    // The second call is ignored while busy; one recorded token, or none without a portal, proves
    // that only one request reached the bus.
    capture.Capture({}, [&](const wxBitmap&) { ++pictures; });  // one at a time
    EXPECT_TRUE(RunEventsUntil([&] { return !capture.Busy(); }));
    EXPECT_EQ(pictures, 0);
    EXPECT_EQ(portal.tokens.size(), c.portal ? 1u : 0u);
  }
}

TEST_F(PortalTest, AnAnswerAfterTheDialogClosedIsDropped) {
  PortalStandIn portal(bus_->address(), 0, Uri("Screenshot from today.png"), true);
  int pictures = 0;
  {
    PortalScreenCapture capture(client_);
    capture.Capture({}, [&](const wxBitmap&) { ++pictures; });
  }
  EXPECT_TRUE(RunEventsUntil([&] { return portal.tokens.size() == 1; }));
  testing::RunPendingEvents();
  EXPECT_EQ(pictures, 0);
}

using StartedRunScreenshotTest = testing::DisplayTest;

// On a display other than X11, in a root run that another user started,
// "Take" asks no portal (that user's session bus is not the run's, and the
// file the portal names would be read as root): it captures nothing and
// says why, in a message box over the screenshots dialog, in the log and in
// the toolkit's messages (the wizard's standard error).
TEST_F(StartedRunScreenshotTest, TakeOffX11InARunAnotherUserStartedTellsWhyItTakesNothing) {
  // Makes this scope a run started by another user identity, named through SUDO_UID.
  const platform::scoped_environment_user rule(
      std::nullopt,
      platform::run_starter{vrl::platform::fs_identity{65534, 65534, {65534}}, "SUDO_UID"});
  ScreenshotList shots;
  auto* dialog = new ScreenshotsDialog(&shots, nullptr);
  const testing::DestroyedAtScopeEnd goesBeforeShots(dialog);
  dialog->SetScreenCaptureForTesting(MakeScreenCapture(false));
  dialog->Show();
  testing::RunPendingEvents();
  // The logger and the message catchers are installed after Show, so only what Take produces is
  // checked.
  auto logger = std::make_shared<testing::CapturingLogger>();
  const testing::DefaultLoggerSwap swap(logger);
  testing::ToolkitMessages messages;
  testing::MessageBoxes boxes;
  testing::Click(testing::ButtonLabelled(dialog, "&Take"));
  testing::RunPendingEvents();
  EXPECT_TRUE(shots.empty());
  EXPECT_EQ(boxes.texts, std::vector<std::string>{kNoPortalForStartedRun});
  // Toolkit messages get the same text as the box and the log, ended by a newline.
  EXPECT_EQ(messages.text, std::string(kNoPortalForStartedRun) + "\n");
  EXPECT_EQ(logger->texts(), std::vector<std::string>{kNoPortalForStartedRun});
}

}  // namespace
}  // namespace vrl
