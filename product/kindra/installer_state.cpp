#include "product/kindra/installer_state.h"

#include <mutex>
#include <optional>

#include "core/registry/registry.h"
#include "core/text/text.h"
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

// What a discovery found.
enum class discovery {
  found,      // "setup.ini" read (perhaps restored)
  not_found,  // no product key, or an unusable file without a usable copy
  busy,       // the file exists but cannot be read now; nothing was touched
};

struct candidate {
  std::wstring key;
  const wchar_t* program_value;
  const wchar_t* data_value;  // null: none
};

// A folder value of an open key that is a safe root, as it was checked.
// Throws the registry's exceptions.
bool read_root(const registry::key& key, std::wstring_view name, std::wstring& out) {
  std::optional<std::wstring> value = product::safe_root_folder(key.get_string(name));
  if (!value) return false;
  out = std::move(*value);
  return true;
}

// The same for an optional value: false when it cannot be read.
bool read_optional_root(const registry::key& key, std::wstring_view name, std::wstring& out) {
  std::wstring value;
  if (!registry::read_string_value(value, key, name)) return false;
  std::optional<std::wstring> root = product::safe_root_folder(value);
  if (!root) return false;
  out = std::move(*root);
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

// A load failure that says nothing about the file's contents: it is there
// but locked, shared or otherwise unreadable for now. Only a file that is
// missing, or was read and found unusable, may be replaced.
bool is_passing_load_error(win::DWORD error) {
  return error != win::ERROR_FILE_NOT_FOUND && error != win::ERROR_PATH_NOT_FOUND;
}

discovery discover(State& state) {
  if (!read_legacy_product_keys(state.program_folder, state.data_folder, state.setup_folder,
                                state.browser_program_folder))
    return discovery::not_found;
  state.installer_library = join_path(state.setup_folder, L"Kindra.dll");
  state.installer_executable = join_path(state.setup_folder, L"kindra.exe");

  state.setup_ini = SetupIni();
  state.setup_ini.set_folder(state.setup_folder);
  bool read = state.setup_ini.read();
  if (!read && is_passing_load_error(win::get_last_error())) return discovery::busy;
  if (!read || !is_usable(state.setup_ini)) {
    if (!restore_from_backup(state.setup_ini.path)) return discovery::not_found;
    SetupIni restored;
    restored.set_folder(state.setup_folder);
    read = restored.read();
    state.setup_ini = std::move(restored);
  }
  if (!read) return discovery::not_found;
  const SetupIni& s = state.setup_ini;
  const std::optional<std::wstring> directory =
      product::safe_relative_folder(s.new_installer_directory);
  const std::optional<std::wstring> launcher =
      product::safe_relative_folder(s.new_installer_launcher);
  state.new_installer_launcher =
      directory && launcher ? join_path(join_path(state.setup_folder, *directory), *launcher)
                            : std::wstring();
  return discovery::found;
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
  // The time of the file being read; stored only once a read succeeded, so
  // that a read that fails or throws is tried again at the next refresh.
  std::optional<std::uint64_t> seen;
  if (c.state) {
    const std::wstring path = ini::append_path_component(c.state->setup_folder, L"setup.ini");
    if (const std::optional<product_files::file_attributes> attributes =
            product_files::query_attributes(path)) {
      if (attributes->last_write <= c.last_write) {
        // Not newer (an older copy put back counts as unchanged, but a
        // later write to it is seen).
        c.last_write = attributes->last_write;
        out = *c.state;
        return true;
      }
      seen = attributes->last_write;
    } else {
      // A file that is gone is no longer the cached one; any other failure
      // to look counts as unchanged.
      const win::DWORD error = win::get_last_error();
      if (error != win::ERROR_FILE_NOT_FOUND && error != win::ERROR_PATH_NOT_FOUND) {
        out = *c.state;
        return true;
      }
    }
  }
  switch (discover(out)) {
    case discovery::found:
      c.state = out;
      if (seen) c.last_write = *seen;
      return true;
    case discovery::busy:
      // Cannot read now: the last state known stands until it can.
      if (!c.state) return false;
      out = *c.state;
      return true;
    case discovery::not_found:
      break;
  }
  c.last_write = 0;
  return false;
}

bool discover_setup(State& state) { return discover(state) == discovery::found; }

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
    candidates.push_back(
        {L"Software\\Ostek Software\\Vorel\\5.0", L"ProgramFolder", L"DataFolder"});
    candidates.push_back(
        {L"Software\\Ostek Software\\Vorel\\4.0", L"Vorel4ProgramFolder", nullptr});
  }

  for (const win::REGSAM view : {win::REGSAM{0}, win::KEY_WOW64_64KEY}) {
    for (const candidate& c : candidates) {
      std::wstring program;
      std::wstring data = data_folder;
      try {
        const registry::key key(
            registry::key_path(win::HKEY_LOCAL_MACHINE, view | win::KEY_QUERY_VALUE, 0, c.key));
        if (!read_root(key, c.program_value, program)) continue;
        if (c.data_value != nullptr && !read_root(key, c.data_value, data)) continue;
        program_folder = program;
        data_folder = data;
        std::wstring setup;
        if (!read_optional_root(key, L"SetupFolder", setup))
          setup = join_path(program_folder, L"setup");
        setup_folder = setup;
        read_optional_root(key, L"MWBProgramFolder", browser_program_folder);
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
    const auto [data, type] = registry::query_value_data<std::vector<std::uint8_t>>(
        handle.get(), L"AvUninstallTimestamp");
    if (type == win::REG_QWORD && data.size() == 8) {
      std::uint64_t value = 0;
      for (int i = 7; i >= 0; --i) value = value << 8 | data[static_cast<std::size_t>(i)];
      ini.uninstall_timestamp = static_cast<std::int64_t>(value);
    }
  } catch (const registry::exceptions::registry_error&) {
  }
}

void reset_state_cache_ForTesting() {
  state_cache& c = cache();
  const std::lock_guard lock(c.mutex);
  c.last_write = 0;
  c.state.reset();
}

}  // namespace vrl::kindra
