/*
 * Implements the settings module by forwarding every typed read and the 64-bit write to the
 * AvSettings member store_, addressed by the section and key of a PropertyPath. Each text overload
 * first turns a wide string into a PropertyPath through parse and then calls the path overload, so
 * both forms share one code path. The Query forms hand their in/out value to the matching Get as
 * the default and always return 0. The wrapper and interface at the end give out one process-wide
 * instance, acquired on first use.
 */
#include "product/settings/settings_module.h"

namespace vrl::caddiwex_settings::detail {

using settings::PropertyPath;

namespace {

// A null pointer becomes an empty view, because a std::wstring_view must not be constructed from a
// null pointer.
PropertyPath parse(const wchar_t* text) {
  return PropertyPath(text != nullptr ? std::wstring_view(text) : std::wstring_view());
}

}  // namespace

int SettingsModule::QueryInt64(const PropertyPath& path, std::int64_t& value) {
  // The caller's current value goes in as the default and is then overwritten with the store's
  // result.
  value = GetInt64(path, value);
  return 0;
}

int SettingsModule::QueryInt(const PropertyPath& path, std::int32_t& value) {
  value = GetInt(path, value);
  return 0;
}

int SettingsModule::QueryBool(const PropertyPath& path, bool& value) {
  value = GetBool(path, value);
  return 0;
}

int SettingsModule::QueryInt64ByText(const wchar_t* path, std::int64_t& value) {
  return QueryInt64(parse(path), value);
}

int SettingsModule::QueryIntByText(const wchar_t* path, std::int32_t& value) {
  return QueryInt(parse(path), value);
}

int SettingsModule::QueryBoolByText(const wchar_t* path, bool& value) {
  return QueryBool(parse(path), value);
}

std::wstring SettingsModule::GetString(const PropertyPath& path,
                                       const std::wstring& default_value) {
  return store_.ReadString(path.section(), path.key(), default_value);
}

std::int64_t SettingsModule::GetInt64(const PropertyPath& path, std::int64_t default_value) {
  return store_.ReadInt64(path.section(), path.key(), default_value);
}

std::int32_t SettingsModule::GetInt(const PropertyPath& path, std::int32_t default_value) {
  return store_.ReadInt(path.section(), path.key(), default_value);
}

bool SettingsModule::GetBool(const PropertyPath& path, bool default_value) {
  // Bools are stored as integers. The default goes in as 1 or 0, and any nonzero result reads as
  // true, so a stored 2 gives true.
  return GetInt(path, default_value ? 1 : 0) != 0;
}

std::wstring SettingsModule::GetStringByText(const wchar_t* path,
                                             const std::wstring& default_value) {
  return GetString(parse(path), default_value);
}

std::int64_t SettingsModule::GetInt64ByText(const wchar_t* path, std::int64_t default_value) {
  return GetInt64(parse(path), default_value);
}

std::int32_t SettingsModule::GetIntByText(const wchar_t* path, std::int32_t default_value) {
  return GetInt(parse(path), default_value);
}

int SettingsModule::SetInt64(const PropertyPath& path, std::int64_t value) {
  return static_cast<int>(store_.WriteInt64(path.section(), path.key(), value));
}

int SettingsModule::SetInt64ByText(const wchar_t* path, std::int64_t value) {
  return SetInt64(parse(path), value);
}

using SettingsModuleWrapper =
    mi::ModuleWrapper<SettingsModule, settings::ISettingsModule, settings_module_longevity>;

}  // namespace vrl::caddiwex_settings::detail

namespace vrl::settings {

namespace detail {

std::shared_ptr<ISettingsModule> AcquireSettingsModule() {
  return caddiwex_settings::detail::SettingsModuleWrapper::acquire();
}

}  // namespace detail

namespace {
using SettingsModuleInterface =
    mi::ModuleInterface<ISettingsModule, &detail::AcquireSettingsModule>;
}  // namespace

std::shared_ptr<ISettingsModule> GetSettingsModule() {
  // lock() gives the shared pointer, or null once the module no longer exists.
  return SettingsModuleInterface::get_module().lock();
}

}  // namespace vrl::settings
