/*
 * Keeps a snapshot of eight folder variables and serves the program's reads of them from it.
 * keep_folder_variables fills g_values and then publishes them with a release store of g_kept, and
 * every reader loads g_kept with acquire before touching g_values. Before the snapshot, or for any
 * other name, lookups go to getenv or environ. The case-insensitive lookup and the environment
 * listing both put the kept values in place of whatever the environment now holds for those names.
 */
#include "platform/program_variables.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace vrl::platform {
namespace {

// A name's position here is its slot in g_values, and also the order in which kept variables are
// appended by environment_with_kept_folders.
constexpr std::array<std::string_view, 8> kFolderVariables = {
    "HOME",           "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
    "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "TMPDIR",        "VRL_REGISTRY_ROOT"};

// Written on the main thread before other threads start (or by a test while
// none reads), read by any thread after `kept` says so.
std::array<std::optional<std::string>, kFolderVariables.size()> g_values;
std::atomic<bool> g_kept{false};

// The index of a folder variable, or -1.
int folder_index(std::string_view name) {
  const auto at = std::find(kFolderVariables.begin(), kFolderVariables.end(), name);
  return at == kFolderVariables.end() ? -1 : static_cast<int>(at - kFolderVariables.begin());
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  // Only ASCII A to Z are lowered, by adding 32. Other bytes, UTF-8 included, must match exactly.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

const std::vector<std::string_view>& folder_variables() {
  static const std::vector<std::string_view> names(kFolderVariables.begin(),
                                                   kFolderVariables.end());
  return names;
}

void keep_folder_variables() {
  // A second call returns here without rereading, so the values stay as they were at the first
  // call.
  if (g_kept.load(std::memory_order_acquire)) return;
  for (std::size_t i = 0; i < kFolderVariables.size(); ++i) {
    const char* value = std::getenv(std::string(kFolderVariables[i]).c_str());
    g_values[i] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  }
  // The release store comes after every slot is written. A thread whose acquire load sees true
  // therefore sees the full snapshot.
  g_kept.store(true, std::memory_order_release);
}

bool folder_variables_kept() noexcept { return g_kept.load(std::memory_order_acquire); }

const char* program_variable(const char* name) {
  if (name == nullptr) return nullptr;
  if (g_kept.load(std::memory_order_acquire)) {
    // A kept variable that was unset answers null even if the environment has set it since.
    if (const int at = folder_index(name); at >= 0) {
      const std::optional<std::string>& value = g_values[static_cast<std::size_t>(at)];
      return value ? value->c_str() : nullptr;
    }
  }
  return std::getenv(name);
}

std::optional<std::string> program_variable_any_case(std::string_view name) {
  // A name holding "=" could never match a name split from environ at its first "=", so it is
  // rejected at once.
  if (name.find('=') != std::string_view::npos) return std::nullopt;
  // An exact match comes first, so "home" is looked up as written before the kept HOME or the
  // environment is compared ignoring case.
  if (const char* value = program_variable(std::string(name).c_str())) return std::string(value);
  const bool kept = g_kept.load(std::memory_order_acquire);
  if (kept) {
    for (std::size_t i = 0; i < kFolderVariables.size(); ++i)
      if (g_values[i] && same_ignoring_case(kFolderVariables[i], name)) return g_values[i];
  }
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (equals == nullptr) continue;
    const std::string_view variable(*entry, static_cast<std::size_t>(equals - *entry));
    // The environment's own values of the folders are root's, not the run's.
    if (kept && folder_index(variable) >= 0) continue;
    if (same_ignoring_case(variable, name)) return std::string(equals + 1);
  }
  return std::nullopt;
}

std::vector<std::string> environment_with_kept_folders() {
  std::vector<std::string> variables;
  const bool kept = g_kept.load(std::memory_order_acquire);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (equals == nullptr) continue;
    const std::string_view name(*entry, static_cast<std::size_t>(equals - *entry));
    // The environment's own folder entries are dropped and the kept ones are appended at the end.
    // A kept variable that was unset does not appear at all.
    if (!kept || folder_index(name) < 0) variables.emplace_back(*entry);
  }
  if (kept) {
    for (std::size_t i = 0; i < kFolderVariables.size(); ++i)
      if (g_values[i]) variables.push_back(std::string(kFolderVariables[i]) + "=" + *g_values[i]);
  }
  return variables;
}

void forget_kept_folder_variables_ForTesting() {
  // The flag is cleared before the values, so a reader that still saw true would find the slots
  // being reset.
  g_kept.store(false, std::memory_order_release);
  for (std::optional<std::string>& value : g_values) value.reset();
}

}  // namespace vrl::platform
