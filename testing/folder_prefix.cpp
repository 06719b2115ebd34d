// Linked into every test program (never into the program): the system
// folders move below $VRL_FOLDER_PREFIX when it is set and not empty, read
// when the host paths are first asked for (platform/host_paths.h); in a test
// program that a run another user started trimmed as it started, from the
// environment it was started with.
#include <cstdlib>
#include <string>

#include "platform/host_paths.h"
#include "platform/started_environment.h"

namespace {

std::string folder_prefix_of_the_environment() {
  if (vrl::platform::started_environment_trimmed())
    return vrl::platform::started_variable("VRL_FOLDER_PREFIX").value_or(std::string());
  const char* value = std::getenv("VRL_FOLDER_PREFIX");
  return value != nullptr ? std::string(value) : std::string();
}

// Before any static initialiser of the program's libraries can ask for the
// host paths.
__attribute__((constructor(101))) void take_the_folder_prefix_from_the_environment() {
  vrl::platform::set_folder_prefix_source_ForTesting(&folder_prefix_of_the_environment);
}

}  // namespace
