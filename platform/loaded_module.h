// The loaded objects of the process: the executable and the shared libraries
// opened into it, as the framework's modules see each other.
//
// Stands in for the Windows module handle calls (GetModuleHandleExW from an
// address, GetProcAddress on the executable, GetModuleFileNameA). All of it
// is safe to call from any thread; nothing here throws except where noted.
#pragma once

#include <string>

namespace vrl::platform {

// The address of `name` when the executable itself exports it (linked with
// an export list or -rdynamic); null otherwise, also when only a library
// of the process exports that name.
void* find_program_export(const char* name) noexcept;

// The executable's path (/proc/self/exe); empty when it cannot be read or is
// longer than 65536 bytes. May throw std::bad_alloc.
std::string executable_path();

// The path of the loaded object that contains `address`: the executable's
// path for an address inside it or for null, a library's path as it was
// loaded, empty for an address outside every loaded object.
std::string module_file_name(const void* address);

// True when `address` lies inside a segment of a loaded object (its code,
// data or zero-initialised data), false for heap, stack and mapped memory.
bool is_inside_loaded_module(const void* address) noexcept;

// Keeps the loaded object that contains an address from being unloaded while
// the pin lives. The executable needs no pin and is never unloaded.
class module_pin {
 public:
  module_pin() noexcept = default;
  module_pin(module_pin&& other) noexcept : handle_(other.handle_), valid_(other.valid_) {
    other.handle_ = nullptr;
    other.valid_ = false;
  }
  module_pin& operator=(module_pin&& other) noexcept;
  module_pin(const module_pin&) = delete;
  module_pin& operator=(const module_pin&) = delete;
  ~module_pin();

  // An invalid pin when no loaded object contains `address`.
  static module_pin acquire(const void* address) noexcept;
  bool valid() const noexcept { return valid_; }

 private:
  void* handle_ = nullptr;
  bool valid_ = false;
};

}  // namespace vrl::platform
