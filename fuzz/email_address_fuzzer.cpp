// The wizard's e-mail check against the standard library's regular
// expression of the same language, on inputs short enough for the
// backtracking reference to finish. The bytes are folded onto a small
// alphabet so both the classes and the separators come up often.
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include "app/email_address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 40) return 0;  // the reference takes exponential time
  static const std::regex reference(
      R"(([A-Za-z0-9]+[\.\-\_\+])*[A-Za-z0-9]+@([A-Za-z0-9-]|[A-Za-z0-9-]+(\.[A-Z|a-z]))+(\.[A-Z|a-z]{2,4})+)");
  static const char alphabet[] = "aZ0.-_+@|.b9!\xc3";
  std::string text;
  for (std::size_t i = 0; i < size; ++i)
    text +=
        data[i] < 0x80 ? static_cast<char>(data[i]) : alphabet[data[i] % (sizeof(alphabet) - 1)];
  if (vrl::IsValidEmail(text) != std::regex_match(text, reference)) std::abort();
  return 0;
}
