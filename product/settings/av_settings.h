// The store behind the settings module: the product's settings ini
// ("vorel5.ini" in its data folder) or its registry key
// HKLM\<product key>\properties\settings (64-bit view), one value per
// section and key.
//
// Which store is decided once per construction (UseRegistry): an override in
// the process storage ("vrl::settings_av::UseRegistry"), else the DWORD
// "UseRegistry" of HKLM\<product key>\properties (default view), else the
// running product version: 20.7 and later, or 20.6 and older without the
// installer component "ais_gen_core", choose the registry and record that
// with "UseRegistry" = 1 (the registry is used only when that write
// succeeds). A version or component state that cannot be read chooses the
// ini store and writes nothing.
//
// 64-bit values are written to the registry as REG_QWORD and to the ini as
// decimal text; in both stores every reader (string, 32- and 64-bit number)
// reads back either form. The ini store refuses section and key names that
// its format cannot hold ("=", ";", "[", "]", line breaks, blanks at either
// end) with 87 before anything is written. Stored text that is not a
// decimal number throws exceptions::property_error (13, or 534 when out of
// range). The store has no lock: each read and write is one call to the
// profile or registry functions. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/win32.h"

namespace vrl::caddiwex_settings {

class Settings {
 public:
  virtual ~Settings() = default;
};

class AvSettings : public Settings {
 public:
  // Chooses the store. A framework error of the choice or of the folder and
  // key look-ups leads to the ini store (or to no file at all, where every
  // read gives its default and every write fails); other exceptions
  // propagate.
  AvSettings();
  // A store of the given ini file or registry key (the key wins when both
  // are given).
  AvSettings(std::wstring ini_path, std::wstring registry_key)
      : ini_path_(std::move(ini_path)), registry_key_(std::move(registry_key)) {}

  // The value, or `default_value` when it is missing or empty. A REG_DWORD
  // or REG_QWORD reads as its decimal text (the QWORD signed, as the ini
  // store writes it).
  std::wstring ReadString(std::wstring_view section, std::wstring_view key,
                          std::wstring_view default_value) const;
  // Registry: a REG_DWORD, or a REG_QWORD cut to 32 bits (as SetInt64
  // writes it); ini: the text as a decimal number cut to 32 bits. Missing,
  // or a registry value of another type: `default_value`.
  std::int32_t ReadInt(std::wstring_view section, std::wstring_view key,
                       std::int32_t default_value) const;
  // Registry: a REG_QWORD, REG_DWORD or string value; ini: the decimal text.
  std::int64_t ReadInt64(std::wstring_view section, std::wstring_view key,
                         std::int64_t default_value) const;
  // 0, or the Win32 code of the failure.
  win::DWORD WriteInt64(std::wstring_view section, std::wstring_view key, std::int64_t value) const;

  // The once-made choice described above; true: registry.
  static bool UseRegistry();

  bool registry_mode() const noexcept { return !registry_key_.empty(); }
  const std::wstring& ini_path() const noexcept { return ini_path_; }
  const std::wstring& registry_key() const noexcept { return registry_key_; }

 private:
  std::wstring section_key(std::wstring_view section) const;
  // A REG_DWORD (unsigned) or REG_QWORD value; none when missing or of
  // another type.
  std::optional<std::int64_t> registry_number(std::wstring_view section,
                                              std::wstring_view key) const;

  std::wstring ini_path_;      // empty in registry mode
  std::wstring registry_key_;  // empty in ini mode
};

// The product key + "\properties" (cached).
std::wstring get_properties_registry_key();
void reset_properties_registry_key_ForTesting();

}  // namespace vrl::caddiwex_settings
