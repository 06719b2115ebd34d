#include "platform/host_paths.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/program_variables.h"

namespace vrl::platform {
namespace {

std::string variable(const char* name) {
  const char* value = program_variable(name);
  return value != nullptr ? std::string(value) : std::string();
}

std::atomic<std::string (*)()> g_prefix_source{nullptr};

std::mutex g_mutex;
// Null until first asked for; never destroyed, so readers during exit
// still find it.
std::shared_ptr<const host_paths>* g_current = new std::shared_ptr<const host_paths>();

}  // namespace

host_paths host_paths::from_environment() {
  host_paths paths;
  if (std::string(*source)() = g_prefix_source.load()) paths.folder_prefix = source();
  paths.registry_root = variable("VRL_REGISTRY_ROOT");
  return paths;
}

host_paths host_paths::below(const std::string& root) const {
  host_paths paths = *this;
  paths.proc = root + "/proc";
  paths.sys = root + "/sys";
  paths.udev = root + "/run/udev";
  return paths;
}

host_paths host_paths::with_proc(std::string proc) const {
  host_paths paths = *this;
  paths.proc = std::move(proc);
  return paths;
}

host_paths host_paths::with_folder_prefix(std::string prefix) const {
  host_paths paths = *this;
  paths.folder_prefix = std::move(prefix);
  return paths;
}

host_paths host_paths::with_registry_root(std::string root) const {
  host_paths paths = *this;
  paths.registry_root = std::move(root);
  return paths;
}

void set_folder_prefix_source_ForTesting(std::string (*source)()) { g_prefix_source = source; }

std::shared_ptr<const host_paths> current_host_paths() {
  const std::lock_guard lock(g_mutex);
  if (!*g_current) *g_current = std::make_shared<const host_paths>(host_paths::from_environment());
  return *g_current;
}

std::shared_ptr<const host_paths> host_paths_of_machine(const std::string& root) {
  auto current = current_host_paths();
  if (root.empty()) return current;
  return std::make_shared<const host_paths>(current->below(root));
}

scoped_host_paths::scoped_host_paths(host_paths paths) : previous_(current_host_paths()) {
  auto replacement = std::make_shared<const host_paths>(std::move(paths));
  const std::lock_guard lock(g_mutex);
  *g_current = std::move(replacement);
}

scoped_host_paths::~scoped_host_paths() {
  const std::lock_guard lock(g_mutex);
  *g_current = std::move(previous_);
}

}  // namespace vrl::platform
