/*
 * Keeps a copy of the environment's pointer array from the first successful record call, and
 * answers lookups from it. When nothing was recorded, because envp was null or malloc failed,
 * lookups read the current environ.
 */
#include "platform/started_environment.h"

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace vrl::platform {
namespace {

// Constant-initialised: set before any dynamic initialiser runs.
constinit char** g_started = nullptr;
constinit bool g_trimmed = false;

// Taken as static initialisation finds it where nothing recorded it earlier.
[[maybe_unused]] const bool g_recorded_at_start = (record_started_environment(environ), true);

}  // namespace

void record_started_environment(char* const* envp) noexcept {
  // A null envp records nothing, so a later call may still record.
  if (g_started != nullptr || envp == nullptr) return;
  std::size_t count = 0;
  while (envp[count] != nullptr) ++count;
  // Never freed: the record lasts as long as the process.
  auto* copy = static_cast<char**>(std::malloc((count + 1) * sizeof(char*)));
  if (copy == nullptr) return;
  // count + 1 also copies the terminating null pointer.
  std::memcpy(copy, envp, (count + 1) * sizeof(char*));
  g_started = copy;
}

char* const* started_environment_array() noexcept {
  return g_started != nullptr ? g_started : environ;
}

void note_started_environment_trimmed() noexcept { g_trimmed = true; }

bool started_environment_trimmed() noexcept { return g_trimmed; }

const std::vector<std::string>& started_environment() {
  // Built once on the first call; later changes to the array, or to environ when nothing was
  // recorded, are not seen.
  static const std::vector<std::string> variables = [] {
    std::vector<std::string> all;
    for (char* const* at = started_environment_array(); at != nullptr && *at != nullptr; ++at)
      all.emplace_back(*at);
    return all;
  }();
  return variables;
}

std::optional<std::string> started_variable(std::string_view name) {
  for (char* const* at = started_environment_array(); at != nullptr && *at != nullptr; ++at) {
    const std::string_view variable(*at);
    // The '=' test at name.size() keeps "PATH" from matching "PATHEXT=…"; the first match in array
    // order is returned.
    if (variable.size() > name.size() && variable[name.size()] == '=' && variable.starts_with(name))
      return std::string(variable.substr(name.size() + 1));
  }
  return std::nullopt;
}

}  // namespace vrl::platform
