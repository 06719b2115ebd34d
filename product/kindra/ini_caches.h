// The installer's ini files that the program reads again and again, each
// parsed once per process and again only when its last-write time moves
// forward:
//
//   stats_ini_cache()     <setup folder>/Stats.ini
//   servers_def_cache()   <setup folder>/servers.def
//   vrldefs_ini_cache()   <program folder>/defs/vrldefs.ini
//
// The folders come from the installer state (installer_state.h) at the first
// call that finds it; a file that does not exist is served as an empty file
// until it appears with a later time; a file that can no longer be examined
// keeps serving its last contents, and so does one that cannot be loaded
// now (locked, shared), until a later call loads it. get() never answers null; a reader keeps
// the object it got, which a later reload does not change.
//
// Also here: whether a component of the product is installed, and the
// current version of an installer part.
//
// Threads: each cache serialises get() and path() on its own lock, held
// while the file is parsed; while the process shuts down the lock is
// skipped so that teardown cannot block on it. Returned files are shared
// read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/files/ini.h"
#include "product/kindra/installer_state.h"

namespace vrl::kindra {

class IniCache {
 public:
  constexpr IniCache() = default;
  IniCache(const IniCache&) = delete;
  IniCache& operator=(const IniCache&) = delete;
  virtual ~IniCache() = default;

  std::shared_ptr<const ini::IniFile> get();
  // The file's path, computed on first use; empty while the installer state
  // is unknown.
  std::wstring path();

  void reset_ForTesting();

 protected:
  // The path of the file; empty when it cannot be known yet.
  virtual std::wstring file_path() = 0;

 private:
  class guard;

  // Sets path_ when the file's path can be known. REQUIRES: lock_ held.
  void find_path();

  std::uint64_t last_write_ = 0;              // FILETIME ticks
  std::shared_ptr<const ini::IniFile> file_;  // empty until the first load
  // Set once known; optional so that the caches are constant-initialised.
  std::optional<std::wstring> path_;
  std::mutex lock_;
};

class StatsIniCache final : public IniCache {
 protected:
  std::wstring file_path() override;
};

class ServersDefCache final : public IniCache {
 protected:
  std::wstring file_path() override;
};

class VrlDefsIniCache final : public IniCache {
 protected:
  std::wstring file_path() override;
};

IniCache& stats_ini_cache();
IniCache& servers_def_cache();
IniCache& vrldefs_ini_cache();

// Platform products: the framework ini's group ("vps_defs_boot" in the
// definitions product's ini). Others: the installer's part groups.
bool is_component_installed(std::wstring_view name);

// Refreshes the installer state into `state`; `out` (when given) is set to
// 0xFFFFFFFF and then to the part's current version when it exists. True
// when the state was read.
bool get_installer_part_version(std::wstring_view part, State& state, std::uint32_t* out);

void reset_ini_caches_ForTesting();

}  // namespace vrl::kindra
