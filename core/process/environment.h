// The machine and the process environment: architecture and platform
// names, the platform of a PE file, environment variables and the checked
// expansion of "%NAME%" texts.
//
// Environment variables are read with getenv: callers must not change the
// environment while other threads read it. Names are case-sensitive, as on
// Linux. Everything else here is pure. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vrl::environment {

// Machine platform. 0 (none) stands for "not known" in records that carry
// one; it has no name.
enum class platform : std::int32_t { none = 0, x86 = 1, x64 = 2, ia64 = 3, arm = 4, arm64 = 5 };

// A SYSTEM_INFO processor-architecture value to its name: 0 "Intel",
// 6 "IA64", 9 "AMD64", 0xFFFF "unknown". Any other value (the ARM ones
// included) throws vrl::exceptions::error(-1, "Unable to translate
// architecture name ({})!").
std::wstring architecture_name(std::uint16_t architecture);
// "x86", "x64", "ia64", "arm" or "arm64"; any other value throws
// vrl::exceptions::error(-1, "Unable to translate platform name ({})!").
std::wstring platform_name(platform value);
// A PE machine value to its platform; any other value throws
// vrl::exceptions::error(1630, "Unable to convert image machine ({}) to
// platform enumeration!").
platform platform_from_image_machine(std::uint16_t machine);
// The platform named by the machine field of a PE file's header. Throws with
// the path in the message: "Unable to open file '{}'!", "Unable to read DOS
// header of file '{}'!", "Unable to move to NT header of file '{}'!",
// "Unable to read NT signature of file '{}'!", "Unable to read NT file header
// of file '{}'!" (code 193 for a file too short or without the signatures),
// or the error of platform_from_image_machine.
platform get_image_platform(const std::wstring& path);

// The value of an environment variable. A missing or empty variable throws
// vrl::exceptions::error(203, "Unable to retrieve environment variable
// '{}'!"); a value longer than 32767 characters throws the same text with
// ERROR_MORE_DATA (234).
std::wstring get_environment_variable(std::wstring_view name);

// win::expand_environment_strings (platform/environment_strings.h) for
// callers that need every reference resolved: a result longer than 32767 characters throws
// ERROR_MORE_DATA (234) "Unable to expand environment variables for string '{}'!"; a result that
// still holds a "%" throws ERROR_ENVVAR_NOT_FOUND (203) "Unable to expand all environment variables
// for source '{}'!".
std::wstring expand_strings(std::wstring_view text);

}  // namespace vrl::environment
