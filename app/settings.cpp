#include "app/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <utility>

#include "collection/engine/support_engine.h"
#include "core/files/file_handle.h"
#include "core/files/files.h"
#include "core/files/known_folders.h"
#include "core/log/log.h"
#include "platform/endpoints.h"
#include "platform/environment_user.h"
#include "platform/error_messages.h"
#include "platform/private_profile.h"
#include "platform/win32.h"
#include "product/product_info.h"
#include "product/product_keys.h"

namespace vrl {
namespace {

constexpr log::source_record kSource = log::make_source("caddiwex");
constexpr const wchar_t* kCommon = L"Common";

std::mutex g_pathLock;
platform::profile_location g_settingsFile;  // guarded by g_pathLock

// -1 unknown, else 0 or 1.
std::atomic<int> g_velquist{-1};

platform::profile_location Settings() {
  std::lock_guard lock(g_pathLock);
  return g_settingsFile;
}

// Why root leaves the settings folder alone, said once for the file: every
// later read and write of it meets the same refusal.
void ReportSettingsFolder(const std::wstring& folder, int error, bool create) {
  const std::string where = files::native_path(folder);
  if (platform::thread_reaches_as_environment_user() && (error == EACCES || error == EPERM)) {
    const platform::environment_user* user = platform::environment_user_in_force();
    log::write_formatted(log::level::warning, kSource,
                         "The settings folder \"{}\" is not used: uid {}, whose environment root "
                         "runs with, may not reach it ({}). Settings keep their defaults and "
                         "nothing is written there.",
                         where, user != nullptr && user->identity ? user->identity->uid : 0u,
                         platform::errno_text(error));
    return;
  }
  if (error == ELOOP) {
    log::write_formatted(log::level::warning, kSource,
                         "The settings folder \"{}\" is not used: a symbolic link on its way lies "
                         "in a folder others may change, or leads into a folder its owner does "
                         "not own, and root does not follow it. Settings keep their defaults and "
                         "nothing is written there.",
                         where);
  } else {
    log::write_formatted(log::level::warning, kSource,
                         create ? "Cannot make the settings folder \"{}\": {}."
                                : "Cannot open the settings folder \"{}\": {}.",
                         where, platform::errno_text(error));
  }
}

// Root's settings file: the folder is walked as the work folder is (a link
// is followed only within its owner's own folders) and held once opened, so
// that a user whose environment root runs with (sudo -E) cannot lead its
// reads and writes elsewhere by a link or a rename, and a link named
// "Support.ini" is never followed. Reads make nothing; the first write
// makes the missing folders.
platform::profile_location HeldSettingsFile(std::wstring path) {
  const std::wstring folder = files::get_directory(path);
  auto told = std::make_shared<std::atomic<bool>>(false);
  return platform::profile_location(std::move(path), [folder, told](bool create) {
    platform::unique_fd opened =
        create ? files::create_and_open_directory(folder) : files::open_directory(folder);
    const int error = errno;
    // A folder not made yet is a file with no values yet.
    if (!opened && (create || error != ENOENT) && !told->exchange(true))
      ReportSettingsFolder(folder, error, create);
    errno = error;
    return opened;
  });
}

bool ReadSwitch(const wchar_t* key, int defaultValue) {
  const platform::profile_location file = Settings();
  if (file.empty()) return defaultValue != 0;
  return win::get_private_profile_int(kCommon, key, defaultValue, file) != 0;
}

std::wstring ReadText(const wchar_t* key) {
  const platform::profile_location file = Settings();
  if (file.empty()) return {};
  return platform::read_profile_value(kCommon, key, file).value_or(std::wstring());
}

void WriteText(const wchar_t* key, const std::wstring& value) {
  const platform::profile_location file = Settings();
  if (file.empty()) return;
  if (file.held()) {
    // Its opener has said why, once.
    if (file.folder(true) < 0) return;
  } else if (const std::wstring folder = files::get_directory(file.path());
             !files::create_directories(folder)) {
    // A fresh account may have no configuration folder yet.
    const int error = errno;
    log::write_formatted(log::level::warning, kSource,
                         "Cannot make the settings folder \"{}\": {}.", files::native_path(folder),
                         platform::errno_text(error));
  }
  if (!win::write_private_profile_string(kCommon, key, value.c_str(), file))
    log::write_formatted(log::level::warning, kSource, "Cannot write \"{}\" to the settings file",
                         to_utf8(key));
}

// "AccountEmail" of the product's own settings file; none when the product's
// "DataFolder" cannot be read.
std::optional<std::wstring> ProductAccountEmail() {
  std::optional<std::wstring> dataFolder;
  try {
    dataFolder = read_product_folder_value(get_current_product_registry_key(), L"DataFolder");
  } catch (const std::exception& e) {
    // No product identity or key name: the fallback does not apply.
    log::log_exception(kSource, e);
  }
  if (!dataFolder) return std::nullopt;
  return platform::read_profile_value(kCommon, L"AccountEmail", *dataFolder + L"/vorel5.ini")
      .value_or(std::wstring());
}

// Another program (the product's installer while it rewrites a settings
// file) kept one locked past a whole wait: said once, as the job's later
// reads of it do not wait again.
void ReportLockedSettingsFile(const std::wstring& file) {
  log::write_formatted(log::level::warning, kSource,
                       "The settings file \"{}\" is locked by another program; its values are "
                       "not read in this run",
                       files::native_path(file));
}

}  // namespace

void InitSettingsFile() {
  platform::set_profile_lock_reporter(&ReportLockedSettingsFile);
  SetSettingsFile(files::get_special_folder(win::CSIDL_APPDATA) + L"/Support.ini");
}

void SetSettingsFile(std::wstring path) {
  platform::profile_location file = path.empty() || ::geteuid() != 0
                                        ? platform::profile_location(std::move(path))
                                        : HeldSettingsFile(std::move(path));
  platform::set_services_settings_file(file);
  std::lock_guard lock(g_pathLock);
  g_settingsFile = std::move(file);
}

std::wstring SettingsFile() { return Settings().path(); }

bool IsVelquistBrand() {
  int known = g_velquist.load(std::memory_order_acquire);
  if (known < 0) {
    known = get_product_info().brand == Brand::velquist ? 1 : 0;
    g_velquist.store(known, std::memory_order_release);
  }
  return known == 1;
}

void ResetVelquistBrandForTesting() { g_velquist.store(-1, std::memory_order_release); }

OptionValues ReadOptions(bool velquist) {
  OptionValues values;
  values.systemInfo = ReadSwitch(L"SystemInfo", 1);
  values.systemLog = ReadSwitch(L"SystemLog", 1);
  values.minidumps = ReadSwitch(L"Minidumps", velquist ? 0 : 1);
  values.fullDumps = ReadSwitch(L"Fulldupms", 0);  // spelled so in every stored file
  values.autoSend = AutoSendEnabled(velquist);
  return values;
}

void WriteOptions(const OptionValues& values) {
  const auto bit = [](bool on) { return std::wstring(on ? L"1" : L"0"); };
  WriteText(L"SystemInfo", bit(values.systemInfo));
  WriteText(L"SystemLog", bit(values.systemLog));
  WriteText(L"Minidumps", bit(values.minidumps));
  WriteText(L"Fulldupms", bit(values.fullDumps));
  WriteText(L"AutoSend", bit(values.autoSend));
}

bool AutoSendEnabled(bool velquist) { return !velquist && ReadSwitch(L"AutoSend", 1); }

std::uint32_t ReadOptionFlags(bool silent, bool velquist) {
  using namespace support_fwk;
  const OptionValues values = ReadOptions(velquist);
  std::uint32_t flags = 0;
  if (values.systemInfo || silent) flags |= PackageInfo;
  if (values.systemLog || silent) flags |= PackageLogs | PackageUiResources;
  if (values.minidumps) flags |= PackageMinidumps;
  if (values.fullDumps) flags |= PackageFullDumps;
  if (values.autoSend) flags |= kPackageAutoSend;
  if (silent) flags |= PackageSilent;
  return flags;
}

std::string OptionFlagNames(std::uint32_t flags) {
  using namespace support_fwk;
  static constexpr std::pair<std::uint32_t, const char*> kNames[] = {
      {PackageInfo, "info"},
      {PackageLogs, "logs"},
      {PackageMinidumps, "minidumps"},
      {PackageFullDumps, "fulldumps"},
      {PackageEmUpdateStats, "emupdates"},
      {PackageUiResources, "uiresources"},
      {kPackageAutoSend, "autosend"},
      {PackageSilent, "silentmode"},
  };
  std::string names;
  for (const auto& [bit, name] : kNames) {
    if ((flags & bit) == 0) continue;
    if (!names.empty()) names += ',';
    names += name;
  }
  return names.empty() ? "none" : names;
}

std::wstring InitialEmail(const std::wstring& commandLineEmail) {
  if (!commandLineEmail.empty()) return commandLineEmail;
  if (std::wstring stored = ReadText(L"Email"); !stored.empty()) return stored;
  return ProductAccountEmail().value_or(std::wstring());
}

void SaveEmail(const std::wstring& email) { WriteText(L"Email", email); }

std::wstring ReadLatestPackage() { return ReadText(L"LatestPackage"); }

void WriteLatestPackage(const std::wstring& path) { WriteText(L"LatestPackage", path); }

std::optional<LastPackage> FindLastPackage() {
  std::wstring path = ReadLatestPackage();
  if (path.empty()) return std::nullopt;
  struct stat st {};
  {
    // Named in another user's settings: looked at with that user's rights.
    const std::string native = files::native_path(path);
    const platform::environment_reach reach(
        platform::reached_as_environment_user(files::native_path(SettingsFile())));
    if (!reach.ok() || ::stat(native.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return std::nullopt;
  }
  LastPackage last;
  last.url = FileUrl(path);
  last.modified = st.st_mtim.tv_sec;
  last.path = std::move(path);
  return last;
}

std::wstring FileUrl(std::wstring_view absolutePath) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::wstring url = L"file://";
  for (const unsigned char c : files::native_path(absolutePath)) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      url += static_cast<wchar_t>(c);
    } else {
      url += L'%';
      url += static_cast<wchar_t>(kHex[c >> 4]);
      url += static_cast<wchar_t>(kHex[c & 0xF]);
    }
  }
  return url;
}

}  // namespace vrl
