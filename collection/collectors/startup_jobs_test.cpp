// The autostart folders over temporary folders, the toolbars over a
// temporary registry store.
#include "collection/collectors/startup_jobs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/registry.h"
#include "platform/testing/registry_testing.h"
#include "platform/testing/temp_paths.h"
#include "platform/unicode.h"

namespace vrl::support_fwk {
namespace {

namespace fs = std::filesystem;

// "name" or "name=text" per child, sorted.
std::vector<std::wstring> leaves(const cNode& folder) {
  std::vector<std::wstring> lines;
  for (const auto& child : folder.Children()) {
    std::wstring line = child->ShortDesc().value_or(L"");
    const auto* leaf = dynamic_cast<const cLeaf*>(child.get());
    // A leaf with a value shows as "name=value", and a value that formats to nothing shows "?".
    // Folders and leaves without a value keep the bare name.
    if (leaf && leaf->HasValue()) line += L"=" + leaf->FormatValue().value_or(L"?");
    lines.push_back(line);
  }
  // The lines are sorted so the expectations hold whatever order the collector appended the
  // entries in.
  std::sort(lines.begin(), lines.end());
  return lines;
}

class StartupJob : public ::testing::Test {
 protected:
  // Each test gets its own new folder from mkdtemp, which fills in the pattern's placeholder in
  // place. A failed ASSERT here stops the test before its body runs.
  void SetUp() override {
    std::string pattern = vrl::testing::temp_pattern("vrl_startup_");
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // This removes the folder and everything the test made in it, the symbolic link included.
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(StartupJob, FoldersThatListInOrderWithTheirFiles) {
  // "user" is never created, so it stands for a missing folder. "skel" exists but stays empty.
  const fs::path system = dir_ / "xdg", user = dir_ / "user", skel = dir_ / "skel";
  fs::create_directories(system / "sub");
  std::ofstream(system / "desktop.ini") << "x";
  std::ofstream(system / "run") << "x";
  // This is a symbolic link, expected below as "app.desktop=Link". The plain files carry no value,
  // and the subfolder "sub" does not appear among the entries.
  fs::create_symlink("/usr/share/applications/x.desktop", system / "app.desktop");
  fs::create_directories(skel);

  cFolder item;
  ASSERT_EQ(CollectStartupLinks(&item, {system.wstring(), user.wstring(), skel.wstring()}), 0);
  ASSERT_EQ(item.Children().size(), 1u);
  const cNode& startup = *item.Children()[0];
  EXPECT_EQ(startup.ShortDesc(), L"Start menu startup");
  // Only the two folders that exist are listed, in the order given. The missing "user" folder
  // leaves no entry.
  ASSERT_EQ(startup.Children().size(), 2u);
  EXPECT_EQ(startup.Children()[0]->ShortDesc(), system.wstring());
  EXPECT_EQ(leaves(*startup.Children()[0]),
            (std::vector<std::wstring>{L"app.desktop=Link", L"desktop.ini", L"run"}));
  EXPECT_EQ(startup.Children()[1]->ShortDesc(), skel.wstring());
  EXPECT_TRUE(startup.Children()[1]->Children().empty());

  // None listable: the folder stays empty.
  cFolder none;
  // With only the missing folder given, the "Start menu startup" node is still made, but it has no
  // children.
  CollectStartupLinks(&none, {user.wstring()});
  EXPECT_TRUE(none.Children()[0]->Children().empty());
  // Having no folder to fill gives 0.
  EXPECT_EQ(CollectStartupLinks(nullptr, {}), 0);
}

TEST_F(StartupJob, TheThreeFolders) {
  // The variable is saved and then restored before any expectation runs, so later tests see the
  // environment as it was, whether it was set or unset.
  const char* saved = ::getenv("XDG_CONFIG_HOME");
  const std::optional<std::string> previous =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", "/home/u/cfg", 1);
  const auto paths = StartupFolderPaths();
  if (previous) {
    ::setenv("XDG_CONFIG_HOME", previous->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  // The user's entry is XDG_CONFIG_HOME followed by "/autostart", placed between the system folder
  // and the skeleton folder.
  EXPECT_EQ(paths, (std::vector<std::wstring>{L"/etc/xdg/autostart", L"/home/u/cfg/autostart",
                                              L"/etc/skel/.config/autostart"}));
}

void set_default_text(const std::wstring& key_path, const std::wstring& text) {
  win::HKEY key{};
  ASSERT_EQ(win::reg_create_key(win::HKEY_LOCAL_MACHINE, key_path, 0, win::KEY_ALL_ACCESS, &key),
            0);
  // REG_SZ data is UTF-16LE with a two-byte zero terminator, and the size passed to reg_set_value
  // counts that terminator.
  const std::string bytes = unicode::wide_to_utf16le(text) + std::string(2, '\0');
  ASSERT_EQ(win::reg_set_value(key, L"", win::REG_SZ, bytes.data(),
                               static_cast<win::DWORD>(bytes.size())),
            0);
  win::reg_close_key(key);
}

TEST(BrowserToolbars, FromTheRegistryStore) {
  // The store stays in place for the whole test, so every registry call below acts on it.
  registry_store::temporary_store store;
  cFolder absent;
  // With no Toolbar key yet, the result is 1, the folder's status is 2 and the only node inside is
  // "Internet Explorer".
  EXPECT_EQ(CollectBrowserToolbars(&absent), 1);
  EXPECT_EQ(absent.Status(), 2);
  EXPECT_EQ(leaves(absent), (std::vector<std::wstring>{L"Internet Explorer"}));

  const std::wstring long_name(255, L'n');  // the longest key name
  win::HKEY toolbar{};
  ASSERT_EQ(win::reg_create_key(win::HKEY_LOCAL_MACHINE,
                                L"SOFTWARE\\Microsoft\\Internet Explorer\\Toolbar", 0,
                                win::KEY_ALL_ACCESS, &toolbar),
            0);
  for (const std::wstring& name :
       {std::wstring(L"{A}"), std::wstring(L"{B}"), std::wstring(L"{C}"), long_name}) {
    // Each toolbar is a value of the Toolbar key, named by its class id and given one byte of
    // binary data.
    ASSERT_EQ(win::reg_set_value(toolbar, name, win::REG_BINARY, "\0", 1), 0);
  }
  win::reg_close_key(toolbar);
  set_default_text(L"SOFTWARE\\Classes\\CLSID\\{A}", L"Bar A");
  // {B} gets no class key, {C} gets a 128-character text and the long name gets a 127-character
  // text. Below, only "Bar A" and the 127-character text appear as values, while {B} and {C}
  // appear as bare names.
  set_default_text(L"SOFTWARE\\Classes\\CLSID\\{C}", std::wstring(128, L'c'));
  set_default_text(L"SOFTWARE\\Classes\\CLSID\\" + long_name, std::wstring(127, L'l'));

  cFolder present;
  EXPECT_EQ(CollectBrowserToolbars(&present), 1);
  EXPECT_EQ(present.Status(), 0);
  EXPECT_EQ(leaves(present), (std::vector<std::wstring>{L"Internet Explorer",
                                                        long_name + L"=" + std::wstring(127, L'l'),
                                                        L"{A}=Bar A", L"{C}"}));
  // The first child made has no children of its own. The toolbar entries sit beside it in the
  // folder, as the list above shows.
  EXPECT_TRUE(present.Children()[0]->Children().empty());
  EXPECT_EQ(CollectBrowserToolbars(nullptr), 0);
}

}  // namespace
}  // namespace vrl::support_fwk
