// What GTK draws of the wizard's pages, as the user walks them: the info
// glyph of the introduction page comes from an installed font, and the logo
// of the result page stands beside its header text in every language.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <string>

#include "app/wizard/languages.h"
#include "app/wizard/main_window.h"
#include "app/wizard/testing/display_test.h"
#include "app/wizard/testing/gtk_probe.h"
#include "app/wizard/testing/wizard_fixture.h"

namespace vrl::page_drawing_test {
namespace {

using testing::ModalScript;
using testing::PressButton;

// The least height of a page's header row, less the border of its text.
constexpr int kHeaderText = 60 - 2 * 5;

std::string Describe(const wxRect& r) {
  return std::to_string(r.x) + "," + std::to_string(r.y) + " (" + std::to_string(r.width) + " x " +
         std::to_string(r.height) + ")";
}

GtkLabel* LabelOf(wxWindow* text) { return GTK_LABEL(text->GetHandle()); }

// The rows of a label's text as GTK draws them, in the coordinates of the
// client area of `top`.
wxRect DrawnLines(wxWindow* text, wxWindow& top) {
  const wxRect allocated = testing::AllocatedRect(text, top);
  GtkAllocation own;
  gtk_widget_get_allocation(text->GetHandle(), &own);
  int x = 0;
  int y = 0;
  gtk_label_get_layout_offsets(LabelOf(text), &x, &y);
  int width = 0;
  int height = 0;
  pango_layout_get_pixel_size(gtk_label_get_layout(LabelOf(text)), &width, &height);
  return wxRect(allocated.x + x - own.x, allocated.y + y - own.y, width, height);
}

class PageDrawingTest : public testing::WizardTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (!IsSkipped()) PrepareWizard(testing::Desktop::Bare);
  }
};

// On the result page the logo stands left of the thanks text, level with
// it, in a row no higher than they need, as on the other pages.
TEST_F(PageDrawingTest, TheResultPageShowsTheLogoBesideItsTextInEveryLanguage) {
  for (const LanguageEntry& language : GetLanguageTable()) {
    const wxString name(language.displayName.data(), language.displayName.size());
    SCOPED_TRACE(name.utf8_string());
    script_ = std::make_shared<testing::JobScript>();
    testing::AtTheResultOf(Make(), name, [&](MainWindow* w) {
      const wxRect logo = testing::AllocatedRect(w->m_bitmapResult, *w);
      const wxRect lines = DrawnLines(w->m_textResultThanks, *w);
      const wxRect text = testing::AllocatedRect(w->m_textResultThanks, *w);
      EXPECT_LT(logo.GetRight(), lines.x);
      EXPECT_TRUE(logo.y < lines.GetBottom() && lines.y < logo.GetBottom())
          << "the logo at " << Describe(logo) << " is not level with the text drawn at "
          << Describe(lines);
      // The row is as high as the logo's or the text's need: the
      // result below follows it.
      EXPECT_LE(text.height, std::max(lines.height, kHeaderText))
          << "the header text is given " << Describe(text) << " for lines of " << Describe(lines);
    });
  }
}

// The info glyph after "See particular categories of data", in every
// language: each character of it has a glyph in a font installed here, so
// that GTK draws no box of hexadecimal digits in its place.
TEST_F(PageDrawingTest, TheInfoGlyphIsDrawnFromAnInstalledFont) {
  MainWindow* w = Make();
  ModalScript script(*w);
  for (const LanguageEntry& language : GetLanguageTable()) {
    const wxString name(language.displayName.data(), language.displayName.size());
    script.Then(name.utf8_string(), [w, name] {
      SCOPED_TRACE(name.utf8_string());
      testing::ChooseLanguage(w, name);
      testing::AwaitFrame(*w);
      ASSERT_TRUE(testing::ShownByGtk(w->m_textCategoriesInfo));
      PangoLayout* layout = gtk_label_get_layout(LabelOf(w->m_textCategoriesInfo));
      EXPECT_STRNE(pango_layout_get_text(layout), "");
      EXPECT_EQ(pango_layout_get_unknown_glyphs_count(layout), 0)
          << "no installed font draws \"" << pango_layout_get_text(layout) << "\"";
    });
  }
  script.Then("English, Cancel", [w] {
    testing::ChooseLanguage(w, "English");
    PressButton(*w, wxID_CANCEL);
  });
  EXPECT_FALSE(w->RunWizard(w->m_pages[0]));
  EXPECT_TRUE(script.done());
}

}  // namespace
}  // namespace vrl::page_drawing_test
