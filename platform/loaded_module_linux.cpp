/*
 * Implements the loaded-object queries on the dynamic loader: the executable's dlopen handle and
 * its link_map are cached once in function statics, and any address is mapped to the link_map of
 * the object holding it with dladdr1. Comparing that map with the executable's separates the
 * executable from libraries in find_program_export, module_file_name and module_pin::acquire. A
 * pin for a library holds an extra dlopen reference taken with RTLD_NOLOAD and drops it with
 * dlclose in its destructor. A pin for the executable is valid but holds no handle.
 */
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "platform/loaded_module.h"

namespace vrl::platform {

namespace {

void* program_handle() noexcept {
  // dlopen(NULL) names the executable; the handle is never closed.
  static void* const handle = dlopen(nullptr, RTLD_LAZY);
  return handle;
}

const link_map* program_map() noexcept {
  // The lambda runs once, with thread-safe static initialisation; a failure caches null for the
  // life of the process.
  static const link_map* const map = [] {
    link_map* lm = nullptr;
    void* handle = program_handle();
    if (handle == nullptr || dlinfo(handle, RTLD_DI_LINKMAP, &lm) != 0)
      return static_cast<link_map*>(nullptr);
    return lm;
  }();
  return map;
}

const link_map* map_of(const void* address) noexcept {
  Dl_info info{};
  link_map* lm = nullptr;
  // dladdr1 returns 0 for an address in no loaded object; null is rejected first.
  if (address == nullptr ||
      dladdr1(address, &info, reinterpret_cast<void**>(&lm), RTLD_DL_LINKMAP) == 0)
    return nullptr;
  return lm;
}

}  // namespace

void* find_program_export(const char* name) noexcept {
  void* handle = program_handle();
  if (handle == nullptr || name == nullptr) return nullptr;
  void* symbol = dlsym(handle, name);
  // dlsym on the executable's handle searches its libraries too; only the
  // executable's own export counts.
  if (symbol == nullptr || map_of(symbol) != program_map()) return nullptr;
  return symbol;
}

std::string executable_path() {
  // readlink writes no terminating NUL and truncates without error, so a result that fills the
  // buffer may be cut. The buffer doubles from 256, and the loop gives up with an empty string
  // once a full buffer is larger than 65536 bytes.
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < buffer.size())
      return std::string(buffer.data(), static_cast<std::size_t>(n));
    if (buffer.size() > 65536) return {};
    buffer.resize(buffer.size() * 2);
  }
}

std::string module_file_name(const void* address) {
  if (address == nullptr) return executable_path();
  const link_map* lm = map_of(address);
  if (lm == nullptr) return {};
  // The executable's own link_map entry carries an empty name, so its path comes from
  // /proc/self/exe instead.
  if (lm == program_map() || lm->l_name == nullptr || lm->l_name[0] == '\0')
    return executable_path();
  return lm->l_name;
}

bool is_inside_loaded_module(const void* address) noexcept { return map_of(address) != nullptr; }

module_pin& module_pin::operator=(module_pin&& other) noexcept {
  if (this != &other) {
    // old takes the handle this pin held, and its destructor dlcloses it after the new one is
    // taken over; self-assignment is skipped.
    module_pin old(std::move(*this));
    handle_ = std::exchange(other.handle_, nullptr);
    valid_ = std::exchange(other.valid_, false);
  }
  return *this;
}

module_pin::~module_pin() {
  if (handle_ != nullptr) dlclose(handle_);
}

module_pin module_pin::acquire(const void* address) noexcept {
  module_pin pin;
  const link_map* lm = map_of(address);
  if (lm == nullptr) return pin;
  // The executable is never unloaded, so its pin is valid without a handle and the destructor has
  // nothing to close.
  if (lm == program_map()) {
    pin.valid_ = true;
    return pin;
  }
  // RTLD_NOLOAD takes one more reference to the object already loaded under
  // that name, and fails when it is gone.
  pin.handle_ = dlopen(lm->l_name, RTLD_LAZY | RTLD_NOLOAD);
  pin.valid_ = pin.handle_ != nullptr;
  return pin;
}

}  // namespace vrl::platform
