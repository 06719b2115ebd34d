// The running wizard of the display tests that walk it as a user does: a
// main window over the scripted job (scripted_job.h), in the C locale, with
// its settings and registry in temporary stores, on the bare server or
// under a window manager. Main thread only.
#pragma once

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/event.h>

#include <functional>
#include <memory>
#include <string>

#include "app/settings.h"
#include "app/wizard/main_window.h"
#include "app/wizard/testing/dialog_driving.h"
#include "app/wizard/testing/display_test.h"
#include "app/wizard/testing/gtk_probe.h"
#include "app/wizard/testing/scripted_job.h"
#include "app/wizard/testing/window_manager.h"
#include "core/testing/temp_folder.h"
#include "platform/testing/registry_testing.h"
#include "product/product_info.h"

namespace vrl::testing {

// The user's choice of the language the combo box of the introduction page
// shows as `name`.
inline void ChooseLanguage(MainWindow* w, const wxString& name) {
  Choose(w->m_comboLanguage, name);
}

// Walks the wizard `w` in `language` to its result page, where `check`
// reads what GTK shows; then Finish, and the window goes.
inline void AtTheResultOf(MainWindow* w, const wxString& language,
                          const std::function<void(MainWindow*)>& check) {
  ModalScript script(*w);
  script
      .Then("introduction page",
            [&] {
              ChooseLanguage(w, language);
              PressButton(*w, wxID_FORWARD);
            })
      .Then("details page",
            [&] {
              w->m_editEmail->SetValue("ann@host.test");
              PressButton(*w, wxID_FORWARD);
            })
      .When(
          "result page", [&] { return w->GetCurrentPage() == w->m_pages[3]; },
          [&] {
            AwaitFrame(*w);
            check(w);
            PressButton(*w, wxID_FORWARD);
          });
  EXPECT_TRUE(w->RunWizard(w->m_pages[0]));
  EXPECT_TRUE(script.done());
  // The next window starts from English, as the program does.
  ChooseLanguage(w, "English");
  w->Destroy();
  RunPendingEvents();
}

// The toolkit's dialog of type `Dialog` that GTK shows now; null when none.
template <typename Dialog>
Dialog* ShownDialog() {
  for (wxWindow* window : wxTopLevelWindows) {
    auto* dialog = dynamic_cast<Dialog*>(window);
    if (dialog != nullptr && ShownByGtk(dialog)) return dialog;
  }
  return nullptr;
}

class WizardTest : public DisplayTest {
 protected:
  // For SetUp, after DisplayTest::SetUp: starts the window manager of
  // `desktop` and writes `settings` into the settings file. The caller
  // returns when IsSkipped() or HasFatalFailure().
  void PrepareWizard(Desktop desktop, const std::string& settings = "") {
    PrepareDesktop(desktop, windowManager_);
    if (IsSkipped() || HasFatalFailure()) return;
    SetSettingsFile(folder_.write("Support.ini", settings));
  }
  void TearDown() override {
    script_->ReleaseAll();
    DisplayTest::TearDown();
    SetSettingsFile(L"");
    windowManager_.reset();
  }

  // The wizard of the "vorel-av" product over the scripted job.
  MainWindow* Make() {
    MainWindowOptions options;
    options.job = std::make_unique<ScriptedJob>(script_);
    options.product = build_product_info(L"vorel-av", L"");
    return new MainWindow(std::move(options));
  }

  ScopedEnv language_{"LC_ALL", "C"};
  registry_store::temporary_store store_;
  TempFolder folder_;
  std::shared_ptr<JobScript> script_ = std::make_shared<JobScript>();
  std::unique_ptr<WindowManager> windowManager_;
};

}  // namespace vrl::testing
