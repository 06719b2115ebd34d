/*
 * Expands the placeholders in a plan's paths. Each expansion runs in a fixed order: the machine's
 * environment, the Windows-style aliases, the company name, the custom variables that the plan's
 * definitions added, folders resolved once per process, and the product's folders. Any placeholder
 * left over makes it throw. The custom variables sit behind a shared_mutex and the once-resolved
 * folders behind their own mutex, and the test hooks reset both. The file also maps OS versions to
 * ids and parses semicolon-separated OS lists whose entries can be ranges.
 */
#include "collection/engine/plan_variables.h"

#include <cstdlib>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "collection/engine/log_source.h"
#include "collection/engine/registry_info.h"
#include "collection/engine/support_engine.h"
#include "core/exceptions.h"
#include "core/files/file_handle.h"
#include "core/files/known_folders.h"
#include "core/process/os_version.h"
#include "core/process/simple_singleton.h"
#include "core/text/text.h"
#include "platform/environment_strings.h"
#include "platform/program_variables.h"
#include "platform/win32.h"
#include "product/product_info.h"
#include "product/product_keys.h"
#include "product/setup_info.h"

namespace vrl::support_fwk {
namespace {

// The code that every rejected variable definition is logged with; `where` names the place in the
// log.
constexpr int kPlanError = 120;

void logPlanError(const char* where) {
  log::log_exception(engine_log_source, exceptions::error(kPlanError, where));
}

// Every occurrence of `name` (case-insensitive) replaced by `value`.
void replaceNoCase(std::wstring& text, std::wstring_view name, std::wstring_view value) {
  // Searching resumes after the inserted value, so a value that contains the name is not expanded
  // again. For example, "%tmp%/a" with "%TMP%" → "/tmp" gives "/tmp/a", and the search goes on
  // from 4.
  std::size_t from = 0;
  for (;;) {
    const std::ptrdiff_t at = nocase::find(std::wstring_view(text).substr(from), name);
    if (at < 0) return;
    const std::size_t pos = from + static_cast<std::size_t>(at);
    text.replace(pos, name.size(), value);
    from = pos + value.size();
  }
}

// A folder that cannot be resolved becomes empty, so its name expands to nothing instead of
// failing the expansion.
std::wstring specialFolderOrEmpty(int csidl) {
  try {
    return files::get_special_folder(csidl);
  } catch (const exceptions::error&) {
    return {};
  }
}

// Unset and empty count alike: with TMPDIR unset or "", the answer is "/tmp".
std::wstring environmentOr(const char* name, const wchar_t* fallback) {
  const char* value = platform::program_variable(name);
  if (value != nullptr && value[0] != '\0') return files::wide_path(value);
  return fallback;
}

// Resolved on the first expansion and kept for the process (tests forget
// them with the variables, so that each test sees its own machine).
struct OnceValues {
  std::wstring commonAppData, localAppData, programFiles, programFilesCommon;
  // None when the installation record could not be read; it may be empty.
  std::optional<std::wstring> persistentDataPath;
};

// Set in `persistentForTesting` means the override is active; an inner none there acts as an
// unreadable installation record.
struct OnceStore {
  std::mutex mutex;
  std::optional<OnceValues> values;
  std::optional<std::optional<std::wstring>> persistentForTesting;
};

OnceStore& onceStore() {
  // The store is allocated and never deleted, so it outlives static destruction.
  static OnceStore* const store = new OnceStore;
  return *store;
}

// Resolved under the lock at the first call and then returned as a copy; the values stay the same
// until a test hook resets them.
OnceValues onceValues() {
  OnceStore& store = onceStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  if (!store.values) {
    OnceValues v;
    v.commonAppData = specialFolderOrEmpty(win::CSIDL_COMMON_APPDATA);
    v.localAppData = specialFolderOrEmpty(win::CSIDL_LOCAL_APPDATA);
    v.programFiles = specialFolderOrEmpty(win::CSIDL_PROGRAM_FILES);
    v.programFilesCommon = specialFolderOrEmpty(win::CSIDL_PROGRAM_FILES_COMMON);
    if (store.persistentForTesting) {
      v.persistentDataPath = *store.persistentForTesting;
    } else {
      try {
        // On failure `persistentDataPath` stays none, so %VrlPersistentDataPath% survives and
        // expandPath throws.
        v.persistentDataPath = SetupInfo::Instance()->info.persistent_data_folder;
      } catch (const exceptions::error&) {
        // Left in the text: the expansion then fails and says so.
      }
    }
    store.values = std::move(v);
  }
  return *store.values;
}

// Replaces the name with what `value` answers; an engine error leaves the
// name in place for the next source or the final check.
void replaceProtected(std::wstring& text, std::wstring_view name,
                      const std::function<std::wstring()>& value) {
  // The case-sensitive check means a source is consulted only when its name is present; an error
  // from it is swallowed.
  if (text.find(name) == std::wstring::npos) return;
  try {
    replace_all_w(text, name, value());
  } catch (const exceptions::error&) {
  }
}

std::string lowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::optional<int> osIdOfName(std::wstring_view name) {
  // The name is lowered first, so its ASCII case does not matter in the lookup.
  const auto id = OsStringId().value(lowerAscii(to_utf8(name)));
  if (!id) return std::nullopt;
  return static_cast<int>(*id);
}

// There is always at least one part: "a;;b" gives "a", "", "b", and "" gives one empty part.
std::vector<std::wstring_view> split(std::wstring_view text, wchar_t separator) {
  std::vector<std::wstring_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::wstring_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The attribute's value; empty when it is missing or has none.
std::wstring attribute(const XmlNode& element, std::wstring_view name) {
  const std::wstring* value = element.getAttribute(name);
  return value != nullptr ? *value : std::wstring();
}

}  // namespace

std::shared_ptr<Environment> Environment::instance() {
  return lifetime::simple_singleton<Environment>::instance();
}

void EnvironmentExitHook() { lifetime::simple_singleton<Environment>::exit_hook(); }

void Environment::addCustomVariable(const std::wstring& name, const std::wstring& value) {
  log::write_formatted(log::level::info, engine_log_source,
                       std::wstring_view(L"added custom variable '{}': '{}'"), name, value);
  // Exclusive lock against expandPath's readers; a name defined again replaces the earlier value.
  std::unique_lock<std::shared_mutex> lock(mutex_);
  custom_[name] = value;
}

// Both stores are emptied, so the next expansion resolves every folder again.
void Environment::clearForTesting() {
  {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    custom_.clear();
  }
  OnceStore& store = onceStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  store.values.reset();
  store.persistentForTesting.reset();
}

void Environment::setPersistentDataPathForTesting(std::optional<std::wstring> path) {
  OnceStore& store = onceStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  // The resolved values are dropped so that the next expansion picks up the override.
  store.values.reset();
  store.persistentForTesting = std::move(path);
}

void ExpandWindowsAliases(std::wstring& text) {
  // Text without a '%' has no alias to replace, so the folder lookups are skipped.
  if (text.find(L'%') == std::wstring::npos) return;
  const std::wstring windows = specialFolderOrEmpty(win::CSIDL_WINDOWS);
  const std::wstring common = specialFolderOrEmpty(win::CSIDL_COMMON_APPDATA);
  const std::wstring home = environmentOr("HOME", L"");
  const std::wstring temp = environmentOr("TMPDIR", L"/tmp");
  const std::pair<std::wstring_view, const std::wstring*> aliases[] = {
      {L"%SystemRoot%", &windows}, {L"%windir%", &windows},
      {L"%ProgramData%", &common}, {L"%ALLUSERSPROFILE%", &common},
      {L"%USERPROFILE%", &home},   {L"%TMP%", &temp},
      {L"%TEMP%", &temp},
  };
  // Aliases match without regard to case, one after another in the table's order.
  for (const auto& [name, value] : aliases) replaceNoCase(text, name, *value);
}

std::wstring Environment::expandPath(const wchar_t* text) const {
  if (text == nullptr) return {};
  // The environment first: its names were set by the machine, so they win
  // over the aliases, which stand in only for what it leaves.
  std::wstring result = win::expand_environment_strings(text);
  ExpandWindowsAliases(result);

  replaceProtected(result, L"%vrlCompanyName%", [] { return get_product_info().company_name; });
  {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    // Each name is replaced literally and case-sensitively; the double quotes of the value are
    // dropped, so "C:\x" inserts C:\x.
    for (const auto& [name, value] : custom_) {
      std::wstring unquoted = value;
      std::erase(unquoted, L'"');
      replace_all_w(result, name, unquoted);
    }
  }
  // A copy, so that the store's lock is not held while replacing.
  const OnceValues once = onceValues();
  replace_all_w(result, L"%CSIDL_COMMON_APPDATA%", once.commonAppData);
  replace_all_w(result, L"%CSIDL_LOCAL_APPDATA%", once.localAppData);
  replace_all_w(result, L"%CSIDL_PROGRAM_FILES%", once.programFiles);
  replace_all_w(result, L"%CSIDL_PROGRAM_FILES_COMMON%", once.programFilesCommon);
  replaceProtected(result, L"%VrlCompanyDataDirectory%", &get_company_data_root);
  replaceProtected(result, L"%VrlCompanyRegistrySubkey%", &get_company_registry_key);
  replaceProtected(result, L"%VrlDataDirectory%", &get_current_product_data_folder);
  replaceProtected(result, L"%VrlPersistentRegistrySubkey%", &get_persistent_storage_key_name);
  replaceProtected(result, L"%VrlProgramDirectoryRoot%", &get_current_product_program_folder);
  replaceProtected(result, L"%VrlProgramDirectoryNative%", &get_current_product_program_folder_x86);
  // An empty folder is a value too: without an installed product there is
  // none, and the name expands to nothing.
  if (once.persistentDataPath)
    replace_all_w(result, L"%VrlPersistentDataPath%", *once.persistentDataPath);

  // Only the first remaining '%' decides: "%4" there passes, so "a\%4" is kept, while "%Foo%"
  // throws.
  const std::size_t percent = result.find(L'%');
  if (percent != std::wstring::npos && result.compare(percent, 2, L"%4") != 0)
    throw exceptions::error(vrl::format("unable to expand {}", to_utf8(result)).c_str());
  log::write_formatted(log::level::info, engine_log_source,
                       std::wstring_view(L"path '{}' expanded to '{}'"), std::wstring_view(text),
                       result);
  return result;
}

// A variable is either a constant taken from its attributes or a REG_SZ string read from the
// registry. Any other source or type is logged and ignored.
void DefineVariable(const XmlNode& element) {
  const std::wstring source = attribute(element, L"source");
  if (source == L"constant") {
    Environment::instance()->addCustomVariable(attribute(element, L"name"),
                                               attribute(element, L"value"));
    return;
  }
  if (source != L"registry") {
    logPlanError("XmlProcessor::processVariable");
    return;
  }
  // REG_SZ is the one type a plan variable may have.
  if (attribute(element, L"type") != L"REG_SZ") {
    logPlanError("XmlProcessor::processVariable");
    return;
  }
  const std::wstring name = attribute(element, L"name");
  std::wstring path = attribute(element, L"path");
  const std::wstring valueName = attribute(element, L"value");
  const std::wstring fallback = attribute(element, L"default");
  win::HKEY hive;
  try {
    // Takes the hive off the front of `path`, which keeps the rest; an unknown hive is logged and
    // no variable is defined.
    hive = RegistryInfo::separateKey(path);
  } catch (const exceptions::error& e) {
    log::log_exception(engine_log_source, e);
    return;
  }
  // An empty read falls back to `default`. If both are empty, nothing is defined and the name
  // stays for the final check.
  const std::wstring value = RegistryInfo::readValue(RegistryInfo(hive, path, valueName));
  if (!value.empty())
    Environment::instance()->addCustomVariable(name, value);
  else if (!fallback.empty())
    Environment::instance()->addCustomVariable(name, fallback);
}

OperatingSystem::Id OsIdOfVersion(std::uint32_t major, std::uint32_t minor) noexcept {
  // Both 5.1 and 5.2 map to XP; 6.1 maps to Win7, 10.0 to Win10, and any pair not listed to Other.
  if (major == 5 && (minor == 1 || minor == 2)) return OperatingSystem::XP;
  if (major == 6 && minor == 0) return OperatingSystem::Vista;
  if (major == 6 && minor == 1) return OperatingSystem::Win7;
  if (major == 6 && minor == 2) return OperatingSystem::Win8;
  if (major == 6 && minor == 3) return OperatingSystem::Win81;
  if (major == 10 && minor == 0) return OperatingSystem::Win10;
  return OperatingSystem::Other;
}

OperatingSystem::Id RunningOsId() {
  // Read once per process at the first call.
  static const OperatingSystem::Id id =
      OsIdOfVersion(environment::os_version::major(), environment::os_version::minor());
  return id;
}

std::optional<std::set<int>> ParseOsList(std::wstring_view list) {
  std::set<int> ids;
  // Empty entries are skipped, so ";;" gives an empty set. Any unknown name rejects the whole list
  // with none.
  for (const std::wstring_view part : split(list, L';')) {
    if (part.empty()) continue;
    const std::vector<std::wstring_view> names = split(part, L'-');
    // A plain name adds its id. With more than one '-', for "a-b-c", only "a" counts.
    if (names.size() != 2) {  // one name, or more than one "-": the first alone
      const auto id = osIdOfName(names[0]);
      if (!id) return std::nullopt;
      ids.insert(*id);
      continue;
    }
    // An empty side opens the range, so "-X" runs from XP and "X-" up to Win10. The ids in between
    // are added inclusively, and a range whose first id is past its last adds none.
    const auto first =
        names[0].empty() ? std::optional<int>(OperatingSystem::XP) : osIdOfName(names[0]);
    const auto last =
        names[1].empty() ? std::optional<int>(OperatingSystem::Win10) : osIdOfName(names[1]);
    if (!first || !last) return std::nullopt;
    for (int id = *first; id <= *last; ++id) ids.insert(id);
  }
  return ids;
}

}  // namespace vrl::support_fwk
