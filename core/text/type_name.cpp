/*
 * Demangles type names with the C++ ABI demangler and frees its buffer with std::free. On any
 * failure it returns the input, and null gives empty text.
 */
#include "core/text/type_name.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace vrl {

std::string demangle(const char* mangled) {
  if (mangled == nullptr) return {};
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> text(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  if (status != 0 || text == nullptr) return mangled;
  return text.get();
}

}  // namespace vrl
