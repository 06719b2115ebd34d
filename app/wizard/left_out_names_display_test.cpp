// The names the result page's list of what was left out shows, as a Linux
// disk holds them: each shows as text, with a byte that is no UTF-8 as one
// replacement mark, and its copy pastes into another program as that same
// text, the text silent mode prints; a name's direction controls and
// right-to-left letters reorder the name alone, never the program's words
// around it. Checked on what GTK lays out, and on what a program that pastes
// receives.
#include <X11/keysym.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/testing/left_out_names.h"
#include "app/wizard/main_window.h"
#include "app/wizard/testing/display_test.h"
#include "app/wizard/testing/gtk_probe.h"
#include "app/wizard/testing/scripted_job.h"
#include "app/wizard/testing/wizard_fixture.h"
#include "platform/unicode.h"
#include "platform/win32.h"

namespace vrl::left_out_names_test {
namespace {

// The program's words around a name in the English line of an attachment
// that does not exist.
constexpr char kBefore[] = "Attachment \"";
constexpr char kAfter[] = "\": the file does not exist";

// What a program that pastes receives from the clipboard now. The X server
// asks this process, the clipboard's owner, for the text: its events run
// meanwhile. `pasted` is false when the program could not paste.
std::string Pasted(bool& pasted) {
  pasted = false;
  const gchar* argv[] = {VRL_PASTE_PROGRAM, nullptr};
  GError* error = nullptr;
  GSubprocess* paster = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
  if (paster == nullptr) {
    ADD_FAILURE() << "the paste program did not start: " << error->message;
    g_error_free(error);
    return {};
  }
  struct Outcome {
    bool done = false;
    GBytes* out = nullptr;
  } outcome;
  g_subprocess_communicate_async(
      paster, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Outcome*>(data);
        g_subprocess_communicate_finish(G_SUBPROCESS(source), result, &o->out, nullptr, nullptr);
        o->done = true;
      },
      &outcome);
  if (!testing::RunEventsUntil([&] { return outcome.done; }, std::chrono::seconds(60))) {
    ADD_FAILURE() << "the paste program did not end";
    g_subprocess_force_exit(paster);
    testing::RunEventsUntil([&] { return outcome.done; }, std::chrono::seconds(60));
  }
  std::string text;
  if (outcome.out != nullptr) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(outcome.out, &size));
    text.assign(data != nullptr ? data : "", size);
    g_bytes_unref(outcome.out);
  }
  pasted = outcome.done && g_subprocess_get_if_exited(paster) &&
           g_subprocess_get_exit_status(paster) == 0;
  g_object_unref(paster);
  return text;
}

// `text` without the characters that only steer direction (marks,
// embeddings, overrides, isolates), which draw nothing.
std::string Visible(const std::string& text) {
  std::wstring wide = unicode::utf8_to_wide(text);
  std::erase_if(wide, [](wchar_t c) {
    return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
  });
  return unicode::wide_to_utf8(wide);
}

// Where `text` first differs from `expected`, with a few bytes around it
// (the lines hold a path of 4,096 bytes); empty when they are the same.
std::string Difference(const std::string& text, const std::string& expected) {
  if (text == expected) return {};
  std::size_t at = 0;
  while (at < text.size() && at < expected.size() && text[at] == expected[at]) ++at;
  const std::size_t from = at > 40 ? at - 40 : 0;
  return "at byte " + std::to_string(at) + ": \"" + text.substr(from, 100) + "\" where \"" +
         expected.substr(from, 100) + "\" was expected";
}

class LeftOutNamesTest : public testing::WizardTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (IsSkipped()) return;
    PrepareWizard(testing::Desktop::Bare);
    for (const testing::LeftOutName& name : testing::LeftOutNames()) {
      script_->leftOut.push_back({LeftOut::Kind::Attachment, unicode::path_to_wide(name.bytes),
                                  win::ERROR_FILE_NOT_FOUND});
    }
  }

  // Walks a fresh wizard to its result page, where `check` reads what GTK
  // shows; then Finish.
  void AtTheResult(const std::function<void(MainWindow*)>& check) {
    testing::AtTheResultOf(Make(), "English", check);
  }
};

// Each name shows as its text: a byte that is no UTF-8 is one replacement
// mark, and GTK lays out the row as the list gave it, with nothing to mend.
// Selected with Ctrl+A and copied with Ctrl+C, the lines paste into another
// program as they are printed, names and all, one a line: valid UTF-8, the
// names as they are, without the isolates that set them apart on the page.
TEST_F(LeftOutNamesTest, EachNameShowsAndPastesAsTheTextSilentModePrints) {
  AtTheResult([&](MainWindow* w) {
    const std::vector<testing::LeftOutName> names = testing::LeftOutNames();
    // The list's lines as GTK takes them from it.
    const std::string given = testing::DrawnText(w->leftOutList());
    EXPECT_TRUE(g_utf8_validate(given.data(), static_cast<gssize>(given.size()), nullptr))
        << "the list gives GTK text that is no UTF-8";
    const std::vector<testing::DrawnRow> rows = testing::DrawnRows(w->leftOutList());
    ASSERT_EQ(rows.size(), names.size());
    std::string printed;
    for (std::size_t i = 0; i < names.size(); ++i) {
      SCOPED_TRACE(names[i].what);
      const std::string line = kBefore + names[i].printed + kAfter;
      printed += (i == 0 ? "" : "\n") + line;
      EXPECT_EQ(Difference(Visible(rows[i].text), Visible(line)), "");
    }

    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, "", 0);
    ASSERT_TRUE(testing::FocusTopLevel(*w));
    ASSERT_EQ(testing::FocusedAmong(*w, {w->leftOutList()}), w->leftOutList());
    testing::PressKeys({XK_Control_L, XK_a});
    testing::PressKeys({XK_Control_L, XK_c});
    // Ctrl+C has reached the list once the clipboard holds something.
    ASSERT_TRUE(testing::RunEventsUntil([clipboard] {
      gchar* held = gtk_clipboard_wait_for_text(clipboard);
      const bool copied = held != nullptr && *held != '\0';
      g_free(held);
      return copied;
    })) << "nothing was copied";
    bool pasted = false;
    const std::string paste = Pasted(pasted);
    EXPECT_TRUE(pasted) << "the paste program received no text";
    EXPECT_TRUE(g_utf8_validate(paste.data(), static_cast<gssize>(paste.size()), nullptr));
    EXPECT_EQ(Difference(paste, printed), "") << "pasted";
  });
}

// Direction controls in a name (an override, an embedding left open, an
// isolate's end of its own, a line break before an override) and
// right-to-left letters reorder the name alone: GTK lays out the program's
// words before and after it left to right, in their places, in every row.
TEST_F(LeftOutNamesTest, ANamesDirectionControlsReorderTheNameAlone) {
  AtTheResult([&](MainWindow* w) {
    const std::vector<testing::LeftOutName> names = testing::LeftOutNames();
    const std::vector<testing::DrawnRow> rows = testing::DrawnRows(w->leftOutList());
    ASSERT_EQ(rows.size(), names.size());
    const std::string before = kBefore;
    const std::string after = kAfter;
    for (std::size_t i = 0; i < names.size(); ++i) {
      SCOPED_TRACE(names[i].what);
      const testing::DrawnRow& row = rows[i];
      ASSERT_GE(row.text.size(), before.size() + after.size());
      ASSERT_EQ(row.text.substr(0, before.size()), before);
      ASSERT_EQ(row.text.substr(row.text.size() - after.size()), after);
      std::vector<int> wordLevels(row.levels.begin(), row.levels.begin() + before.size());
      wordLevels.insert(wordLevels.end(), row.levels.end() - after.size(), row.levels.end());
      EXPECT_THAT(wordLevels, ::testing::Each(0))
          << "the program's words around the name are not laid out left to right in their "
             "places (level 0)";
    }
    // The picture shows the rows of direction controls, at the list's end.
    GtkAdjustment* scroll =
        gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(w->leftOutList()->GetHandle()));
    gtk_adjustment_set_value(scroll, gtk_adjustment_get_upper(scroll));
    testing::SaveWindowPng(*w, "result-page-names-of-either-direction");
  });
}

}  // namespace
}  // namespace vrl::left_out_names_test
