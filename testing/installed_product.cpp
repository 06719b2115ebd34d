/*
 * Lays out an installed product, for one test at a time, in a scratch registry store and a file
 * root below it, points this process and its children at them, and undoes that in restore. The
 * constructor clears the product-state caches, creates the store, sets both environment variables
 * and the scoped host paths, installs the file-operation hook, then lays out one of two variants
 * and registers its product info. Every registry setter goes through set_raw, which opens or
 * creates the key and throws on any non-zero status. The hook and the refusal and count maps share
 * files_mutex_, since code under test may call the hook from other threads.
 */
#include "testing/installed_product.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "core/text/text.h"
#include "platform/unicode.h"
#include "product/kindra/ini_caches.h"
#include "product/kindra/installer_state.h"
#include "product/mireth.h"
#include "product/product_info.h"
#include "product/product_keys.h"
#include "product/settings/av_settings.h"

namespace vrl::testing {

namespace {

// Wide paths become UTF-8 for the POSIX and std::filesystem calls.
std::string native(const std::wstring& path) { return unicode::wide_to_utf8(path); }

// Any non-zero status throws, naming the call and its status number.
void check(win::LSTATUS status, const char* what) {
  if (status != 0)
    throw std::runtime_error(std::string(what) + " failed: " + std::to_string(status));
}

// Opens (creating) a key for setting values; a key missing below a
// volatile one is created volatile.
win::HKEY open_for_write(win::HKEY hive, std::wstring_view key, win::REGSAM view,
                         bool is_volatile) {
  win::HKEY handle{};
  // Only the key itself is volatile: its missing parents are made first,
  // as they stand on a real system.
  if (const std::size_t slash = key.rfind(L'\\'); is_volatile && slash != std::wstring_view::npos) {
    if (win::reg_create_key(hive, key.substr(0, slash), 0, win::KEY_ALL_ACCESS | view, &handle) ==
        0)
      win::reg_close_key(handle);
  }
  win::LSTATUS status = win::reg_create_key(hive, key, is_volatile ? win::REG_OPTION_VOLATILE : 0,
                                            win::KEY_ALL_ACCESS | view, &handle);
  // A non-volatile key below a volatile one fails with ERROR_CHILD_MUST_BE_VOLATILE, so it is made
  // again as volatile; lay_out_platform relies on this when it sets a value in a key below its
  // volatile flag key.
  if (status == static_cast<win::LSTATUS>(win::ERROR_CHILD_MUST_BE_VOLATILE))
    status = win::reg_create_key(hive, key, win::REG_OPTION_VOLATILE, win::KEY_ALL_ACCESS | view,
                                 &handle);
  check(status, "reg_create_key");
  return handle;
}

void set_raw(win::HKEY hive, std::wstring_view key, std::wstring_view name, win::DWORD type,
             std::string_view bytes, win::REGSAM view) {
  // Always non-volatile at first; the retry in open_for_write still lets values go below volatile
  // keys.
  const win::HKEY handle = open_for_write(hive, key, view, false);
  const win::LSTATUS status =
      win::reg_set_value(handle, name, type, bytes.data(), static_cast<win::DWORD>(bytes.size()));
  // Closed before check, so a throw leaves no handle open.
  win::reg_close_key(handle);
  check(status, "reg_set_value");
}

// Low byte first: 0x01020304 with 4 bytes gives 04 03 02 01.
std::string little_endian(std::uint64_t value, std::size_t bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
  return out;
}

}  // namespace

// ---- Contents -----------------------------------------------------------------

std::string InstalledProduct::usable_setup_ini() {
  // CRLF line endings; the two version lines come from the class constants, so tests can compare
  // what they read back with program_version and vps_version.
  return "[Common]\r\n"
         "GUID=4a1c6e0b-2f3d-4e5a-9b8c-7d6e5f4a3b2c\r\n"
         "GuidCreated=1690000000\r\n"
         "ProductId=vorel-av\r\n"
         "Edition=1\r\n"
         "PreviousEditions=2,3\r\n"
         "SubEdition=standard\r\n"
         "BuildId=build-42\r\n"
         "Cookie=cookie-42\r\n"
         "Psh=psh-42\r\n"
         "GaCid=gacid-42\r\n"
         "Debug=0\r\n"
         "[parts.program.current]\r\n"
         "name=program\r\n"
         "version=" +
         std::to_string(program_version) +
         "\r\n"
         "time=1690000100\r\n"
         "[parts.program.groups]\r\n"
         "ais_gen_core=1\r\n"
         "firewall=1\r\n"
         "[parts.vps.current]\r\n"
         "name=vps\r\n"
         "version=" +
         std::to_string(vps_version) +
         "\r\n"
         "[parts.vps.groups]\r\n"
         "vps_defs_boot=1\r\n"
         "[DelayedInstallation]\r\n"
         "IsNeeded=0\r\n";
}

// Unknown ids get an empty string; company-install-path is built from `root`, so it points into
// the fixture's files.
std::string InstalledProduct::mireth_ini_text(std::wstring_view product_id,
                                              std::wstring_view root) {
  const std::string id = unicode::wide_to_utf8(product_id);
  if (id == "lunet-av") {
    return "[lunet-av]\r\n"
           "product-dir=Lunet Antivirus\r\n"
           "company-install-path=" +
           unicode::wide_to_utf8(root) +
           "/opt/Lunet\r\n"
           "program-data-dir=Lunet Antivirus Data\r\n"
           "product-reg-key=Lunet Antivirus\r\n"
           "install_guid=5b2d7f1c-3a4e-4f6b-8c9d-0e1f2a3b4c5d\r\n"
           "cookie=lunet-cookie\r\n"
           "psh=lunet-psh\r\n"
           "gacid=lunet-gacid\r\n"
           "[lunet-ui]\r\n"
           "reg-key=Lunet UI\r\n"
           "[lunet-av.groups]\r\n"
           "ais_gen_core=1\r\n"
           "firewall=0\r\n"
           "[lunet-av.product]\r\n"
           "Edition=24\r\n";
  }
  if (id == "lunet-suite") {
    return "[lunet-suite]\r\n"
           "product-dir=Lunet Suite\r\n"
           "[lunet-ui]\r\n"
           "data-dir=Lunet UI Data\r\n";
  }
  if (id == "lunet-av-vps") {
    return "[lunet-av-vps]\r\n"
           "product-dir=Lunet Definitions\r\n"
           "company-install-path=" +
           unicode::wide_to_utf8(root) +
           "/opt/Lunet\r\n"
           "[lunet-av-vps.groups]\r\n"
           "vps_defs_boot=1\r\n";
  }
  return {};
}

std::string InstalledProduct::product_info_xml(std::string_view version,
                                               std::string_view inner_version) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<product-info>\n";
  if (!version.empty()) xml += "  <version>" + std::string(version) + "</version>\n";
  if (!inner_version.empty())
    xml += "  <inner-version>" + std::string(inner_version) + "</inner-version>\n";
  return xml + "</product-info>\n";
}

// ---- Life -----------------------------------------------------------------------

InstalledProduct::InstalledProduct(product_variant variant) : variant_(variant) {
  // Cleared first, so values cached by earlier code or an earlier fixture cannot leak into this
  // one.
  reset_caches();
  store_ = std::make_unique<registry_store::temporary_store>();
  // Files live below the store's own root, so a single temporary directory holds both.
  native_root_ = store_->root() + "/files";
  std::filesystem::create_directories(native_root_);
  root_ = unicode::utf8_to_wide(native_root_);
  // Each previous value (or its absence) is saved before being overwritten, for restore.
  for (const auto& [name, value] :
       {std::pair<const char*, std::string>{"VRL_FOLDER_PREFIX", native_root_},
        {"VRL_REGISTRY_ROOT", store_->root()}}) {
    const char* old = std::getenv(name);
    saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
  // This process's own view of the same redirection, held until restore.
  paths_.emplace(platform::current_host_paths()
                     ->with_folder_prefix(native_root_)
                     .with_registry_root(store_->root()));
  // The hook captures `this`; restore removes it before the object goes away.
  product_files::set_fault_ForTesting(
      [this](product_files::operation op, const std::wstring& path) {
        return on_file_operation(op, path);
      });
  // A throwing constructor runs no destructor, so the undo is done here and the exception passed
  // on.
  try {
    if (variant == product_variant::installer) {
      product_id_ = L"vorel-av";
      lay_out_installer();
    } else {
      product_id_ = L"lunet-av";
      module_id_ = L"lunet-ui";
      lay_out_platform();
    }
    set_product_info_ForTesting(build_product_info(product_id_, module_id_));
  } catch (...) {
    restore();
    throw;
  }
}

InstalledProduct::~InstalledProduct() { restore(); }

void InstalledProduct::restore() {
  // The hook goes first, so no file operation can call into a fixture that is being torn down.
  product_files::set_fault_ForTesting(nullptr);
  product_files::set_load_timeout_ForTesting(std::chrono::milliseconds(0));
  reset_caches();
  reset_product_info_ForTesting();
  // Variables that had a value get it back; those that were unset are removed again.
  for (const auto& [name, old] : saved_env_) {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  saved_env_.clear();
  // The host paths are dropped before the store that they point into is deleted.
  paths_.reset();
  store_.reset();
}

// Static, so tests can also clear the caches between steps while the fixture lives.
void InstalledProduct::reset_caches() {
  reset_product_keys_ForTesting();
  reset_mireth_ForTesting();
  kindra::reset_state_cache_ForTesting();
  kindra::reset_ini_caches_ForTesting();
  caddiwex_settings::reset_properties_registry_key_ForTesting();
}

void InstalledProduct::lay_out_installer() {
  const win::HKEY hklm = win::HKEY_LOCAL_MACHINE;
  product_key_ = L"SOFTWARE\\Vorel Software\\Vorel";
  persistent_key_ = L"VorelPersistentStorage";
  program_folder_ = program_files() + L"/Vorel Software/Vorel";
  data_folder_ = common_app_data() + L"/Vorel Software/Vorel";
  setup_folder_ = program_folder_ + L"/setup";

  // The registry values point at the folders laid out below, and SetupIniBackup holds the same
  // text as setup.ini.
  set_string(hklm, product_key_, L"ProgramFolder", program_folder_);
  set_string(hklm, product_key_, L"DataFolder", data_folder_);
  set_string(hklm, product_key_, L"SetupFolder", setup_folder_);
  set_binary(hklm, product_key_, L"SetupIniBackup", usable_setup_ini());
  set_dword(hklm, product_key_ + L"\\Volatile", L"RunningVersion", running_version);

  const win::HKEY hkcr = win::HKEY_CLASSES_ROOT;
  set_string(hkcr, persistent_key_, L"GUID", L"9e8d7c6b-5a49-4382-9170-6f5e4d3c2b1a");
  set_string(hkcr, persistent_key_, L"GuidCreated", L"1680000000");
  set_qword(hkcr, persistent_key_, L"AvUninstallTimestamp", 0x01D9A0B0C0D0E0F0ull);

  // Every file gets default_file_time, as write_file's default.
  write_file(setup_ini(), usable_setup_ini());
  write_file(setup_folder_ + L"/Stats.ini",
             "[PushPin]\r\nState=2\r\n[Urls]\r\nLastPgmUrl=https://updates.example/pgm\r\n"
             "LastVpsUrl=https://updates.example/vps\r\n");
  write_file(setup_folder_ + L"/servers.def", "[servers]\r\nVersionType=Release\r\n");
  write_file(program_folder_ + L"/defs/vrldefs.ini", "[Definitions]\r\nLatest=23091201\r\n");
  write_file(data_folder_ + L"/vorel5.ini", "[Common]\r\nWriteFullDumps=1\r\n");
}

void InstalledProduct::lay_out_platform() {
  product_key_ = L"Software\\Lunet\\Lunet UI";
  persistent_key_ = L"LunetPersistentStorage";
  program_folder_ = program_files() + L"/Lunet/Lunet Antivirus";
  data_folder_ = common_app_data() + L"/Lunet/Lunet UI Data";
  // In this variant the setup folder is the program folder, so setup_ini() lies there.
  setup_folder_ = program_folder_;

  // `root_` is passed so each company-install-path lies inside the fixture's files.
  for (const wchar_t* id : {L"lunet-av", L"lunet-suite", L"lunet-av-vps"})
    write_file(mireth_ini(id), mireth_ini_text(id, root_));
  // The installed and the running product-info.xml carry different versions.
  write_file(mireth_common_files(L"lunet-av") + L"/product-info.xml",
             product_info_xml("23.4.8012.15", ""));
  write_file(mireth_common_files(L"lunet-av") + L"/running/product-info.xml",
             product_info_xml("23.5.8100.0", ""));
  write_file(mireth_common_files(L"lunet-av-vps") + L"/product-info.xml",
             product_info_xml("1.0.0.0", "23091201"));
  write_file(data_folder_ + L"/settings.ini", "[Common]\r\nDebugLogging=1\r\n");

  // The flag key is created volatile first; setting the value then creates its child through the
  // volatile retry in open_for_write.
  create_key(win::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Mireth_Volatile", true);
  set_dword(win::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Mireth_Volatile\\lunet-av", L"", 1);
}

// ---- Registry -------------------------------------------------------------------

void InstalledProduct::set_string(win::HKEY hive, std::wstring_view key, std::wstring_view name,
                                  std::wstring_view value, win::REGSAM view) {
  // REG_SZ as UTF-16LE with its terminating NUL counted: L"ab" becomes 6 bytes.
  set_raw(hive, key, name, win::REG_SZ, unicode::wide_to_utf16le(std::wstring(value) + L'\0'),
          view);
}

void InstalledProduct::set_dword(win::HKEY hive, std::wstring_view key, std::wstring_view name,
                                 std::uint32_t value, win::REGSAM view) {
  // Little-endian, as REG_DWORD expects: 3 becomes 03 00 00 00.
  set_raw(hive, key, name, win::REG_DWORD, little_endian(value, 4), view);
}

void InstalledProduct::set_qword(win::HKEY hive, std::wstring_view key, std::wstring_view name,
                                 std::uint64_t value, win::REGSAM view) {
  set_raw(hive, key, name, win::REG_QWORD, little_endian(value, 8), view);
}

void InstalledProduct::set_binary(win::HKEY hive, std::wstring_view key, std::wstring_view name,
                                  std::string_view bytes, win::REGSAM view) {
  set_raw(hive, key, name, win::REG_BINARY, bytes, view);
}

void InstalledProduct::create_key(win::HKEY hive, std::wstring_view key, bool is_volatile,
                                  win::REGSAM view) {
  // Creates the key, then closes the handle at once.
  win::reg_close_key(open_for_write(hive, key, view, is_volatile));
}

void InstalledProduct::delete_value(win::HKEY hive, std::wstring_view key, std::wstring_view name,
                                    win::REGSAM view) {
  win::HKEY handle{};
  // A key that is missing or cannot be opened is silently skipped, and the result of the deletion
  // is not checked.
  if (win::reg_open_key(hive, key, 0, win::KEY_SET_VALUE | view, &handle) != 0) return;
  win::reg_delete_value(handle, name);
  win::reg_close_key(handle);
}

void InstalledProduct::delete_key(win::HKEY hive, std::wstring_view key, win::REGSAM view) {
  win::HKEY handle{};
  // A key that cannot be opened is silently skipped, as with delete_value.
  if (win::reg_open_key(hive, key, 0, win::DELETE | view, &handle) != 0) return;
  win::reg_delete_opened_key(handle);
  win::reg_close_key(handle);
}

// ---- Files ----------------------------------------------------------------------

void InstalledProduct::write_file(const std::wstring& path, std::string_view content,
                                  std::int64_t seconds) {
  const std::filesystem::path file = native(path);
  // Parents are created, and an existing file is truncated and replaced.
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  // The time is set after writing, since the write itself would change it.
  set_file_time(path, seconds);
}

void InstalledProduct::set_file_time(const std::wstring& path, std::int64_t seconds,
                                     std::uint32_t nanoseconds) {
  // Access and modification times both get the same value; any failure throws.
  const struct timespec times[2] = {{seconds, static_cast<long>(nanoseconds)},
                                    {seconds, static_cast<long>(nanoseconds)}};
  if (::utimensat(AT_FDCWD, native(path).c_str(), times, 0) != 0)
    throw std::runtime_error("utimensat failed for " + native(path));
}

void InstalledProduct::remove(const std::wstring& path) {
  std::error_code ignored;
  // Removes folders with their contents; a missing path or any error is ignored.
  std::filesystem::remove_all(native(path), ignored);
}

std::string InstalledProduct::read_file(const std::wstring& path) const {
  std::ifstream in(native(path), std::ios::binary);
  // A file that cannot be opened reads as "<missing>" instead of throwing, so a file holding
  // exactly that text looks the same.
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool InstalledProduct::exists(const std::wstring& path) const {
  std::error_code ignored;
  return std::filesystem::exists(native(path), ignored);
}

std::vector<std::wstring> InstalledProduct::list(const std::wstring& folder) const {
  std::vector<std::wstring> names;
  std::error_code ignored;
  // With an error_code, a missing folder gives an empty list instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(native(folder), ignored))
    names.push_back(unicode::utf8_to_wide(entry.path().filename().string()));
  // Sorted so that the result does not depend on directory order.
  std::sort(names.begin(), names.end());
  return names;
}

void InstalledProduct::refuse_file(product_files::operation op, const std::wstring& path,
                                   win::DWORD code) {
  const std::lock_guard lock(files_mutex_);
  // A later refusal for the same operation and path replaces the earlier code; a code of 0 acts
  // like no refusal, since the hook returns 0 when nothing is refused.
  refusals_[{op, path}] = code;
}

void InstalledProduct::clear_file_refusals() {
  const std::lock_guard lock(files_mutex_);
  refusals_.clear();
}

std::size_t InstalledProduct::file_operations(product_files::operation op,
                                              const std::wstring& path) const {
  const std::lock_guard lock(files_mutex_);
  const auto it = counts_.find({op, path});
  // Paths must match exactly; another spelling of the same file is counted under its own key.
  return it == counts_.end() ? 0 : it->second;
}

win::DWORD InstalledProduct::on_file_operation(product_files::operation op,
                                               const std::wstring& path) {
  const std::lock_guard lock(files_mutex_);
  // Counted before the refusal check, so refused operations are counted too.
  ++counts_[{op, path}];
  const auto it = refusals_.find({op, path});
  // 0 lets the operation go ahead; any other value is the code it fails with.
  return it == refusals_.end() ? 0 : it->second;
}

}  // namespace vrl::testing
