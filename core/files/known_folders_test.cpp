/*
 * Tests for the known-folder lookups, absolute paths, device paths and the module path. The
 * KnownFolders fixture gives each test a temporary registry store, a temporary folder whose "root"
 * subfolder becomes the host folder prefix, HOME=/home/user and both XDG variables unset. As a
 * result, every system folder answered lands under that root, and the user folders depend only on
 * the variables a test sets with its own ScopedEnv objects. The AbsolutePath, DevicePaths and
 * ModulePath tests use no fixture; DevicePaths clears the folder prefix itself and reads a mount
 * table written to a temporary file.
 */
#include "core/files/known_folders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "core/process/environment.h"
#include "core/process/os_version.h"
#include "core/testing/expect_error.h"
#include "core/testing/temp_folder.h"
#include "platform/host_paths.h"
#include "platform/registry.h"
#include "platform/testing/registry_testing.h"
#include "platform/unicode.h"
#include "platform/win32.h"

namespace vrl::files {
namespace {

using environment::platform;
using testing::ExpectError;
using testing::ScopedEnv;
using testing::TempFolder;

class KnownFolders : public ::testing::Test {
 protected:
  // A REG_SZ value under HKEY_LOCAL_MACHINE.
  static void put_string(std::wstring_view path, std::wstring_view name, std::wstring_view value) {
    // The key is created when missing, opened only for setting values.
    win::HKEY h{};
    ASSERT_EQ(win::reg_create_key(win::HKEY_LOCAL_MACHINE, path, 0, win::KEY_SET_VALUE, &h), 0);
    // REG_SZ data is UTF-16LE, and the terminating null is part of the stored bytes, so the size
    // passed counts it too.
    const std::string data = unicode::wide_to_utf16le(std::wstring(value) + L'\0');
    EXPECT_EQ(
        win::reg_set_value(h, name, win::REG_SZ, data.data(), static_cast<win::DWORD>(data.size())),
        0);
    win::reg_close_key(h);
  }

  registry_store::temporary_store store_;
  // Declared before prefix_ because members are initialized in declaration order and prefix_'s
  // initializer reads t_.
  TempFolder t_;
  ::vrl::platform::scoped_host_paths prefix_{
      ::vrl::platform::current_host_paths()->with_folder_prefix(t_.native("root"))};
  // A fixed HOME makes the expected user folders known in advance.
  ScopedEnv home_{"HOME", "/home/user"};
  // A null value leaves the variable unset, so the HOME fallbacks answer unless a test sets it
  // again.
  ScopedEnv config_{"XDG_CONFIG_HOME", nullptr};
  ScopedEnv data_{"XDG_DATA_HOME", nullptr};
};

// The user folders come from HOME because both XDG variables are unset; every system folder sits
// under the fixture's root, and the plain and x86 program-files folders are the same.
TEST_F(KnownFolders, MapToXdgAndSystemFolders) {
  const std::string root = t_.native("root");
  struct Case {
    int csidl;
    std::string path;
  };
  const Case cases[] = {
      {win::CSIDL_APPDATA, "/home/user/.config"},
      {win::CSIDL_LOCAL_APPDATA, "/home/user/.local/share"},
      {win::CSIDL_COMMON_APPDATA, root + "/var/lib"},
      {win::CSIDL_PROGRAM_FILES, root + "/opt"},
      {win::CSIDL_PROGRAM_FILESX86, root + "/opt"},
      {win::CSIDL_PROGRAM_FILES_COMMON, root + "/opt/common"},
      {win::CSIDL_WINDOWS, root + "/usr"},
      {win::CSIDL_SYSTEM, root + "/usr/lib"},
  };
  // Streaming the CSIDL names the failing case.
  for (const Case& c : cases) EXPECT_EQ(to_utf8(get_special_folder(c.csidl)), c.path) << c.csidl;
}

// "/xdg/config/" is absolute, so it answers with its trailing separator dropped; "relative/data"
// is not absolute, so it is ignored and HOME answers.
TEST_F(KnownFolders, XdgVariablesWinWhenAbsolute) {
  ScopedEnv config("XDG_CONFIG_HOME", "/xdg/config/");
  ScopedEnv data("XDG_DATA_HOME", "relative/data");
  EXPECT_EQ(get_special_folder(win::CSIDL_APPDATA), L"/xdg/config");
  EXPECT_EQ(get_special_folder(win::CSIDL_LOCAL_APPDATA), L"/home/user/.local/share");
}

// Service accounts and containers often have HOME=/: the folders stay
// absolute, and "/" is never cut to nothing.
TEST_F(KnownFolders, UserFoldersAreAbsoluteWhateverTheVariablesEndWith) {
  // Traces: HOME "///" collapses to "/" and gives "/.config"; "/home/u//" gives "/home/u/.config";
  // XDG values "/" and "//" both stay "/"; an empty XDG value counts as missing.
  struct Case {
    const char* home;
    const char* config;  // XDG_CONFIG_HOME; null: unset
    const char* data;    // XDG_DATA_HOME
    const wchar_t* roaming;
    const wchar_t* local;
  } cases[] = {
      {"/", nullptr, nullptr, L"/.config", L"/.local/share"},
      {"///", nullptr, nullptr, L"/.config", L"/.local/share"},
      {"/home/u//", nullptr, nullptr, L"/home/u/.config", L"/home/u/.local/share"},
      {"/home/user", "/", "//", L"/", L"/"},
      {"/home/user", "/a//", "/b/", L"/a", L"/b"},
      {"/", "", "relative/", L"/.config", L"/.local/share"},
  };
  for (const Case& c : cases) {
    // Shows the three variables of the failing case, "-" for an unset one.
    SCOPED_TRACE(std::string(c.home) + " " + (c.config ? c.config : "-") + " " +
                 (c.data ? c.data : "-"));
    ScopedEnv home("HOME", c.home);
    ScopedEnv config("XDG_CONFIG_HOME", c.config);
    ScopedEnv data("XDG_DATA_HOME", c.data);
    EXPECT_EQ(get_special_folder(win::CSIDL_APPDATA), c.roaming);
    EXPECT_EQ(get_special_folder(win::CSIDL_LOCAL_APPDATA), c.local);
  }
}

// Without HOME, "Local AppData" in the registry is "from/registry", which is not absolute, so
// LOCALAPPDATA "/local//" answers as "/local". APPDATA "roaming" is not absolute and the registry
// has no "AppData" value, so that folder is unknown (code 3).
TEST_F(KnownFolders, FallbackValuesThatAreNotAbsoluteCountAsMissing) {
  ScopedEnv home("HOME", nullptr);
  ScopedEnv appdata("APPDATA", "roaming");
  ScopedEnv local("LOCALAPPDATA", "/local//");
  put_string(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
             L"Local AppData", L"from/registry");
  EXPECT_EQ(get_special_folder(win::CSIDL_LOCAL_APPDATA), L"/local");
  ExpectError([] { get_special_folder(win::CSIDL_APPDATA); }, 3,
              "Unable to retrieve a path of the known folder (26)!");

  // The relative "opt" is ignored and the fixed folder under the root answers, while "/common/"
  // answers without its trailing separator.
  ScopedEnv program_files("ProgramFiles", "opt");
  ScopedEnv common_files("CommonProgramFiles", "/common/");
  EXPECT_EQ(to_utf8(get_program_files_directory(platform::x64)), t_.native("root/opt"));
  EXPECT_EQ(get_common_files_directory(platform::x64), L"/common");
}

// XDG_DATA_HOME names a folder that does not exist yet; the create flag both returns it and
// creates it.
TEST_F(KnownFolders, CreateFlagCreatesThePrivateFolder) {
  ScopedEnv data("XDG_DATA_HOME", t_.native("data"));
  EXPECT_EQ(get_special_folder(win::CSIDL_LOCAL_APPDATA | win::CSIDL_FLAG_CREATE), t_.path("data"));
  EXPECT_TRUE(std::filesystem::is_directory(t_.native("data")));
}

// Without HOME, the Shell Folders key answers for Local AppData; it has no AppData value, so
// APPDATA answers for that one.
TEST_F(KnownFolders, WithoutHomeTheShellFoldersKeyThenTheVariableAnswer) {
  ScopedEnv home("HOME", nullptr);
  ScopedEnv appdata("APPDATA", "/roaming");
  put_string(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
             L"Local AppData", L"/from/registry");
  EXPECT_EQ(get_special_folder(win::CSIDL_LOCAL_APPDATA), L"/from/registry");
  EXPECT_EQ(get_special_folder(win::CSIDL_APPDATA), L"/roaming");
}

TEST_F(KnownFolders, WithoutHomeTheEnvironmentVariableAnswersOrTheFolderIsUnknown) {
  ScopedEnv home("HOME", nullptr);
  {
    ScopedEnv appdata("APPDATA", "/roaming");
    EXPECT_EQ(get_special_folder(win::CSIDL_APPDATA), L"/roaming");
  }
  ScopedEnv appdata("APPDATA", nullptr);
  // The number in the message keeps the create flag bit, so it differs from the bare CSIDL_APPDATA
  // value.
  ExpectError([] { get_special_folder(win::CSIDL_APPDATA | win::CSIDL_FLAG_CREATE); }, 3,
              "Unable to retrieve a path of the known folder (32794)!");
  // A CSIDL without a mapping fails with E_INVALIDARG, not code 3.
  ExpectError([] { get_special_folder(0x05); }, static_cast<int>(win::E_INVALIDARG),
              "Unable to retrieve a path of the known folder (5)!");
}

TEST_F(KnownFolders, ProgramFilesFollowTheVariableOfThePlatform) {
  // A copy of the host's record with native_platform set to x64 is installed, so the x86 platform
  // reads its own "(x86)" variables.
  auto record = std::make_shared<environment::os_version::detail::os_version_private>(
      environment::os_version::detail::read_linux_record("/"));
  record->native_platform = platform::x64;
  environment::os_version::detail::set_record_ForTesting(record);
  ScopedEnv x86("ProgramFiles(x86)", "/x86");
  ScopedEnv common_x86("CommonProgramFiles(x86)", nullptr);
  EXPECT_EQ(get_program_files_directory(platform::x86), L"/x86");
  // CommonProgramFiles(x86) is unset and no registry value exists yet, so the fixed folder under
  // the root answers.
  EXPECT_EQ(to_utf8(get_common_files_directory(platform::x86)), t_.native("root/opt/common"));
  EXPECT_EQ(to_utf8(get_program_files_directory(platform::x64)), t_.native("root/opt"));

  // Once the registry holds "CommonFilesDir (x86)", it answers while the variable stays unset.
  put_string(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", L"CommonFilesDir (x86)",
             L"/registry/common");
  EXPECT_EQ(get_common_files_directory(platform::x86), L"/registry/common");

  // On an x86 machine the 32-bit folder is the only one.
  record->native_platform = platform::x86;
  environment::os_version::detail::set_record_ForTesting(record);
  // ProgramFiles(x86) is still "/x86", yet it is not read: the x86 platform on an x86 machine
  // falls back as the plain folder does.
  EXPECT_EQ(to_utf8(get_program_files_directory(platform::x86)), t_.native("root/opt"));
  environment::os_version::detail::set_record_ForTesting(nullptr);
}

TEST(AbsolutePath, ResolvesDotsLexicallyWithoutALengthLimit) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::wstring here = to_wide_utf8(cwd);
  // Everything before the last '/'. A working directory "/a" gives "", and "/" itself gives ""
  // too, which is why the expectation below turns an empty parent into "/".
  const std::wstring parent = here.substr(0, here.find_last_of(L'/'));
  EXPECT_EQ(get_absolute_path(L"a/./b"), here + L"/a/b");
  EXPECT_EQ(get_absolute_path(L".."), parent.empty() ? L"/" : parent);
  // A ".." at the root stays at the root, and the trailing separator is dropped, giving "/y".
  EXPECT_EQ(get_absolute_path(L"/x/../../y/"), L"/y");
  // A 600-character component shows that no length limit applies; resolution is lexical and never
  // touches the file system.
  const std::wstring long_name(600, L'n');
  EXPECT_EQ(get_absolute_path(L"/" + long_name + L"/."), L"/" + long_name);
  ExpectError([] { get_absolute_path(L""); }, 87, "Unable convert path '' to absolute!");
}

TEST(DevicePaths, OnlyTheLeadingDevicePartIsRewritten) {
  TempFolder t;
  // The mount table escapes a space as "\040". /dev/sdb1 is listed twice, so its first mount point
  // is the one expected.
  t.write("mounts",
          "sysfs /sys sysfs rw 0 0\n"
          "/dev/sda1 / ext4 rw 0 0\n"
          "/dev/sdb1 /mnt/my\\040disk ext4 rw 0 0\n"
          "/dev/sdb1 /second ext4 rw 0 0\n");
  // An empty prefix leaves the CSIDL_WINDOWS folder at plain "/usr".
  const ::vrl::platform::scoped_host_paths prefix(
      ::vrl::platform::current_host_paths()->with_folder_prefix(""));
  const std::string mounts = t.native("mounts");
  struct Case {
    const wchar_t* device;
    const wchar_t* path;
  };
  // Only the leading "\Device\Mup\" is rewritten, and the device names match case-insensitively.
  // "\SystemRoot\" keeps the backslashes after it. /dev/sdc1 is not in the table, and /dev/sda10
  // must not match /dev/sda1, so both fall back to the GLOBALROOT form.
  const Case cases[] = {
      {L"/dev/sda1/home/x", L"/home/x"},
      {L"/dev/sdb1\\file", L"/mnt/my disk/file"},
      {L"\\Device\\Mup\\server\\share\\Device\\Mup\\x", L"\\\\server\\share\\Device\\Mup\\x"},
      {L"\\device\\lanmanredirector\\srv\\s", L"\\\\srv\\s"},
      {L"\\SystemRoot\\System32\\drivers\\x.sys", L"/usr/System32\\drivers\\x.sys"},
      {L"/dev/sdc1/x", L"\\\\.\\GLOBALROOT/dev/sdc1/x"},
      {L"/dev/sda10/x", L"\\\\.\\GLOBALROOT/dev/sda10/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(device_path_to_dos_path(c.device, false, mounts), c.path);
  // With strict set, the unmatched device is refused with code 3 instead.
  ExpectError([&] { device_path_to_dos_path(L"/dev/sdc1/x", true, mounts); }, 3,
              "Unable to convert NT path '/dev/sdc1/x' to a volume GUID path!");
  ExpectError([&] { device_path_to_dos_path(L"", false, mounts); }, 87, "");
}

TEST(ModulePath, IsTheRunningExecutable) {
  // The executable is whatever /proc/self/exe links to.
  EXPECT_EQ(get_module_path(),
            to_wide_utf8(std::filesystem::read_symlink("/proc/self/exe").string()));
}

}  // namespace
}  // namespace vrl::files
