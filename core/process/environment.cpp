/*
 * Maps processor-architecture, platform and PE machine values to names or to the platform enum.
 * Reads a PE file's headers to find its platform. Reads environment variables and checks %NAME%
 * expansion. Each failure sets the platform last error where needed and throws exceptions::error
 * with the matching code and a message naming the path, variable or text. get_image_platform works
 * in three positional reads: the DOS header, then the NT signature at the offset it names, then
 * the file header that follows.
 */
#include "core/process/environment.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/exceptions.h"
#include "core/files/file_handle.h"
#include "core/text/format.h"
#include "core/text/text.h"
#include "platform/environment_strings.h"
#include "platform/last_error.h"
#include "platform/posix_io.h"
#include "platform/program_variables.h"

namespace vrl::environment {

// Only four values have names; every other value, the ARM ones included, throws with code -1.
std::wstring architecture_name(std::uint16_t architecture) {
  switch (architecture) {
    case win::PROCESSOR_ARCHITECTURE_INTEL:
      return L"Intel";
    case win::PROCESSOR_ARCHITECTURE_IA64:
      return L"IA64";
    case win::PROCESSOR_ARCHITECTURE_AMD64:
      return L"AMD64";
    case win::PROCESSOR_ARCHITECTURE_UNKNOWN:
      return L"unknown";
    default:
      throw exceptions::error(-1, "Unable to translate architecture name ({})!", architecture);
  }
}

std::wstring platform_name(platform value) {
  switch (value) {
    case platform::x86:
      return L"x86";
    case platform::x64:
      return L"x64";
    case platform::ia64:
      return L"ia64";
    case platform::arm:
      return L"arm";
    case platform::arm64:
      return L"arm64";
    default:
      throw exceptions::error(-1, "Unable to translate platform name ({})!",
                              static_cast<std::int32_t>(value));
  }
}

// An unknown machine throws with ERROR_UNSUPPORTED_TYPE, which is 1630 in the tests.
platform platform_from_image_machine(std::uint16_t machine) {
  switch (machine) {
    case win::IMAGE_FILE_MACHINE_I386:
      return platform::x86;
    case win::IMAGE_FILE_MACHINE_AMD64:
      return platform::x64;
    case win::IMAGE_FILE_MACHINE_IA64:
      return platform::ia64;
    case win::IMAGE_FILE_MACHINE_ARMNT:
      return platform::arm;
    case win::IMAGE_FILE_MACHINE_ARM64:
      return platform::arm64;
    default:
      throw exceptions::error(static_cast<int>(win::ERROR_UNSUPPORTED_TYPE),
                              "Unable to convert image machine ({}) to platform enumeration!",
                              machine);
  }
}

namespace {

// Fills `buffer` whole, or throws `message` (with the path): the last error
// when the read fails, ERROR_BAD_EXE_FORMAT when the file ends first.
void read_exact(int fd, std::uint64_t offset, void* buffer, std::size_t size,
                vrl::format_string<const std::wstring&> message, const std::wstring& path) {
  // A positional read at offset. A negative result is a failure, and its errno becomes the last
  // error and the thrown code.
  const std::ptrdiff_t got = ::vrl::platform::read_at(fd, offset, buffer, size);
  if (got < 0) {
    const int code = static_cast<int>(win::set_last_error_from_errno());
    throw exceptions::error(code, message, path);
  }
  // A short read means the file ends inside the structure. It is reported as a bad executable
  // format, so a 40-byte file fails here with 193.
  if (static_cast<std::size_t>(got) < size) {
    win::set_last_error(win::ERROR_BAD_EXE_FORMAT);
    throw exceptions::error(static_cast<int>(win::ERROR_BAD_EXE_FORMAT), message, path);
  }
}

// Builds the value from little-endian bytes whatever the host byte order: bytes 01 02 03 04 give
// 0x04030201.
std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

}  // namespace

platform get_image_platform(const std::wstring& path) {
  const files::file_handle file = files::open_file(path);
  std::uint8_t dos[64];
  // All 64 bytes are needed because the NT-header offset is stored at 0x3C..0x3F.
  read_exact(file.fd(), 0, dos, sizeof dos, "Unable to read DOS header of file '{}'!", path);
  // A full-length header without the "MZ" bytes gets the same message and code as a short one.
  if (dos[0] != 'M' || dos[1] != 'Z') {
    win::set_last_error(win::ERROR_BAD_EXE_FORMAT);
    throw exceptions::error(static_cast<int>(win::ERROR_BAD_EXE_FORMAT),
                            "Unable to read DOS header of file '{}'!", path);
  }
  // The offset is read as signed, so a value with its top bit set is refused with
  // ERROR_NEGATIVE_SEEK rather than used as a huge offset.
  const auto nt_offset = static_cast<std::int32_t>(le32(dos + 0x3C));
  if (nt_offset < 0) {
    win::set_last_error(win::ERROR_NEGATIVE_SEEK);
    throw exceptions::error(static_cast<int>(win::ERROR_NEGATIVE_SEEK),
                            "Unable to move to NT header of file '{}'!", path);
  }
  const auto nt = static_cast<std::uint64_t>(nt_offset);
  std::uint8_t signature[4];
  read_exact(file.fd(), nt, signature, sizeof signature,
             "Unable to read NT signature of file '{}'!", path);
  if (le32(signature) != 0x00004550) {
    win::set_last_error(win::ERROR_BAD_EXE_FORMAT);
    throw exceptions::error(static_cast<int>(win::ERROR_BAD_EXE_FORMAT),
                            "Unable to read NT signature of file '{}'!", path);
  }
  // The file header starts right after the 4-byte signature. All 20 bytes must be present,
  // although only the first two, the little-endian machine field, are used.
  std::uint8_t header[20];
  read_exact(file.fd(), nt + 4, header, sizeof header,
             "Unable to read NT file header of file '{}'!", path);
  return platform_from_image_machine(static_cast<std::uint16_t>(header[0] | (header[1] << 8)));
}

namespace {

// The longest value accepted, in wide characters.
constexpr std::size_t max_value_length = 32767;

// The variable's value, or null when it is not set.
const char* find_variable(std::wstring_view name) {
  // An empty name, or one containing '=', cannot name a variable and is treated as not set. Other
  // names are looked up in UTF-8.
  if (name.empty() || name.find(L'=') != std::wstring_view::npos) return nullptr;
  return ::vrl::platform::program_variable(to_utf8(name).c_str());
}

}  // namespace

std::wstring get_environment_variable(std::wstring_view name) {
  const char* value = find_variable(name);
  // An empty value is treated exactly like a missing variable.
  if (value == nullptr || *value == '\0') {
    win::set_last_error(win::ERROR_ENVVAR_NOT_FOUND);
    throw exceptions::error(static_cast<int>(win::ERROR_ENVVAR_NOT_FOUND),
                            "Unable to retrieve environment variable '{}'!", name);
  }
  // Values are bytes like paths, and often are paths (HOME, XDG_*): decoded
  // losslessly so that a folder named in one opens.
  std::wstring wide = files::wide_path(value);
  // The limit is checked on the decoded wide length, not on the byte length.
  if (wide.size() > max_value_length) {
    win::set_last_error(win::ERROR_MORE_DATA);
    throw exceptions::error(static_cast<int>(win::ERROR_MORE_DATA),
                            "Unable to retrieve environment variable '{}'!", name);
  }
  return wide;
}

std::wstring expand_strings(std::wstring_view text) {
  std::wstring expanded = win::expand_environment_strings(text);
  if (expanded.size() > max_value_length) {
    win::set_last_error(win::ERROR_MORE_DATA);
    throw exceptions::error(static_cast<int>(win::ERROR_MORE_DATA),
                            "Unable to expand environment variables for string '{}'!", text);
  }
  // Any "%" left over counts as an unresolved reference, including a literal one. So "50% of %V%"
  // fails even when V is set.
  if (expanded.find(L'%') != std::wstring::npos) {
    win::set_last_error(win::ERROR_ENVVAR_NOT_FOUND);
    throw exceptions::error(static_cast<int>(win::ERROR_ENVVAR_NOT_FOUND),
                            "Unable to expand all environment variables for source '{}'!", text);
  }
  return expanded;
}

}  // namespace vrl::environment
