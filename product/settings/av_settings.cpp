/*
 * Chooses and implements the settings store of AvSettings: either the product's ini file or a
 * registry key under HKLM\<product key>\properties\settings. UseRegistry decides in order from a
 * process-storage override, a recorded "UseRegistry" DWORD, and the running product version
 * combined with an installer component check. It records the registry choice when it first makes
 * it. The constructor turns that choice into at most one non-empty member, registry_key_ or
 * ini_path_, and every reader and writer branches on registry_mode(). Registry numbers are handled
 * as raw little-endian REG_DWORD or REG_QWORD bytes, and ini numbers as decimal text.
 */
#include "product/settings/av_settings.h"

#include <optional>
#include <vector>

#include "core/exceptions.h"
#include "core/process/process_storage.h"
#include "core/registry/registry.h"
#include "core/registry/registry_hklm.h"
#include "core/text/text.h"
#include "platform/last_error.h"
#include "platform/private_profile.h"
#include "product/internal/once_value.h"
#include "product/kindra/ini_caches.h"
#include "product/kindra/installer_state.h"
#include "product/product_info.h"
#include "product/product_keys.h"
#include "product/product_versions.h"
#include "product/settings/stored_number.h"

namespace vrl::caddiwex_settings {

namespace {

// Computed on first use and reused by every later call in the process until the testing reset.
internal::once_value<std::wstring> g_properties_key;

constexpr const char* kUseRegistryEntry = "vrl::settings_av::UseRegistry";

// Whether the installer component is installed; none when that cannot be
// known (the installer state of a product without the platform unreadable).
std::optional<bool> component_installed(std::wstring_view name) {
  // Platform products ask the component query directly; other products look for a group of that
  // name in the installer's setup ini.
  if (get_product_info().platform_enabled) return kindra::is_component_installed(name);
  kindra::State state;
  if (!kindra::refresh_state(state)) return std::nullopt;
  return state.setup_ini.has_group(name);
}

// The choice from the running version; none when the version or the
// component state is unknown.
std::optional<bool> registry_by_version() {
  std::uint32_t running = 0;
  if (!get_product_running_version(nullptr, &running)) return std::nullopt;
  // A 0 (such as from a missing product-info file) and unknown_version both count as an unknown
  // version, which decides nothing.
  if (running == 0 || running == unknown_version) return std::nullopt;
  const std::uint32_t major = running >> 24;
  const std::uint32_t minor = (running >> 16) & 0xFF;
  // Unpacks pack_version's layout. A running version of 0x14070000 gives major 20 and minor 7, so
  // the registry is chosen; 20.6 falls through to the component check.
  if (major > 20 || (major == 20 && minor >= 7)) return true;
  const std::optional<bool> installed = component_installed(L"ais_gen_core");
  if (!installed) return std::nullopt;
  // An older version without the "ais_gen_core" component also chooses the registry.
  return !*installed;
}

}  // namespace

std::wstring get_properties_registry_key() {
  // Cached, so a change of the current product key after the first call goes unseen until
  // reset_properties_registry_key_ForTesting.
  return g_properties_key.get([] { return get_current_product_registry_key() + L"\\properties"; });
}

void reset_properties_registry_key_ForTesting() { g_properties_key.reset_ForTesting(); }

bool AvSettings::UseRegistry() {
  // The process-storage entry wins over everything and is not written back to the registry.
  if (const std::optional<bool> stored = storage::read_entry<bool>(kUseRegistryEntry))
    return *stored;
  const std::wstring properties = get_properties_registry_key();
  std::uint32_t value = 0;
  // A recorded value decides in either direction; only a nonzero value means the registry.
  if (registry::read_dword_hklm(properties.c_str(), L"UseRegistry", value)) return value != 0;
  // Both false and unknown pick the ini store without recording anything, so a later construction
  // decides again.
  if (registry_by_version() != true) return false;
  const std::uint32_t one = 1;
  // The choice is recorded as 1, and the registry is used only if that write succeeds. A refused
  // write means the ini store, with nothing recorded.
  return registry::write_value_hklm(properties.c_str(), L"UseRegistry", &one, sizeof(one),
                                    win::REG_DWORD);
}

AvSettings::AvSettings() {
  // Only exceptions::error is caught; any other exception leaves the constructor.
  try {
    if (UseRegistry()) {
      // Returning here keeps ini_path_ empty, so registry_mode() alone identifies the store.
      registry_key_ = get_properties_registry_key() + L"\\settings";
      return;
    }
  } catch (const exceptions::error&) {
  }
  try {
    // A failure here leaves both members empty: reads return their defaults and WriteInt64 reports
    // ERROR_PATH_NOT_FOUND.
    ini_path_ = join_path(get_current_product_data_folder(), L"vorel5.ini");
  } catch (const exceptions::error&) {
  }
}

std::wstring AvSettings::section_key(std::wstring_view section) const {
  return registry_key_ + L"\\" + std::wstring(section);
}

std::optional<std::int64_t> AvSettings::registry_number(std::wstring_view section,
                                                        std::wstring_view key) const {
  std::vector<std::uint8_t> data;
  std::uint32_t type = 0;
  // Values are read with KEY_WOW64_64KEY, unlike the "UseRegistry" lookup, which passes no view
  // flag.
  if (!registry::read_value_hklm(section_key(section).c_str(), std::wstring(key).c_str(), data,
                                 &type, win::KEY_WOW64_64KEY))
    return std::nullopt;
  // Only a 4-byte DWORD or an 8-byte QWORD counts; any other type or size, such as a string, gives
  // none.
  const bool dword = type == win::REG_DWORD && data.size() == 4;
  if (!dword && !(type == win::REG_QWORD && data.size() == 8)) return std::nullopt;
  std::uint64_t bits = 0;
  // Builds the number from the last byte down, reading the data as little-endian: bytes 05 00 00
  // 00 01 00 00 00 give 0x100000005. A DWORD is zero-extended, so 0xFFFFFFFE stays 4294967294.
  for (std::size_t i = data.size(); i-- > 0;) bits = bits << 8 | data[i];
  return static_cast<std::int64_t>(bits);
}

std::wstring AvSettings::ReadString(std::wstring_view section, std::wstring_view key,
                                    std::wstring_view default_value) const {
  if (registry_mode()) {
    std::wstring text;
    if (registry::read_string_hklm(section_key(section).c_str(), std::wstring(key).c_str(), text,
                                   win::KEY_WOW64_64KEY))
      return text;
    // A number reads as the text the ini store would hold for it.
    if (const std::optional<std::int64_t> number = registry_number(section, key))
      return std::to_wstring(*number);
    return std::wstring(default_value);
  }
  if (ini_path_.empty()) return std::wstring(default_value);
  std::optional<std::wstring> value = platform::read_profile_value(section, key, ini_path_);
  // An empty ini value counts as missing and gives the default.
  return value && !value->empty() ? std::move(*value) : std::wstring(default_value);
}

std::int32_t AvSettings::ReadInt(std::wstring_view section, std::wstring_view key,
                                 std::int32_t default_value) const {
  if (registry_mode()) {
    const std::optional<std::int64_t> number = registry_number(section, key);
    // The cut keeps the low 32 bits, so 0x100000005 reads as 5 and a DWORD 0xFFFFFFFE reads as -2.
    // A string value in the registry gives the default here.
    return number ? static_cast<std::int32_t>(*number) : default_value;
  }
  const std::wstring text = ReadString(section, key, L"");
  if (text.empty()) return default_value;
  // Non-numeric text throws through ParseStoredInt64, and the 64-bit result is cut to 32 bits, as
  // on the registry path.
  return static_cast<std::int32_t>(settings::ParseStoredInt64(text));
}

std::int64_t AvSettings::ReadInt64(std::wstring_view section, std::wstring_view key,
                                   std::int64_t default_value) const {
  if (registry_mode()) {
    // When no number is stored, this falls through to ReadString, which in registry mode returns a
    // string value, so a REG_SZ "-42" still reads as -42.
    if (const std::optional<std::int64_t> number = registry_number(section, key)) return *number;
  }
  const std::wstring text = ReadString(section, key, L"");
  if (text.empty()) return default_value;
  return settings::ParseStoredInt64(text);
}

win::DWORD AvSettings::WriteInt64(std::wstring_view section, std::wstring_view key,
                                  std::int64_t value) const {
  if (registry_mode()) {
    const std::uint64_t bits = static_cast<std::uint64_t>(value);
    std::uint8_t data[8];
    // Writes the least significant byte first, matching the REG_QWORD layout that registry_number
    // decodes.
    for (int i = 0; i < 8; ++i) data[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    if (registry::write_value_hklm(section_key(section).c_str(), std::wstring(key).c_str(), data,
                                   sizeof(data), win::REG_QWORD, win::KEY_WOW64_64KEY))
      return 0;
    const win::DWORD error = win::get_last_error();
    // A zero last-error still reports a failure, so a return of 0 only ever means success.
    return error != 0 ? error : win::ERROR_GEN_FAILURE;
  }
  // With no ini path nothing is written.
  if (ini_path_.empty()) return win::ERROR_PATH_NOT_FOUND;
  const std::wstring text = std::to_wstring(value);
  if (win::write_private_profile_string(std::wstring(section).c_str(), std::wstring(key).c_str(),
                                        text.c_str(), ini_path_))
    return 0;
  const win::DWORD error = win::get_last_error();
  return error != 0 ? error : win::ERROR_GEN_FAILURE;
}

}  // namespace vrl::caddiwex_settings
