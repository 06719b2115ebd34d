/*
 * Three process-wide caches of installer ini files; each subclass supplies only file_path, which
 * joins a folder of the refreshed installer state with a fixed name. get() finds that path lazily
 * and parses a new object only when the file's last-write time moves forward, so objects already
 * handed out never change. A path that cannot be found yet is not remembered.
 */
#include "product/kindra/ini_caches.h"

#include "core/process/lifetime.h"
#include "platform/last_error.h"
#include "product/mireth.h"
#include "product/product_files.h"
#include "product/product_info.h"

namespace vrl::kindra {

namespace {

// constinit forces constant initialisation, so the caches exist before any dynamic initialiser or
// teardown code can reach them.
constinit StatsIniCache g_stats;
constinit ServersDefCache g_servers;
constinit VrlDefsIniCache g_vrldefs;

// A folder of the installer state joined with a file name; empty when the
// state is unknown.
std::wstring state_file(std::wstring State::*folder, std::wstring_view name) {
  State state;
  // An unknown state gives an empty name, which find_path takes as not yet known.
  if (!refresh_state(state)) return {};
  return ini::append_path_component(state.*folder, name);
}

}  // namespace

// Takes the cache's lock unless the process is shutting down.
class IniCache::guard {
 public:
  // Shutdown is checked once; a guard that locked still unlocks if shutdown begins meanwhile.
  explicit guard(std::mutex& m) : mutex_(lifetime::is_dll_shutdown_in_progress() ? nullptr : &m) {
    if (mutex_) mutex_->lock();
  }
  ~guard() {
    if (mutex_) mutex_->unlock();
  }
  guard(const guard&) = delete;
  guard& operator=(const guard&) = delete;

 private:
  std::mutex* mutex_;
};

std::shared_ptr<const ini::IniFile> IniCache::get() {
  const guard lock(lock_);
  if (!path_) find_path();
  // Not cached, so the path is sought again at the next call.
  if (!path_) return std::make_shared<const ini::IniFile>();
  // The time of the file being loaded; stored only with a load that
  // succeeded, so that a failed one is tried again at the next call.
  std::optional<std::uint64_t> seen;
  if (file_) {
    const std::optional<product_files::file_attributes> attributes =
        product_files::query_attributes(*path_);
    if (!attributes) return file_;
    // An equal or older time counts as unchanged; storing it lets a later write to a newer time be
    // seen.
    if (attributes->last_write <= last_write_) {
      last_write_ = attributes->last_write;
      return file_;
    }
    // The first load runs with file_ empty, so no time is stored: with stored 0 and file time T,
    // the second call reloads and stores T, and the third finds T <= T.
    seen = attributes->last_write;
  }
  auto fresh = std::make_shared<ini::IniFile>();
  if (product_files::load_ini(*fresh, *path_)) {
    file_ = std::move(fresh);
    if (seen) last_write_ = *seen;
  } else if (win::get_last_error() == win::ERROR_FILE_NOT_FOUND) {
    file_ = std::move(fresh);
  }
  if (!file_) return std::make_shared<const ini::IniFile>();
  return file_;
}

std::wstring IniCache::path() {
  const guard lock(lock_);
  if (!path_) find_path();
  return path_.value_or(std::wstring());
}

void IniCache::find_path() {
  std::wstring found = file_path();
  if (!found.empty()) path_ = std::move(found);
}

void IniCache::reset_ForTesting() {
  const guard lock(lock_);
  last_write_ = 0;
  file_.reset();
  path_.reset();
}

std::wstring StatsIniCache::file_path() { return state_file(&State::setup_folder, L"Stats.ini"); }
std::wstring ServersDefCache::file_path() {
  return state_file(&State::setup_folder, L"servers.def");
}
std::wstring VrlDefsIniCache::file_path() {
  return state_file(&State::program_folder, L"defs/vrldefs.ini");
}

IniCache& stats_ini_cache() { return g_stats; }
IniCache& servers_def_cache() { return g_servers; }
IniCache& vrldefs_ini_cache() { return g_vrldefs; }

bool is_component_installed(std::wstring_view name) {
  const product_info& info = get_product_info();
  if (info.platform_enabled) {
    return is_in_mireth_group(name == L"vps_defs_boot" ? get_defs_product_id() : info.product_id,
                              name);
  }
  State state;
  return refresh_state(state) && state.setup_ini.has_group(name);
}

bool get_installer_part_version(std::wstring_view part, State& state, std::uint32_t* out) {
  // Set before the refresh, so it survives both a failed refresh and a missing part.
  if (out != nullptr) *out = 0xFFFFFFFFu;
  const bool read = refresh_state(state);
  PartRecord record;
  if (read && out != nullptr && state.setup_ini.get_part(part, record))
    *out = static_cast<std::uint32_t>(record.version);
  return read;
}

void reset_ini_caches_ForTesting() {
  for (IniCache* c : {static_cast<IniCache*>(&g_stats), static_cast<IniCache*>(&g_servers),
                      static_cast<IniCache*>(&g_vrldefs)})
    c->reset_ForTesting();
}

}  // namespace vrl::kindra
