// The settings module: typed reads and a 64-bit write of product settings,
// each addressed by a property path ("avcfg://settings/Support/
// BetaSupportLastUpload") or its text, over the store of av_settings.h.
// Only the section and key of a path are used; scheme and store are not
// looked at and the path is not validated (an unknown scheme only leaves
// its warning in the log).
//
//   if (auto module = vrl::settings::GetSettingsModule())
//     module->SetInt64(path, filetime);
//
// The module is created on the first GetSettingsModule and destroyed at
// exit (longevity 201014); its store is chosen once, at creation. Hold the
// pointer only for the duration of a call. Any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/process/module_interface.h"
#include "platform/win32.h"
#include "product/settings/av_settings.h"
#include "product/settings/property_path.h"

namespace vrl::settings {

class ISettingsModule : public ModuleInterfaceBase {
 public:
  // The value on input is the default, on output the result. Return 0.
  virtual int QueryInt64(const PropertyPath& path, std::int64_t& value) = 0;
  virtual int QueryInt(const PropertyPath& path, std::int32_t& value) = 0;
  virtual int QueryBool(const PropertyPath& path, bool& value) = 0;
  virtual int QueryInt64ByText(const wchar_t* path, std::int64_t& value) = 0;
  virtual int QueryIntByText(const wchar_t* path, std::int32_t& value) = 0;
  virtual int QueryBoolByText(const wchar_t* path, bool& value) = 0;

  virtual std::wstring GetString(const PropertyPath& path, const std::wstring& default_value) = 0;
  virtual std::int64_t GetInt64(const PropertyPath& path, std::int64_t default_value) = 0;
  virtual std::int32_t GetInt(const PropertyPath& path, std::int32_t default_value) = 0;
  virtual bool GetBool(const PropertyPath& path, bool default_value) = 0;
  virtual std::wstring GetStringByText(const wchar_t* path, const std::wstring& default_value) = 0;
  virtual std::int64_t GetInt64ByText(const wchar_t* path, std::int64_t default_value) = 0;
  virtual std::int32_t GetIntByText(const wchar_t* path, std::int32_t default_value) = 0;

  // 0, or the Win32 code of a failed write.
  virtual int SetInt64(const PropertyPath& path, std::int64_t value) = 0;
  virtual int SetInt64ByText(const wchar_t* path, std::int64_t value) = 0;

  // The store the module chose.
  virtual const caddiwex_settings::AvSettings& Store() const noexcept = 0;
};

// The process's module; null once exit has destroyed it. Rethrows the
// exception of a failed creation to every caller.
std::shared_ptr<ISettingsModule> GetSettingsModule();

namespace detail {
std::shared_ptr<ISettingsModule> AcquireSettingsModule();
}  // namespace detail

}  // namespace vrl::settings

namespace vrl::caddiwex_settings::detail {

inline constexpr std::uint32_t settings_module_longevity = 201014;

class SettingsModule final : public mi::Module<settings::ISettingsModule> {
 public:
  SettingsModule() = default;
  // A module over a given store (tests).
  explicit SettingsModule(AvSettings store) : store_(std::move(store)) {}

  int QueryInt64(const settings::PropertyPath& path, std::int64_t& value) override;
  int QueryInt(const settings::PropertyPath& path, std::int32_t& value) override;
  int QueryBool(const settings::PropertyPath& path, bool& value) override;
  int QueryInt64ByText(const wchar_t* path, std::int64_t& value) override;
  int QueryIntByText(const wchar_t* path, std::int32_t& value) override;
  int QueryBoolByText(const wchar_t* path, bool& value) override;
  std::wstring GetString(const settings::PropertyPath& path,
                         const std::wstring& default_value) override;
  std::int64_t GetInt64(const settings::PropertyPath& path, std::int64_t default_value) override;
  std::int32_t GetInt(const settings::PropertyPath& path, std::int32_t default_value) override;
  bool GetBool(const settings::PropertyPath& path, bool default_value) override;
  std::wstring GetStringByText(const wchar_t* path, const std::wstring& default_value) override;
  std::int64_t GetInt64ByText(const wchar_t* path, std::int64_t default_value) override;
  std::int32_t GetIntByText(const wchar_t* path, std::int32_t default_value) override;
  int SetInt64(const settings::PropertyPath& path, std::int64_t value) override;
  int SetInt64ByText(const wchar_t* path, std::int64_t value) override;
  const AvSettings& Store() const noexcept override { return store_; }

 private:
  AvSettings store_;
};

}  // namespace vrl::caddiwex_settings::detail
