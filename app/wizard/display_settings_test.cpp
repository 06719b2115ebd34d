/*
 * Checks the two name rules against tables of values, and checks the directive filter against
 * Xlib's own parser rather than against a copy of its rules. Each resource text either holds or
 * lacks an "#include" of a file written to a temporary folder, and the file's marker resource is
 * found only when Xlib followed that line. So every case states whether Xlib reads a directive,
 * what the filter keeps, and that Xlib reads no directive in what is kept.
 */
#include "app/wizard/display_settings.h"

#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <gtest/gtest.h>

#include <string>

#include "core/testing/temp_folder.h"

namespace vrl {
namespace {

TEST(DisplaySettings, OnlyAThemeNamedByItsNameAloneStaysInItsFolder) {
  const struct {
    const char* value;
    bool alone;
  } cases[] = {
      {"Adwaita", true},   {"Adwaita-dark", true},
      {"Yaru.blue", true}, {".hidden", true},
      {"", true},          {"../Evil", false},
      {"x/..", false},     {"..", false},
      {"a/b", false},      {"/home/u/.themes/Evil", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsNameAlone(c.value), c.alone) << c.value;
  for (const char* theme : {"gtk-theme-name", "gtk-key-theme-name", "gtk-icon-theme-name",
                            "gtk-cursor-theme-name", "gtk-sound-theme-name"})
    EXPECT_TRUE(NamesATheme(theme)) << theme;
  // "gtk-modules" names no theme; the setting lookup refuses it on its own, ahead of the theme
  // check.
  for (const char* other : {"gtk-font-name", "gtk-im-module", "gtk-modules", "gtk-xft-rgba"})
    EXPECT_FALSE(NamesATheme(other)) << other;
}

// Xlib itself tells which lines it reads as a directive: the included file
// gives a resource of its own.
TEST(DisplaySettings, XResourcesLoseEveryLineXlibCouldReadAsADirective) {
  testing::TempFolder dir;
  const std::string included = dir.native("included");
  dir.write("included", "Included.marker: yes\n");
  const std::string include = "#include \"" + included + "\"";
  // The marker appears only in the included file, so XrmGetResource finds it only when parsing
  // opened that file.
  const auto includes = [](const std::string& resources) {
    XrmInitialize();
    XrmDatabase db = XrmGetStringDatabase(resources.c_str());
    char* type = nullptr;
    XrmValue value{};
    const bool found = XrmGetResource(db, "Included.marker", "Included.Marker", &type, &value);
    XrmDestroyDatabase(db);
    return found;
  };
  const struct {
    std::string resources;
    bool directive;  // as Xlib reads it
    std::string kept;
  } cases[] = {
      {include + "\n", true, ""},
      {" \t" + include + "\nXft.dpi: 96\n", true, "Xft.dpi: 96\n"},
      {"Xft.dpi: 96\r\n#  include  \"" + included + "\"", true, "Xft.dpi: 96\r\n"},
      {"Xft.dpi: 96\n", false, "Xft.dpi: 96\n"},
      // Part of a value, the escaped newline's next line included.
      {"a: " + include + "\n", false, "a: " + include + "\n"},
      {"a: b\\\n" + include + "\nc: d\n", false, "a: b\\\nc: d\n"},
      // A comment, and a line whose first character is no blank of Xlib's.
      {"! " + include + "\n", false, "! " + include + "\n"},
      {"\r" + include + "\n", false, "\r" + include + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resources);
    // Checked first, so a row's `directive` column is Xlib's reading and not only the table's
    // claim.
    EXPECT_EQ(includes(c.resources), c.directive);
    const std::string kept = WithoutResourceDirectives(c.resources);
    EXPECT_EQ(kept, c.kept);
    // Holds for every row, including the escaped-newline row, where the dropped line was part of a
    // value.
    EXPECT_FALSE(includes(kept));
  }
}

}  // namespace
}  // namespace vrl
