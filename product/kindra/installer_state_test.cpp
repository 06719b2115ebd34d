/*
 * Tests of refresh_state, the three ini caches and the component and part-version queries, run
 * against an InstalledProduct fixture that lays out registry keys and files, counts file loads and
 * can refuse operations with chosen errors. Caching is observed through load counts and file times
 * moved forward or back. Tests that change registry keys mid-test call
 * reset_state_cache_ForTesting, because an unchanged setup.ini time would otherwise keep answering
 * the cached folders. A final test drives all caches from several threads while file times change.
 */
#include "product/kindra/installer_state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "core/testing/expect_error.h"
#include "platform/unicode.h"
#include "product/kindra/ini_caches.h"
#include "product/product_keys.h"
#include "testing/installed_product.h"

namespace vrl::kindra {
namespace {

using product_files::operation;
using testing::InstalledProduct;
using testing::product_variant;
constexpr win::HKEY HKLM = win::HKEY_LOCAL_MACHINE;
constexpr win::HKEY HKCR = win::HKEY_CLASSES_ROOT;

// A setup.ini whose part "program" has no groups: unusable.
const char* const kUnusableSetupIni =
    "[Common]\r\nEdition=1\r\nProductId=vorel-av\r\n"
    "[parts.program.current]\r\nname=program\r\nversion=5\r\n";

// The usable setup.ini of the layout with another edition.
std::string setup_ini_of_edition(int edition) {
  std::string text = InstalledProduct::usable_setup_ini();
  // Nine is the length of "Edition=1"; editions 2 and 3 let a test tell the registry copy, the
  // rewritten file and the original apart.
  return text.replace(text.find("Edition=1"), 9, "Edition=" + std::to_string(edition));
}

// A writer's lock on a file for the life of the object, as the installer
// holds it while it writes (the readers' shared lock waits for it).
class WriteLock {
 public:
  explicit WriteLock(const std::wstring& path)
      : fd_(::open(unicode::wide_to_utf8(path).c_str(), O_RDWR | O_CLOEXEC)) {
    // Zero-initialised, so l_start and l_len are 0 and the lock covers the whole file.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // F_OFD_SETLK does not wait, and an open-file-description lock conflicts with other
    // descriptors of the same process, which a process-owned record lock would not.
    EXPECT_EQ(::fcntl(fd_, F_OFD_SETLK, &lock), 0) << unicode::wide_to_utf8(path);
  }
  // Closing the descriptor releases the lock.
  ~WriteLock() { ::close(fd_); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  int fd_;
};

// Names in the setup folder that a restore put aside.
std::vector<std::wstring> put_aside(const InstalledProduct& p) {
  std::vector<std::wstring> names;
  for (const std::wstring& name : p.list(p.setup_folder()))
    if (name.find(L".unusable-") != std::wstring::npos) names.push_back(name);
  return names;
}

TEST(InstallerStateTest, RefreshReadsTheStateFromTheProductKeyAndSetupIni) {
  InstalledProduct p(product_variant::installer);
  State s;
  ASSERT_TRUE(refresh_state(s));
  EXPECT_EQ(s.program_folder, p.program_folder());
  EXPECT_EQ(s.data_folder, p.data_folder());
  EXPECT_EQ(s.setup_folder, p.setup_folder());
  EXPECT_EQ(s.installer_library, p.setup_folder() + L"/Kindra.dll");
  EXPECT_EQ(s.installer_executable, p.setup_folder() + L"/kindra.exe");
  // The launcher path is joined from the directory and launcher named in the fixture's setup.ini.
  EXPECT_EQ(s.new_installer_launcher, p.setup_folder() + L"/New/kindra.exe");
  EXPECT_EQ(s.setup_ini.edition, 1);
  EXPECT_EQ(s.setup_ini.guid, L"4a1c6e0b-2f3d-4e5a-9b8c-7d6e5f4a3b2c");
  EXPECT_EQ(s.setup_ini.install_guid, L"9e8d7c6b-5a49-4382-9170-6f5e4d3c2b1a");
  EXPECT_EQ(s.setup_ini.install_guid_created, 1680000000);
  // Read little-endian from an 8-byte REG_QWORD under the persistent-storage key.
  EXPECT_EQ(s.setup_ini.uninstall_timestamp, 0x01D9A0B0C0D0E0F0);
}

TEST(InstallerStateTest, SetupIniIsReadAgainOnlyWhenItsTimeMovesForward) {
  InstalledProduct p(product_variant::installer);
  const auto reads = [&] { return p.file_operations(operation::load, p.setup_ini()); };
  State s;
  ASSERT_TRUE(refresh_state(s));
  EXPECT_EQ(reads(), 1u);
  // The first refresh had no cached state, so no time was stored; this one sees time T > 0, reads
  // again and stores T.
  ASSERT_TRUE(refresh_state(s));  // the stored time was still zero
  EXPECT_EQ(reads(), 2u);
  ASSERT_TRUE(refresh_state(s));
  EXPECT_EQ(reads(), 2u);

  p.set_file_time(p.setup_ini(), InstalledProduct::default_file_time + 1);
  ASSERT_TRUE(refresh_state(s));
  // T+1 is newer than T: a third read, storing T+1.
  EXPECT_EQ(reads(), 3u);
  p.set_file_time(p.setup_ini(), InstalledProduct::default_file_time - 60);
  ASSERT_TRUE(refresh_state(s));
  // T-60 <= T+1 counts as unchanged, and the stored time drops to T-60.
  EXPECT_EQ(reads(), 3u);

  // A file that cannot be examined counts as unchanged.
  p.refuse_file(operation::attributes, p.setup_ini());
  // A failed attribute query other than a missing file or path serves the cached state.
  ASSERT_TRUE(refresh_state(s));
  EXPECT_EQ(reads(), 3u);
}

TEST(InstallerStateTest, ADeletedSetupIniIsNotServedFromTheCache) {
  InstalledProduct p(product_variant::installer);
  State s;
  ASSERT_TRUE(refresh_state(s));
  p.remove(p.setup_ini());
  p.delete_value(HKLM, p.product_key(), L"SetupIniBackup");
  // The attribute query reports the file missing, so discovery runs; the load fails as not found,
  // no backup exists, and discovery ends not_found.
  EXPECT_FALSE(refresh_state(s));
  // The cached state is not dropped, so each refresh repeats discovery and fails again.
  EXPECT_FALSE(refresh_state(s));

  // With a backup the file is restored.
  p.set_binary(HKLM, p.product_key(), L"SetupIniBackup", InstalledProduct::usable_setup_ini());
  ASSERT_TRUE(refresh_state(s));
  // The backup's bytes are written verbatim; nothing is set aside because no file existed.
  EXPECT_EQ(p.read_file(p.setup_ini()), InstalledProduct::usable_setup_ini());
}

TEST(InstallerStateTest, AnUnusableSetupIniIsRestoredFromTheBackupAndKeptAside) {
  InstalledProduct p(product_variant::installer);
  p.write_file(p.setup_ini(), kUnusableSetupIni);
  State s;
  ASSERT_TRUE(refresh_state(s));
  // Two groups in part "program" show the restored copy was read, not the unusable one.
  EXPECT_EQ(s.setup_ini.parts.at(L"program").groups.size(), 2u);
  EXPECT_EQ(p.read_file(p.setup_ini()), InstalledProduct::usable_setup_ini());

  std::wstring aside;
  for (const std::wstring& name : p.list(p.setup_folder())) {
    if (name.starts_with(L"setup.ini.unusable-")) aside = p.setup_folder() + L"/" + name;
  }
  ASSERT_FALSE(aside.empty());
  // The set-aside file keeps the unusable bytes unchanged.
  EXPECT_EQ(p.read_file(aside), kUnusableSetupIni);
}

TEST(InstallerStateTest, OnlyAUsableBackupIsWritten) {
  struct Case {
    const char* name;
    const char* backup;  // null: no value
    bool refuse_write;
  } cases[] = {
      {"no backup", nullptr, false},
      {"unusable backup", kUnusableSetupIni, false},
      {"malformed backup", "[product.parts.current]\r\nprogram=p,abc,1\r\n", false},
      {"file not writable", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstalledProduct p(product_variant::installer);
    p.write_file(p.setup_ini(), kUnusableSetupIni);
    if (c.backup)
      p.set_binary(HKLM, p.product_key(), L"SetupIniBackup", c.backup);
    else
      p.delete_value(HKLM, p.product_key(), L"SetupIniBackup");
    if (c.refuse_write) p.refuse_file(operation::write, p.setup_ini());
    State s;
    // Without a usable copy, restore_from_backup returns false, discovery ends not_found, and the
    // unusable file stays as written.
    EXPECT_FALSE(refresh_state(s));
    EXPECT_EQ(p.read_file(p.setup_ini()), kUnusableSetupIni);
  }
}

TEST(InstallerStateTest, ASetupIniLockedByItsWriterIsNeitherReplacedNorCountedAsSeen) {
  InstalledProduct p(product_variant::installer);
  // A short load deadline makes a load blocked by the writer's lock fail quickly.
  product_files::set_load_timeout_ForTesting(std::chrono::milliseconds(20));
  // An older registry copy: a restore would show as edition 2.
  p.set_binary(HKLM, p.product_key(), L"SetupIniBackup", setup_ini_of_edition(2));
  State s;
  {
    const WriteLock installer(p.setup_ini());
    // The failed load is neither a missing file nor a missing path, so discovery is busy; with
    // nothing cached the answer is false, and no restore puts the edition-2 copy in place.
    EXPECT_FALSE(refresh_state(s));  // nothing known yet
  }
  EXPECT_EQ(put_aside(p), std::vector<std::wstring>());
  EXPECT_EQ(p.read_file(p.setup_ini()), InstalledProduct::usable_setup_ini());
  // Nothing was cached, so no time was stored; this read stores none either.
  ASSERT_TRUE(refresh_state(s));
  EXPECT_EQ(s.setup_ini.edition, 1);

  // The installer rewrites the file while this process knows the state.
  p.write_file(p.setup_ini(), setup_ini_of_edition(3), InstalledProduct::default_file_time + 10);
  {
    const WriteLock installer(p.setup_ini());
    // T+10 is newer than the stored 0, but the load is busy, so the cached edition-1 state is
    // answered and the time stays unstored.
    ASSERT_TRUE(refresh_state(s));
    EXPECT_EQ(s.setup_ini.edition, 1);  // the last state known
    ASSERT_TRUE(refresh_state(s));
    EXPECT_EQ(s.setup_ini.edition, 1);
  }
  ASSERT_TRUE(refresh_state(s));
  // The pending newer time is read once the lock is gone, storing T+10.
  EXPECT_EQ(s.setup_ini.edition, 3);  // read once the writer is done
  EXPECT_EQ(p.read_file(p.setup_ini()), setup_ini_of_edition(3));
  EXPECT_EQ(put_aside(p), std::vector<std::wstring>());
}

// Only a missing file, or one read and found unusable, is restored (the
// tests above); any other failure to read leaves it alone.
TEST(InstallerStateTest, ASetupIniThatCannotBeReadNowIsNeverReplaced) {
  for (const win::DWORD error : {win::ERROR_SHARING_VIOLATION, win::ERROR_LOCK_VIOLATION,
                                 win::ERROR_ACCESS_DENIED, win::ERROR_READ_FAULT}) {
    SCOPED_TRACE(error);
    InstalledProduct p(product_variant::installer);
    p.set_binary(HKLM, p.product_key(), L"SetupIniBackup", setup_ini_of_edition(2));
    p.write_file(p.setup_ini(), setup_ini_of_edition(3));
    p.refuse_file(operation::load, p.setup_ini(), error);
    State s;
    // Each error counts as passing: busy, nothing cached, so false, with no restore and nothing
    // set aside.
    EXPECT_FALSE(refresh_state(s));
    EXPECT_EQ(p.read_file(p.setup_ini()), setup_ini_of_edition(3));
    EXPECT_EQ(put_aside(p), std::vector<std::wstring>());
    p.clear_file_refusals();
    ASSERT_TRUE(refresh_state(s));
    // After the refusals end, the file itself is read, not the edition-2 backup.
    EXPECT_EQ(s.setup_ini.edition, 3);
  }
}

TEST(InstallerStateTest, ASetupIniThatThrowsIsReadAgainAtTheNextRefresh) {
  InstalledProduct p(product_variant::installer);
  State s;
  ASSERT_TRUE(refresh_state(s));
  // The second refresh stores time T.
  ASSERT_TRUE(refresh_state(s));  // the file's time is now known
  const std::string malformed =
      InstalledProduct::usable_setup_ini() + "[product.parts.current]\r\nextra=p,x1,1\r\n";
  p.write_file(p.setup_ini(), malformed, InstalledProduct::default_file_time + 1);
  // The exception leaves refresh_state before any time is stored, and lock_guard releases the
  // cache's lock, so each attempt reads the file again.
  for (int i = 0; i < 2; ++i)
    testing::ExpectError([&] { refresh_state(s); }, 13,
                         "Invalid number 'x1' in setup.ini section [product.parts.current]");
  // Mended with the same time: still read.
  p.write_file(p.setup_ini(), setup_ini_of_edition(3), InstalledProduct::default_file_time + 1);
  ASSERT_TRUE(refresh_state(s));
  EXPECT_EQ(s.setup_ini.edition, 3);
}

TEST(InstallerStateTest, QuotedOrBlankFolderValuesGiveAbsoluteFolders) {
  InstalledProduct p(product_variant::installer);
  // Without "SetupFolder" the setup folder is the program folder joined with "setup".
  p.delete_value(HKLM, p.product_key(), L"SetupFolder");
  // Quotes and surrounding blanks in folder values are removed by the safe-root check.
  p.set_string(HKLM, p.product_key(), L"ProgramFolder", L"\"" + p.program_folder() + L"\"");
  p.set_string(HKLM, p.product_key(), L"DataFolder", L" " + p.data_folder());
  p.set_string(HKLM, p.product_key(), L"MWBProgramFolder", L" \"" + p.root() + L"/browser\" ");
  // An unusable file, so that the restore writes where the folder points.
  p.write_file(p.setup_ini(), kUnusableSetupIni);
  State s;
  ASSERT_TRUE(refresh_state(s));
  EXPECT_EQ(s.program_folder, p.program_folder());
  EXPECT_EQ(s.data_folder, p.data_folder());
  EXPECT_EQ(s.setup_folder, p.setup_folder());
  EXPECT_EQ(s.browser_program_folder, p.root() + L"/browser");
  EXPECT_EQ(s.installer_executable, p.setup_folder() + L"/kindra.exe");
  EXPECT_EQ(p.read_file(p.setup_ini()), InstalledProduct::usable_setup_ini());
  // The stats cache joins the same refreshed setup folder with "Stats.ini".
  EXPECT_EQ(stats_ini_cache().path(), p.setup_folder() + L"/Stats.ini");
}

TEST(InstallerStateTest, OldVorelKeysServeWhenTheProductKeyIsMissing) {
  InstalledProduct p(product_variant::installer);
  // With the product key gone, every candidate is tried until the old key holding
  // "Vorel4ProgramFolder" answers.
  p.delete_key(HKLM, p.product_key());
  const std::wstring old_program = p.program_files() + L"/Vorel4";
  p.set_string(HKLM, L"Software\\Ostek Software\\Vorel\\4.0", L"Vorel4ProgramFolder", old_program);
  p.write_file(old_program + L"/setup/setup.ini", InstalledProduct::usable_setup_ini());
  State s;
  ASSERT_TRUE(refresh_state(s));
  EXPECT_EQ(s.program_folder, old_program);
  // That candidate has no data value, so the data folder stays the empty one the state started
  // with.
  EXPECT_EQ(s.data_folder, L"");
  EXPECT_EQ(s.setup_folder, old_program + L"/setup");

  // "SetupFolder" of the key wins over the program folder's "setup".
  reset_state_cache_ForTesting();
  p.set_string(HKLM, L"Software\\Ostek Software\\Vorel\\4.0", L"SetupFolder",
               old_program + L"/kindra");
  p.write_file(old_program + L"/kindra/setup.ini", InstalledProduct::usable_setup_ini());
  ASSERT_TRUE(refresh_state(s));
  EXPECT_EQ(s.setup_folder, old_program + L"/kindra");

  // The older "Vorel" key comes before "4.0".
  reset_state_cache_ForTesting();
  // Candidates are tried in the order listed, and this key comes before "4.0", so it wins once
  // present.
  p.set_string(HKLM, L"Software\\Ostek Software\\Vorel", L"ProgramFolder", p.program_folder());
  p.set_string(HKLM, L"Software\\Ostek Software\\Vorel", L"DataFolder", p.data_folder());
  ASSERT_TRUE(refresh_state(s));
  EXPECT_EQ(s.program_folder, p.program_folder());
  EXPECT_EQ(s.data_folder, p.data_folder());
}

TEST(InstallerStateTest, TheInstallationIdentityIsReportedAsItIs) {
  InstalledProduct p(product_variant::installer);
  p.delete_value(HKCR, p.persistent_key(), L"GUID");
  p.write_file(p.setup_ini(), InstalledProduct::usable_setup_ini().replace(
                                  InstalledProduct::usable_setup_ini().find("GUID="), 44, ""));
  State s;
  ASSERT_TRUE(refresh_state(s));
  EXPECT_EQ(s.setup_ini.install_guid, L"");  // never a made-up one
  EXPECT_EQ(s.setup_ini.install_guid_created, 0);
  // The uninstall timestamp is read from the same key whether or not a GUID is there.
  EXPECT_EQ(s.setup_ini.uninstall_timestamp, 0x01D9A0B0C0D0E0F0);
  EXPECT_EQ(s.setup_ini.guid, L"");

  reset_state_cache_ForTesting();
  // With the whole key gone, opening it throws, read_install_guid swallows the registry error, and
  // the fields keep their defaults.
  p.delete_key(win::HKEY_CLASSES_ROOT, p.persistent_key());
  ASSERT_TRUE(refresh_state(s));
  EXPECT_EQ(s.setup_ini.install_guid, L"");
  EXPECT_EQ(s.setup_ini.uninstall_timestamp, 0);
}

TEST(InstallerStateTest, AnUnreadableStateIsReported) {
  InstalledProduct p(product_variant::installer);
  State s;
  p.delete_key(HKLM, p.product_key());
  // No product key: read_legacy_product_keys fails, so discovery ends not_found.
  EXPECT_FALSE(refresh_state(s));

  InstalledProduct q(product_variant::installer);
  q.write_file(q.setup_ini(), "[product.parts.current]\r\nprogram=p,not a number,1\r\n");
  q.delete_value(HKLM, q.product_key(), L"SetupIniBackup");
  testing::ExpectError(
      [&] { refresh_state(s); }, 13,
      "Invalid number 'not a number' in setup.ini section [product.parts.current]");
  // The lock was released: a repaired file is read.
  q.write_file(q.setup_ini(), InstalledProduct::usable_setup_ini());
  // Had the cache's lock stayed held after the throw, this refresh would block.
  EXPECT_TRUE(refresh_state(s));
}

TEST(IniCacheTest, AFileIsParsedAgainOnlyWhenItsTimeMovesForward) {
  InstalledProduct p(product_variant::installer);
  IniCache& stats = stats_ini_cache();
  const std::wstring path = p.setup_folder() + L"/Stats.ini";
  EXPECT_EQ(stats.path(), path);
  const auto first = stats.get();
  EXPECT_EQ(first->get_section(L"PushPin").get_int(L"State", 0), 2);
  const auto second = stats.get();
  // The first get() ran with no cached file, so no time was stored; the second sees T > 0, reloads
  // and stores T.
  EXPECT_NE(second, first);  // the stored time was still zero
  EXPECT_EQ(stats.get(), second);
  // Two loads: the third call found T <= T.
  EXPECT_EQ(p.file_operations(operation::load, path), 2u);

  p.write_file(path, "[PushPin]\r\nState=3\r\n", InstalledProduct::default_file_time + 1);
  const auto third = stats.get();
  EXPECT_NE(third, second);
  EXPECT_EQ(third->get_section(L"PushPin").get_int(L"State", 0), 3);
  // Replacing the cache's object leaves a reader's object as it was.
  EXPECT_EQ(second->get_section(L"PushPin").get_int(L"State", 0), 2);  // readers keep theirs

  p.write_file(path, "[PushPin]\r\nState=4\r\n", InstalledProduct::default_file_time - 1);
  // T-1 <= T+1 counts as unchanged; the stored time becomes T-1.
  EXPECT_EQ(stats.get(), third);
  // A deleted file keeps serving its last contents.
  p.remove(path);
  // The attribute query fails, and get() returns the cached object without trying to load.
  EXPECT_EQ(stats.get(), third);
}

TEST(IniCacheTest, AFileThatCannotBeLoadedNowIsLoadedAtTheNextCall) {
  // A real writer's lock and an injected sharing violation should both leave the cache as it was.
  for (const bool real_lock : {false, true}) {
    SCOPED_TRACE(real_lock ? "writer's lock" : "sharing violation");
    InstalledProduct p(product_variant::installer);
    product_files::set_load_timeout_ForTesting(std::chrono::milliseconds(20));
    IniCache& stats = stats_ini_cache();
    const std::wstring path = p.setup_folder() + L"/Stats.ini";
    stats.get();
    // The second call stores the file's time, so the write below is seen as newer.
    ASSERT_EQ(stats.get()->get_section(L"PushPin").get_int(L"State", 0), 2);  // time known

    p.write_file(path, "[PushPin]\r\nState=3\r\n", InstalledProduct::default_file_time + 1);
    {
      std::optional<WriteLock> writer;
      if (real_lock)
        writer.emplace(path);
      else
        p.refuse_file(operation::load, path, win::ERROR_SHARING_VIOLATION);
      // The load fails with an error other than not found: file_ and the stored time stay, and the
      // old contents are served.
      EXPECT_EQ(stats.get()->get_section(L"PushPin").get_int(L"State", 0), 2);
      p.clear_file_refusals();
    }
    // The time was never stored, so the next call loads again.
    EXPECT_EQ(stats.get()->get_section(L"PushPin").get_int(L"State", 0), 3);
  }
}

TEST(IniCacheTest, AMissingFileIsEmptyUntilItAppears) {
  InstalledProduct p(product_variant::installer);
  const std::wstring path = p.program_folder() + L"/defs/vrldefs.ini";
  p.remove(path);
  IniCache& defs = vrldefs_ini_cache();
  EXPECT_EQ(defs.path(), path);
  // A load that fails as not found caches an empty file with no stored time.
  EXPECT_TRUE(defs.get()->root().sections().empty());
  p.write_file(path, "[Definitions]\r\nLatest=1\r\n", InstalledProduct::default_file_time);
  // Any positive time beats the stored 0, so the new file is loaded and its time stored.
  EXPECT_EQ(defs.get()->get_section(L"Definitions").get_string(L"Latest", L""), L"1");

  // Other load failures keep what was cached.
  p.write_file(path, "[Definitions]\r\nLatest=2\r\n", InstalledProduct::default_file_time + 5);
  p.refuse_file(operation::load, path, win::ERROR_SHARING_VIOLATION);
  // T+5 is newer, but the refused load keeps the cached contents.
  EXPECT_EQ(defs.get()->get_section(L"Definitions").get_string(L"Latest", L""), L"1");
}

TEST(IniCacheTest, WithoutInstallerStateFilesAreEmptyAndThePathIsSoughtAgain) {
  InstalledProduct p(product_variant::installer);
  p.delete_key(HKLM, p.product_key());
  IniCache& servers = servers_def_cache();
  EXPECT_TRUE(servers.get()->root().sections().empty());
  // No path is stored while the state is unknown, so each get() and path() seeks it again.
  EXPECT_EQ(servers.path(), L"");
  p.set_string(HKLM, p.product_key(), L"ProgramFolder", p.program_folder());
  p.set_string(HKLM, p.product_key(), L"DataFolder", p.data_folder());
  // Once the key has folders, the next call finds the path.
  EXPECT_EQ(servers.path(), p.setup_folder() + L"/servers.def");
  EXPECT_EQ(servers.get()->get_section(L"servers").get_string(L"VersionType", L""), L"Release");
}

TEST(ComponentTest, TheFirstInstallerPartThatListsAGroupDecides) {
  InstalledProduct p(product_variant::installer);
  EXPECT_TRUE(is_component_installed(L"ais_gen_core"));
  EXPECT_FALSE(is_component_installed(L"unknown"));
  p.write_file(
      p.setup_ini(),
      InstalledProduct::usable_setup_ini() + "[parts.antispam.groups]\r\nais_gen_core=0\r\n",
      InstalledProduct::default_file_time + 1);
  // The later file time makes refresh_state read the appended part, which lists the group as 0.
  EXPECT_FALSE(is_component_installed(L"ais_gen_core"));

  State s;
  std::uint32_t version = 7;
  EXPECT_TRUE(get_installer_part_version(L"missing", s, &version));
  // The state was read, so the result is true although the part is missing; the sentinel stays.
  EXPECT_EQ(version, 0xFFFFFFFFu);
  EXPECT_TRUE(get_installer_part_version(L"program", s, &version));
  EXPECT_EQ(version, InstalledProduct::program_version);

  p.delete_key(HKLM, p.product_key());
  // Cleared so that refresh_state cannot answer from the cached state.
  reset_state_cache_ForTesting();
  EXPECT_FALSE(is_component_installed(L"ais_gen_core"));
  EXPECT_FALSE(get_installer_part_version(L"program", s, &version));
  // The sentinel is set before the refresh fails.
  EXPECT_EQ(version, 0xFFFFFFFFu);
}

TEST(ComponentTest, APlatformProductAsksItsFrameworkIni) {
  InstalledProduct p(product_variant::platform);
  EXPECT_TRUE(is_component_installed(L"ais_gen_core"));
  EXPECT_FALSE(is_component_installed(L"firewall"));
  // For this name the definitions product's id is used, not the product's own.
  EXPECT_TRUE(is_component_installed(L"vps_defs_boot"));  // the definitions product's ini
  p.write_file(p.mireth_ini(L"lunet-av-vps"), "[lunet-av-vps.groups]\r\nvps_defs_boot=0\r\n");
  p.write_file(p.mireth_ini(L"lunet-av"), "[lunet-av.groups]\r\nvps_defs_boot=1\r\n");
  // The definitions product's ini says 0 and decides, though the product's own ini says 1.
  EXPECT_FALSE(is_component_installed(L"vps_defs_boot"));
}

TEST(InstallerStateTest, TheCachesServeManyThreadsWhileFilesChange) {
  InstalledProduct p(product_variant::installer);
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  // Six readers making forty passes each; every check counts a failure rather than asserting from
  // the thread.
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        State s;
        if (!refresh_state(s) || s.setup_ini.edition != 1) ++failures;
        if (stats_ini_cache().get()->get_section(L"PushPin").get_int(L"State", 0) != 2) ++failures;
        if (servers_def_cache().path().empty()) ++failures;
        if (!is_component_installed(L"ais_gen_core")) ++failures;
        if (get_current_product_data_folder() != p.data_folder()) ++failures;
      }
    });
  }
  // Only file times move, so readers force rereads while the expected values stay the same.
  for (int i = 1; i <= 20; ++i) {
    p.set_file_time(p.setup_ini(), InstalledProduct::default_file_time + i);
    p.set_file_time(p.setup_folder() + L"/Stats.ini", InstalledProduct::default_file_time + i);
  }
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vrl::kindra
