#include "product/kindra/installer_state.h"

#include <mutex>
#include <optional>

#include "core/os_version.h"
#include "core/registry.h"
#include "core/text.h"
#include "platform/last_error.h"
#include "product/folder_values.h"
#include "product/product_files.h"
#include "product/product_info.h"
#include "product/product_keys.h"

namespace vrl::kindra {

namespace {

struct state_cache {
  std::mutex mutex;
  std::uint64_t last_write = 0;  // FILETIME ticks; guarded by mutex
  std::optional<State> state;    // guarded by mutex
};

state_cache& cache() {
  static state_cache instance;
  return instance;
}

struct candidate {
  std::wstring key;
  const wchar_t* program_value;
  const wchar_t* data_value;  // null: none
};

// A folder value of an open key that is a safe root.
bool read_root(const registry::key& key, std::wstring_view name, std::wstring& out) {
  std::wstring value = key.get_string(name);
  if (!product::is_safe_root_folder(value)) return false;
  out = std::move(value);
  return true;
}

// The bytes of "SetupIniBackup", when they make a usable setup.ini.
std::optional<std::vector<std::uint8_t>> usable_backup() {
  const registry::key key(win::HKEY_LOCAL_MACHINE, get_current_product_registry_key());
  std::vector<std::uint8_t> bytes;
  try {
    bytes = key.get_binary(L"SetupIniBackup");
  } catch (const exceptions::error&) {
    return std::nullopt;
  }
  ini::IniFile file;
  file.parse_bytes(bytes);
  SetupIni copy(SetupIni::without_identity);
  try {
    apply_setup_ini(copy, file);
  } catch (const exceptions::error&) {
    return std::nullopt;
  }
  map_build_numbers(copy);
  if (!is_usable(copy)) return std::nullopt;
  return bytes;
}

// Puts the registry copy in place of an unusable "setup.ini", keeping that
// file beside it. False when there is no usable copy or it cannot be
// written.
bool restore_from_backup(const std::wstring& path) {
  try {
    const std::optional<std::vector<std::uint8_t>> bytes = usable_backup();
    if (!bytes) return false;
    if (product_files::query_attributes(path)) product_files::move_aside(path, L"unusable");
    product_files::write_file(path, *bytes);
    return true;
  } catch (const exceptions::error&) {
    return false;
  }
}

}  // namespace

SetupIni::SetupIni() { read_install_guid(*this); }

bool is_usable(const SetupIni& ini) {
  if (ini.edition < 1 || ini.product_id.empty()) return false;
  const auto program = ini.parts.find(L"program");
  return program != ini.parts.end() && !program->second.groups.empty() &&
         !program->second.current.name.empty() && program->second.current.version != -1;
}

bool refresh_state(State& out) {
  state_cache& c = cache();
  const std::lock_guard lock(c.mutex);
  bool changed = true;
  if (c.state) {
    const std::wstring path = ini::append_path_component(c.state->setup_folder, L"setup.ini");
    if (const std::optional<product_files::file_attributes> attributes =
            product_files::query_attributes(path)) {
      changed = attributes->last_write > c.last_write;
      c.last_write = attributes->last_write;
    } else {
      // A file that is gone is no longer the cached one; any other failure
      // to look counts as unchanged.
      const win::DWORD error = win::get_last_error();
      changed = error == win::ERROR_FILE_NOT_FOUND || error == win::ERROR_PATH_NOT_FOUND;
    }
  }
  if (!changed) {
    out = *c.state;
    return true;
  }
  if (!discover_setup(out)) {
    c.last_write = 0;
    return false;
  }
  c.state = out;
  return true;
}

bool discover_setup(State& state) {
  if (!read_legacy_product_keys(state.program_folder, state.data_folder, state.setup_folder,
                                state.browser_program_folder))
    return false;
  state.installer_library = join_path(state.setup_folder, L"Kindra.dll");
  state.installer_executable = join_path(state.setup_folder, L"kindra.exe");

  state.setup_ini = SetupIni();
  state.setup_ini.set_folder(state.setup_folder);
  bool read = state.setup_ini.read();
  if (!read || !is_usable(state.setup_ini)) {
    if (!restore_from_backup(state.setup_ini.path)) return false;
    SetupIni restored;
    restored.set_folder(state.setup_folder);
    read = restored.read();
    state.setup_ini = std::move(restored);
  }
  if (read) {
    const SetupIni& s = state.setup_ini;
    state.new_installer_launcher =
        product::is_safe_relative_folder(s.new_installer_directory) &&
                product::is_safe_relative_folder(s.new_installer_launcher)
            ? join_path(join_path(state.setup_folder, s.new_installer_directory),
                        s.new_installer_launcher)
            : std::wstring();
  }
  return read;
}

bool read_legacy_product_keys(std::wstring& program_folder, std::wstring& data_folder,
                              std::wstring& setup_folder, std::wstring& browser_program_folder) {
  const product_info& info = get_product_info();
  std::vector<candidate> candidates;
  std::wstring current = get_current_product_registry_key();
  if (current.empty())
    current = get_product_registry_key(make_product_id(info.brand, ProductType::antivirus));
  if (!current.empty()) candidates.push_back({current, L"ProgramFolder", L"DataFolder"});
  if (info.brand == Brand::vorel) {
    candidates.push_back({L"Software\\Ostek Software\\Vorel", L"ProgramFolder", L"DataFolder"});
    candidates.push_back({L"Software\\Ostek Software\\Vorel\\5.0", L"ProgramFolder", L"DataFolder"});
    candidates.push_back({L"Software\\Ostek Software\\Vorel\\4.0", L"Vorel4ProgramFolder", nullptr});
  }

  for (const win::REGSAM view : {win::REGSAM{0}, win::KEY_WOW64_64KEY}) {
    for (const candidate& c : candidates) {
      std::wstring program;
      std::wstring data = data_folder;
      try {
        const registry::key key(registry::key_path(win::HKEY_LOCAL_MACHINE,
                                                   view | win::KEY_QUERY_VALUE, 0, c.key));
        if (!read_root(key, c.program_value, program)) continue;
        if (c.data_value != nullptr && !read_root(key, c.data_value, data)) continue;
        program_folder = program;
        data_folder = data;
        std::wstring setup;
        if (!registry::read_string_value(setup, key, L"SetupFolder") ||
            !product::is_safe_root_folder(setup))
          setup = join_path(program_folder, L"setup");
        setup_folder = setup;
        std::wstring browser;
        if (registry::read_string_value(browser, key, L"MWBProgramFolder") &&
            product::is_safe_root_folder(browser))
          browser_program_folder = browser;
        return true;
      } catch (const registry::exceptions::registry_error&) {
        continue;
      }
    }
  }
  return false;
}

void read_install_guid(SetupIni& ini) {
  try {
    const registry::key key(registry::key_path(win::HKEY_CLASSES_ROOT, win::KEY_QUERY_VALUE, 0,
                                               get_persistent_storage_key_name()));
    std::wstring guid;
    if (registry::read_string_value(guid, key, L"GUID") && !guid.empty()) {
      ini.install_guid = guid;
      ini.install_guid_created = 0;
      std::wstring created;
      if (registry::read_string_value(created, key, L"GuidCreated")) {
        std::int64_t value = 0;
        for (const wchar_t c : created) {
          if (c < L'0' || c > L'9') break;
          if (value > (INT64_MAX - (c - L'0')) / 10) break;
          value = value * 10 + (c - L'0');
        }
        ini.install_guid_created = value;
      }
    }
    // Without a GUID the identity stays empty: a made-up GUID would name a
    // new installation on every run.
    const registry::key_handle handle = key.open(win::KEY_QUERY_VALUE);
    const auto [data, type] =
        registry::query_value_data<std::vector<std::uint8_t>>(handle.get(), L"AvUninstallTimestamp");
    if (type == win::REG_QWORD && data.size() == 8) {
      std::uint64_t value = 0;
      for (int i = 7; i >= 0; --i) value = value << 8 | data[static_cast<std::size_t>(i)];
      ini.uninstall_timestamp = static_cast<std::int64_t>(value);
    }
  } catch (const registry::exceptions::registry_error&) {
  }
}

bool is_windows10_or_greater() { return environment::os_version::major() >= 10; }

void reset_state_cache_ForTesting() {
  state_cache& c = cache();
  const std::lock_guard lock(c.mutex);
  c.last_write = 0;
  c.state.reset();
}

}  // namespace vrl::kindra
