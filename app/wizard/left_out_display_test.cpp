// What the user chose reaches the package, or the result page says what
// was left out and why (or why no package could be made): the real job over
// the fixture plan, screenshots taken and named, files chosen and a
// generation started as the user does.
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/testing.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/settings.h"
#include "app/wizard/main_window.h"
#include "app/wizard/screenshot_dialogs.h"
#include "app/wizard/testing/dialog_driving.h"
#include "app/wizard/testing/display_test.h"
#include "app/wizard/testing/gtk_probe.h"
#include "collection/engine/support_engine.h"
#include "collection/zip/testing/zip_inspect.h"
#include "core/log/logger.h"
#include "core/testing/log_fixture.h"
#include "core/testing/temp_folder.h"
#include "platform/last_error.h"
#include "platform/testing/registry_testing.h"
#include "product/product_info.h"
#include "testing/installed_product.h"

namespace vrl::left_out_test {
namespace {

using testing::ButtonLabelled;
using testing::ModalScript;

enum Page { kIntro = 0, kDetails = 1, kProgress = 2, kResult = 3 };

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

template <typename Dialog>
Dialog* Shown() {
  for (wxWindow* window : wxTopLevelWindows) {
    auto* dialog = dynamic_cast<Dialog*>(window);
    if (dialog != nullptr && testing::ShownByGtk(dialog)) return dialog;
  }
  return nullptr;
}

// A message box of GTK's own that is shown now, or null.
GtkWindow* ShownMessageBox() {
  return testing::ShownGtkWindow([](GtkWindow* w) { return GTK_IS_MESSAGE_DIALOG(w) != FALSE; });
}

// Whether a dialog of that class is in its modal loop.
template <typename Dialog>
bool Modal() {
  for (wxWindow* window : wxTopLevelWindows) {
    auto* dialog = dynamic_cast<Dialog*>(window);
    if (dialog != nullptr && dialog->IsModal()) return true;
  }
  return false;
}

// A tmpfs mounted over `folder` and filled to its last byte while it lives.
// Needs root; `why` says why there is none.
class FullFileSystem {
 public:
  explicit FullFileSystem(const std::string& folder) : folder_(folder) {
    if (::geteuid() != 0) {
      why_ = "mounting a full file system needs root";
      return;
    }
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") != 0) {
      why_ = std::string("tmpfs could not be mounted: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
    std::ofstream filler(folder + "/filler", std::ios::binary);
    const std::string block(4096, 'x');
    for (int i = 0; i < 1000 && filler.write(block.data(), block.size()); ++i) filler.flush();
  }
  ~FullFileSystem() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  FullFileSystem(const FullFileSystem&) = delete;
  FullFileSystem& operator=(const FullFileSystem&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string folder_;
  std::string why_;
  bool mounted_ = false;
};

// A tmpfs mounted read-only over `folder` while it lives. Needs root; `why`
// says why there is none.
class ReadOnlyFileSystem {
 public:
  explicit ReadOnlyFileSystem(const std::string& folder) : folder_(folder) {
    if (::geteuid() != 0) {
      why_ = "mounting a read-only file system needs root";
      return;
    }
    if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) {
      why_ = std::string("tmpfs could not be mounted: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~ReadOnlyFileSystem() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  ReadOnlyFileSystem(const ReadOnlyFileSystem&) = delete;
  ReadOnlyFileSystem& operator=(const ReadOnlyFileSystem&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string folder_;
  std::string why_;
  bool mounted_ = false;
};

class LeftOutTest : public testing::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (IsSkipped()) return;
    // The engine keeps the names of a package's entries for the process:
    // an earlier test's package would hold them.
    support_fwk::ForgetArchiveNamesForTesting();
    SetSettingsFile(folder_.path("Support.ini"));
  }
  void TearDown() override {
    DisplayTest::TearDown();
    SetSettingsFile(L"");
  }

  MainWindow* Make(SupportJobConfig config = ProcessSupportJobConfig()) {
    MainWindowOptions options;
    options.job = MakeWizardJob(std::move(config), NativeSupportJobBackend());
    options.product = get_product_info();
    options.commandLineEmail = L"ann@host.test";
    return new MainWindow(std::move(options));
  }

  // From the details page: "Add screenshots" and "Take" clicked, `name`
  // typed into the name dialog with Enter, and the screenshots dialog
  // closed with OK.
  // `count`: how many screenshots the list has after this one.
  static void TakeScreenshot(ModalScript& script, MainWindow* w, const std::string& name,
                             std::size_t count) {
    TakeScreenshotNamedBy(
        script, w,
        [name](ModalScript& naming) {
          naming.Then("the name typed with Enter", [name] {
            testing::TypeText(name);
            testing::PressKey(XK_Return);
          });
        },
        count);
  }

  // From the details page: "Add screenshots" and "Take" clicked, the name
  // dialog focused, the steps `naming` adds (keys typed, text pasted, OK
  // pressed), and the screenshots dialog closed with OK once the list has
  // `count` screenshots.
  static void TakeScreenshotNamedBy(ModalScript& script, MainWindow* w,
                                    const std::function<void(ModalScript&)>& naming,
                                    std::size_t count) {
    script
        .Then("details: Add screenshots, clicked",
              [w] {
                ASSERT_TRUE(testing::FocusTopLevel(*w));
                testing::ClickWithMouse(w->m_buttonAddScreenshots);
              })
        .When(
            "the screenshots dialog is shown", [] { return Shown<ScreenshotsDialog>() != nullptr; },
            [] {
              ScreenshotsDialog* list = Shown<ScreenshotsDialog>();
              ASSERT_TRUE(testing::FocusTopLevel(*list));
              testing::ClickWithMouse(ButtonLabelled(list, "&Take"));
            })
        .When(
            "the name dialog is shown", [] { return Shown<ScreenshotDialog>() != nullptr; },
            [] { ASSERT_TRUE(testing::FocusTopLevel(*Shown<ScreenshotDialog>())); });
    naming(script);
    script
        .When(
            "the picture is listed",
            [w, count] {
              return w->screenshots().size() == count && Shown<ScreenshotDialog>() == nullptr &&
                     Shown<ScreenshotsDialog>() != nullptr;
            },
            [] { testing::PressButton(*Shown<ScreenshotsDialog>(), wxID_OK); })
        .When(
            "the screenshots dialog has closed", [] { return !Modal<ScreenshotsDialog>(); }, [] {});
  }

  // "Generate" pressed (the e-mail came with the command line).
  static void Generate(ModalScript& script, MainWindow* w) {
    script.Then("details: Generate", [w] {
      EXPECT_EQ(w->m_editEmail->GetValue(), "ann@host.test");
      testing::PressButton(*w, wxID_FORWARD);
    });
  }

  // Runs the wizard through `script` to its result page, where `check`
  // reads what GTK shows, then Finish; the package's path.
  std::filesystem::path Run(MainWindow* w, ModalScript& script,
                            const std::function<void()>& check) {
    std::filesystem::path package;
    script.When(
        "the result", [w] { return w->GetCurrentPage() == w->m_pages[kResult]; },
        [&] {
          testing::AwaitFrame(*w);
          check();
          package = w->m_linkFolder->GetToolTipText().ToStdString();
          testing::SaveWindowPng(
              *w, "result-left-out-" +
                      std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
          testing::PressButton(*w, wxID_FORWARD);
        });
    EXPECT_TRUE(w->RunWizard(w->m_pages[kIntro]));
    EXPECT_TRUE(script.done());
    return package;
  }

  // The names of the package's entries.
  static std::vector<std::string> Entries(const std::filesystem::path& package) {
    std::vector<std::string> names;
    for (const testing::ZipCentral& entry : testing::ReadZip(ReadFile(package)).entries)
      names.push_back(entry.name);
    return names;
  }
  static std::vector<testing::ZipCentral> EntriesUnder(const std::filesystem::path& package,
                                                       const std::string& folder) {
    std::vector<testing::ZipCentral> found;
    for (const testing::ZipCentral& entry : testing::ReadZip(ReadFile(package)).entries)
      if (entry.name.rfind(folder, 0) == 0) found.push_back(entry);
    return found;
  }

  testing::ScopedEnv language_{"LC_ALL", "C"};
  registry_store::temporary_store store_;
  testing::InstalledProduct product_{testing::product_variant::installer};
  testing::TempFolder folder_;
  const bool made_ = [this] {
    folder_.mkdir("data");
    folder_.mkdir("tmp");
    return true;
  }();
  testing::ScopedEnv data_{"XDG_DATA_HOME", folder_.native("data")};
  testing::ScopedEnv tmp_{"TMPDIR", folder_.native("tmp")};
  // The job's log goes into the work folder: a logger of this test's own,
  // gone with the folder.
  testing::DefaultLoggerSwap logger_{std::make_shared<log::Logger>()};
};

// Names longer than a file name may be: the pictures go in under their
// names cut to whole characters, ".png" kept, the second one numbered.
TEST_F(LeftOutTest, ScreenshotsWithOverlongNamesGoInUnderShortenedNames) {
  std::string name;
  while (name.size() < 300) name += "dialog after the update ";
  name.resize(300);
  MainWindow* w = Make();
  ModalScript script(*w);
  script.Then("intro: Next", [w] { testing::PressButton(*w, wxID_FORWARD); });
  TakeScreenshot(script, w, name, 1);
  TakeScreenshot(script, w, name, 2);
  Generate(script, w);
  const std::filesystem::path package = Run(w, script, [w] {
    EXPECT_EQ(testing::DrawnText(w->m_textResult), "Support file was created");
    EXPECT_FALSE(testing::ShownByGtk(w->leftOutHeading()));
    EXPECT_FALSE(testing::ShownByGtk(w->leftOutList()));
  });
  ASSERT_TRUE(std::filesystem::is_regular_file(package)) << package;
  const std::vector<testing::ZipCentral> shots = EntriesUnder(package, "screenshots/");
  ASSERT_EQ(shots.size(), 2u) << ::testing::PrintToString(Entries(package));
  std::string stem = name.substr(0, 255 - std::string(" (2).png").size());
  while (stem.back() == ' ') stem.pop_back();
  EXPECT_EQ(shots[0].name, "screenshots/" + name.substr(0, 251) + ".png");
  EXPECT_EQ(shots[1].name, "screenshots/" + stem + " (2).png");
  for (const testing::ZipCentral& shot : shots) EXPECT_GT(shot.uncompressed, 0u) << shot.name;
}

// $TMPDIR on a full file system: the picture cannot be saved, nothing
// empty goes in, and the result page says so under its (unchanged) result.
TEST_F(LeftOutTest, AScreenshotThatCannotBeSavedIsNamedAndNotStoredEmpty) {
  const FullFileSystem full(folder_.native("tmp"));
  if (!full.mounted()) GTEST_SKIP() << full.why();
  MainWindow* w = Make();
  ModalScript script(*w);
  script.Then("intro: Next", [w] { testing::PressButton(*w, wxID_FORWARD); });
  TakeScreenshot(script, w, "error box", 1);
  Generate(script, w);
  const std::filesystem::path package = Run(w, script, [w] {
    EXPECT_EQ(testing::DrawnText(w->m_textResult), "Support file was created");
    EXPECT_TRUE(testing::ShownByGtk(w->leftOutList()));
    EXPECT_EQ(testing::DrawnText(w->leftOutHeading()), "Left out of the support file:");
    // The name set apart from the words around it (first strong isolate
    // ... pop directional isolate).
    EXPECT_EQ(testing::DrawnText(w->leftOutList()),
              "Screenshot \"\u2068error box\u2069\": there was no space left to save it");
    EXPECT_EQ(testing::CutTexts(*w), std::vector<std::string>{});
  });
  ASSERT_TRUE(std::filesystem::is_regular_file(package)) << package;
  EXPECT_EQ(EntriesUnder(package, "screenshots/").size(), 0u)
      << ::testing::PrintToString(Entries(package));
}

// A file chosen as an attachment and deleted before the generation: the
// package is made without it and the result page names it, in the
// language the user chose.
TEST_F(LeftOutTest, AnAttachmentGoneBeforeTheGenerationIsNamedInTheUsersLanguage) {
  struct Case {
    const char* language;
    std::string result;
    std::string heading;
    std::string line;    // before the path
    std::string reason;  // after the path
  };
  const Case cases[] = {
      {"English", "Support file was created", "Left out of the support file:", "Attachment \"",
       "\": the file does not exist"},
      {"Deutsch", "Die Supportdatei wurde erstellt", "Nicht in die Supportdatei aufgenommen:",
       "Anhang \u201e", "\u201c: die Datei existiert nicht"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    support_fwk::ForgetArchiveNamesForTesting();
    folder_.write("notes.txt", "notes");
    folder_.write("kept.txt", "kept");
    const std::string gone = folder_.native("notes.txt");
    MainWindow* w = Make();
    // Chosen in the attachments dialog (its file chooser is GTK's own).
    w->attachments().Add(gone);
    w->attachments().Add(folder_.native("kept.txt"));
    ModalScript script(*w);
    script
        .Then("intro: the language, then Next",
              [&] {
                testing::Choose(w->m_comboLanguage, c.language);
                testing::PressButton(*w, wxID_FORWARD);
              })
        .Then("the file is deleted after it was chosen",
              [&] { ASSERT_TRUE(std::filesystem::remove(gone)); });
    Generate(script, w);
    const std::filesystem::path package = Run(w, script, [&] {
      EXPECT_EQ(testing::DrawnText(w->m_textResult), c.result);
      EXPECT_TRUE(testing::ShownByGtk(w->leftOutList()));
      EXPECT_EQ(testing::DrawnText(w->leftOutHeading()), c.heading);
      // The path whole, as the user chose it.
      const std::string shown = testing::DrawnText(w->leftOutList());
      EXPECT_EQ(shown, c.line + "\u2068" + gone + "\u2069" + c.reason);
      EXPECT_EQ(shown.find("kept.txt"), std::string::npos) << shown;
      EXPECT_EQ(testing::CutTexts(*w), std::vector<std::string>{});
      // The language is the process's: the next test starts in English.
      testing::Choose(w->m_comboLanguage, "English");
    });
    w->Destroy();
    testing::RunPendingEvents();
    ASSERT_TRUE(std::filesystem::is_regular_file(package)) << package;
    const std::vector<testing::ZipCentral> attached = EntriesUnder(package, "attachments/");
    ASSERT_EQ(attached.size(), 1u) << ::testing::PrintToString(Entries(package));
    EXPECT_EQ(attached[0].name, "attachments/kept.txt");
  }
}

// Names pasted with a line break or a tab: each becomes a blank, in the
// list and in the package's entry. A name of blanks alone is refused with
// the empty name's message, as an empty one is.
TEST_F(LeftOutTest, PastedControlCharactersBecomeBlanksAndABlankNameIsRefused) {
  // Ctrl+V in the name field, then Enter once GTK has pasted.
  const auto paste = [](const char* text) {
    return [text](ModalScript& script) {
      script
          .Then("the name pasted",
                [text] {
                  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text, -1);
                  testing::PressKeys({XK_Control_L, XK_v});
                })
          .When(
              "the name is in the field",
              [] {
                ScreenshotDialog* dialog = Shown<ScreenshotDialog>();
                return dialog != nullptr && !dialog->NameEntered().empty();
              },
              [] { testing::PressKey(XK_Return); });
    };
  };
  MainWindow* w = Make();
  ModalScript script(*w);
  script.Then("intro: Next", [w] { testing::PressButton(*w, wxID_FORWARD); });
  TakeScreenshotNamedBy(script, w, paste("first line\nsecond line"), 1);
  TakeScreenshotNamedBy(script, w, paste("tab\there\n"), 2);
  // Blanks typed: Enter brings up the message, whose Enter leaves the name
  // dialog open for a name.
  TakeScreenshotNamedBy(
      script, w,
      [](ModalScript& steps) {
        steps
            .Then("blanks typed",
                  [] {
                    testing::TypeText("   ");
                    testing::PressKey(XK_Return);
                  })
            .When(
                "the message is shown", [] { return ShownMessageBox() != nullptr; },
                [] {
                  EXPECT_STREQ(gtk_window_get_title(ShownMessageBox()), "Validation conflict");
                  ASSERT_TRUE(testing::FocusWindow(ShownMessageBox()));
                  testing::PressKey(XK_Return);
                })
            .When(
                "the message is gone", [] { return ShownMessageBox() == nullptr; },
                [] {
                  ASSERT_NE(Shown<ScreenshotDialog>(), nullptr) << "the name dialog closed";
                  ASSERT_TRUE(testing::FocusTopLevel(*Shown<ScreenshotDialog>()));
                  testing::PressKeys({XK_Control_L, XK_a});
                  testing::TypeText("error box");
                  testing::PressKey(XK_Return);
                });
      },
      3);
  Generate(script, w);
  const std::filesystem::path package = Run(w, script, [w] {
    ASSERT_EQ(w->screenshots().size(), 3u);
    EXPECT_EQ(w->screenshots()[0].name, "first line second line");
    EXPECT_EQ(w->screenshots()[1].name, "tab here");
    EXPECT_EQ(w->screenshots()[2].name, "error box");
    EXPECT_FALSE(testing::ShownByGtk(w->leftOutList()));
  });
  ASSERT_TRUE(std::filesystem::is_regular_file(package)) << package;
  std::vector<std::string> names;
  for (const testing::ZipCentral& shot : EntriesUnder(package, "screenshots/"))
    names.push_back(shot.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"screenshots/error box.png",
                                             "screenshots/first line second line.png",
                                             "screenshots/tab here.png"}));
}

// Names that look blank or would hide the picture's file: no-break spaces,
// a zero-width space and a blank Braille pattern pasted, ".." typed and
// dots that read as ".." pasted. Each is refused with the empty
// name's message, as blanks are; a name after its leading dots ("..shown")
// is taken, and its entry in the package does not start with ".".
TEST_F(LeftOutTest, NamesThatLookBlankOrHideTheFileAreRefused) {
  struct Entry {
    const char* what;
    const char* text;
    bool pasted;  // else typed
  };
  const Entry refused[] = {
      {"three no-break spaces", "\u00a0\u00a0\u00a0", true},
      {"a zero-width space", "\u200b", true},
      {"a joiner and a bidi mark between blanks", " \u2060\u200f ", true},
      {"two dots", "..", false},
      {"a blank Braille pattern", "\u2800", true},
      {"two full-width dots", "\uff0e\uff0e", true},
      {"two one-dot leaders", "\u2024\u2024", true},
  };
  // The text in the focused field (the name's), before any trimming.
  const auto fieldHolds = [] {
    auto* field = dynamic_cast<wxTextCtrl*>(wxWindow::FindFocus());
    return field != nullptr && !field->GetValue().empty();
  };
  MainWindow* w = Make();
  ModalScript script(*w);
  script.Then("intro: Next", [w] { testing::PressButton(*w, wxID_FORWARD); });
  TakeScreenshotNamedBy(
      script, w,
      [&](ModalScript& steps) {
        for (const Entry& entry : refused) {
          steps
              .Then(std::string(entry.what) + " entered",
                    [&entry] {
                      if (entry.pasted) {
                        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
                                               entry.text, -1);
                        testing::PressKeys({XK_Control_L, XK_v});
                      } else {
                        testing::TypeText(entry.text);
                      }
                    })
              .When("the name is in the field", fieldHolds, [] { testing::PressKey(XK_Return); })
              .When(
                  std::string(entry.what) + " refused", [] { return ShownMessageBox() != nullptr; },
                  [] {
                    EXPECT_STREQ(gtk_window_get_title(ShownMessageBox()), "Validation conflict");
                    ASSERT_TRUE(testing::FocusWindow(ShownMessageBox()));
                    testing::PressKey(XK_Return);
                  })
              .When(
                  "the message is gone", [] { return ShownMessageBox() == nullptr; },
                  [] {
                    ASSERT_NE(Shown<ScreenshotDialog>(), nullptr) << "the name dialog closed";
                    ASSERT_TRUE(testing::FocusTopLevel(*Shown<ScreenshotDialog>()));
                    testing::PressKeys({XK_Control_L, XK_a});
                    testing::PressKey(XK_BackSpace);
                  });
        }
        steps.Then("a name after dots typed", [] {
          testing::TypeText("..shown");
          testing::PressKey(XK_Return);
        });
      },
      1);
  Generate(script, w);
  const std::filesystem::path package = Run(w, script, [w] {
    ASSERT_EQ(w->screenshots().size(), 1u);
    EXPECT_EQ(w->screenshots()[0].name, "..shown");
  });
  ASSERT_TRUE(std::filesystem::is_regular_file(package)) << package;
  const std::vector<testing::ZipCentral> shots = EntriesUnder(package, "screenshots/");
  ASSERT_EQ(shots.size(), 1u) << ::testing::PrintToString(Entries(package));
  EXPECT_EQ(shots[0].name, "screenshots/shown.png");
}

// A named pipe and a device node chosen as attachments: the package is
// made without them, and the result page says they are no regular files
// (not that they do not exist), in the user's language.
TEST_F(LeftOutTest, APipeOrADeviceChosenAsAnAttachmentIsNamedAsNoRegularFile) {
  const std::string pipe = folder_.native("pipe");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  folder_.write("kept.txt", "kept");
  MainWindow* w = Make();
  // Chosen in the attachments dialog (its file chooser is GTK's own).
  w->attachments().Add(pipe);
  w->attachments().Add("/dev/null");
  w->attachments().Add(folder_.native("kept.txt"));
  ModalScript script(*w);
  script.Then("intro: Deutsch, then Next", [&] {
    testing::Choose(w->m_comboLanguage, "Deutsch");
    testing::PressButton(*w, wxID_FORWARD);
  });
  Generate(script, w);
  const std::filesystem::path package = Run(w, script, [&] {
    EXPECT_EQ(testing::DrawnText(w->m_textResult), "Die Supportdatei wurde erstellt");
    EXPECT_EQ(testing::DrawnText(w->leftOutList()),
              "Anhang \u201e\u2068" + pipe +
                  "\u2069\u201c: die Datei ist keine regul\u00e4re Datei\n"
                  "Anhang \u201e\u2068/dev/null\u2069\u201c: die Datei ist keine regul\u00e4re "
                  "Datei");
    // The box is as high as its two lines: nothing to scroll to.
    GtkAdjustment* rows =
        gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(w->leftOutList()->GetHandle()));
    EXPECT_TRUE(testing::RunEventsUntil([rows] {
      return gtk_adjustment_get_upper(rows) > 0 &&
             gtk_adjustment_get_upper(rows) <= gtk_adjustment_get_page_size(rows);
    })) << gtk_adjustment_get_upper(rows)
        << " px of lines in a box of " << gtk_adjustment_get_page_size(rows);
    testing::Choose(w->m_comboLanguage, "English");
  });
  ASSERT_TRUE(std::filesystem::is_regular_file(package)) << package;
  const std::vector<testing::ZipCentral> attached = EntriesUnder(package, "attachments/");
  ASSERT_EQ(attached.size(), 1u) << ::testing::PrintToString(Entries(package));
  EXPECT_EQ(attached[0].name, "attachments/kept.txt");
}

// A generation that cannot make its package says why under its code, in the
// language the user chose: which folder (every character of it) and the
// system's reason, within the page. A work folder below a file, and (as
// root) a -reportpath on a read-only file system, which the engine finds.
TEST_F(LeftOutTest, AFailedGenerationSaysWhichFolderAndWhyInTheUsersLanguage) {
  struct Language {
    const char* name;
    std::string code;  // before the code
    std::string workFolder[2];
    std::string package[3];
  };
  const Language languages[] = {
      {"Deutsch",
       "Die Supportdatei kann nicht erstellt werden, Fehlercode: ",
       {"Der Arbeitsordner „", "“ kann nicht angelegt werden: Kein Ordner."},
       {"Die Supportdatei „", "“ kann im Ordner „",
        "“ nicht erstellt werden: Das Dateisystem ist schreibgeschützt."}},
      {"Русский",
       "Не удалось создать файл поддержки, код ошибки: ",
       {"Не удалось создать рабочую папку «", "»: Это не папка."},
       {"Не удалось создать файл поддержки «", "» в папке «",
        "»: Файловая система доступна только для чтения."}},
  };
  // Long enough to wrap, with an "&" that no accelerator may take.
  const std::string notFolder = "Sales & R&D " + std::string(40, 'q');
  folder_.write(notFolder, "a file where the data folder's parent would be");
  folder_.mkdir("R&D stick");
  const std::string stick = folder_.native("R&D stick");
  const ReadOnlyFileSystem readOnly(stick);
  for (const bool engine : {false, true}) {
    if (engine && !readOnly.mounted()) GTEST_SKIP() << "the read-only stick: " << readOnly.why();
    for (const Language& language : languages) {
      SCOPED_TRACE(std::string(language.name) + (engine ? ": read-only stick" : ": work folder"));
      support_fwk::ForgetArchiveNamesForTesting();
      const std::string work = folder_.native(notFolder) + "/share/VorelSupport";
      const testing::ScopedEnv data(
          "XDG_DATA_HOME", engine ? folder_.native("data") : folder_.native(notFolder) + "/share");
      SupportJobConfig config = ProcessSupportJobConfig();
      if (engine) config.reportFolder = folder_.path("R&D stick");
      MainWindow* w = Make(std::move(config));
      ModalScript script(*w);
      script.Then("intro: the language, then Next", [&] {
        testing::Choose(w->m_comboLanguage, language.name);
        testing::PressButton(*w, wxID_FORWARD);
      });
      Generate(script, w);
      script.When(
          "the result", [w] { return w->GetCurrentPage() == w->m_pages[kResult]; },
          [&] {
            testing::AwaitFrame(*w);
            const std::string shown = testing::DrawnText(w->m_textResultThanks);
            if (engine) {
              const std::string head = language.code + "575\n" + language.package[0];
              const std::string tail = language.package[1] + stick + language.package[2];
              EXPECT_TRUE(shown.starts_with(head)) << shown;
              EXPECT_TRUE(shown.ends_with(tail)) << shown;
              // The package's name between them.
              EXPECT_NE(shown.find(".zip" + language.package[1]), std::string::npos) << shown;
            } else {
              EXPECT_EQ(shown, language.code + std::to_string(win::error_from_errno(ENOTDIR)) +
                                   "\n" + language.workFolder[0] + work + language.workFolder[1]);
            }
            EXPECT_FALSE(testing::ShownByGtk(w->m_panelResult));
            EXPECT_EQ(testing::CutTexts(*w), std::vector<std::string>{});
            testing::SaveWindowPng(*w, std::string("result-failed-") +
                                           (engine ? "stick-" : "work-folder-") +
                                           std::to_string(&language - languages));
            // The language is the process's: the next run starts in English.
            testing::Choose(w->m_comboLanguage, "English");
            testing::PressButton(*w, wxID_FORWARD);
          });
      EXPECT_TRUE(w->RunWizard(w->m_pages[kIntro]));
      EXPECT_TRUE(script.done());
      w->Destroy();
      testing::RunPendingEvents();
    }
  }
}

}  // namespace
}  // namespace vrl::left_out_test
