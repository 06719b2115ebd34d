// Submits one package in a process of its own and prints the result code
// (0 on success), so a test can choose the process's OpenSSL configuration.
//   submit_program <settings file> <package>
#include <cstdio>

#include "core/exceptions.h"
#include "platform/endpoints.h"
#include "platform/unicode.h"
#include "submission/submission.h"

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  vrl::platform::set_services_settings_file(vrl::unicode::utf8_to_wide(argv[1]));
  int code = 0;
  try {
    vrl::submit_support_package(vrl::unicode::utf8_to_wide(argv[2]), L"a@b.example", nullptr);
  } catch (const vrl::exceptions::error& e) {
    code = e.code();
    std::fprintf(stderr, "%s\n", e.what());
  }
  std::printf("%d\n", code);
  return 0;
}
