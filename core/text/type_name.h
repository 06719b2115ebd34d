// Readable run-time type names ("unsigned long", "vrl::log::detail::LogModule"),
// as messages and the process storage's typed entries name types.
#pragma once

#include <string>
#include <typeinfo>

namespace vrl {

// The demangled form of a mangled type name; the input itself when it cannot
// be demangled. May throw std::bad_alloc.
std::string demangle(const char* mangled);

inline std::string type_name(const std::type_info& type) { return demangle(type.name()); }

template <typename T>
std::string type_name() {
  return demangle(typeid(T).name());
}

}  // namespace vrl
