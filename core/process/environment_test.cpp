/*
 * Exercises the name and machine tables, including their error codes and messages. Reads the
 * platform of PE images built in a temporary folder, and checks broken files that fail at each
 * header step as well as a missing file. Uses scoped variables to test that unset or empty
 * environment variables fail and that expansion refuses leftover "%" or oversized results.
 */
#include "core/process/environment.h"

#include <gtest/gtest.h>

#include "core/testing/expect_error.h"
#include "core/testing/pe_builder.h"
#include "core/testing/temp_folder.h"

namespace vrl::environment {
namespace {

using testing::ExpectError;
using testing::ScopedEnv;
using testing::TempFolder;

TEST(Names, ArchitecturesPlatformsAndMachines) {
  EXPECT_EQ(architecture_name(0), L"Intel");
  EXPECT_EQ(architecture_name(6), L"IA64");
  EXPECT_EQ(architecture_name(9), L"AMD64");
  EXPECT_EQ(architecture_name(0xFFFF), L"unknown");
  // 12 is not among the four named architecture values.
  ExpectError([] { architecture_name(12); }, -1, "Unable to translate architecture name (12)!");

  const struct {
    std::uint16_t machine;
    platform value;
    const wchar_t* name;
  } platforms[] = {{0x14C, platform::x86, L"x86"},
                   {0x8664, platform::x64, L"x64"},
                   {0x200, platform::ia64, L"ia64"},
                   {0x1C4, platform::arm, L"arm"},
                   {0xAA64, platform::arm64, L"arm64"}};
  for (const auto& p : platforms) {
    EXPECT_EQ(platform_from_image_machine(p.machine), p.value);
    EXPECT_EQ(platform_name(p.value), p.name);
  }
  // 6 is one past arm64, the last named platform.
  ExpectError([] { platform_name(static_cast<platform>(6)); }, -1,
              "Unable to translate platform name (6)!");
  // The machine value appears in decimal in the message: 0x1234 is 4660.
  ExpectError([] { platform_from_image_machine(0x1234); }, 1630,
              "Unable to convert image machine (4660) to platform enumeration!");
}

TEST(ImagePlatform, ReadsTheMachineOfPeHeaders) {
  TempFolder t;
  EXPECT_EQ(get_image_platform(
                t.write("a.dll", testing::AsString(testing::BuildPe({.machine = 0xAA64})))),
            platform::arm64);
  EXPECT_EQ(
      get_image_platform(t.write(
          "b.exe", testing::AsString(testing::BuildPe({.machine = 0x14C, .pe32_plus = false})))),
      platform::x86);

  std::string no_pe = testing::AsString(testing::BuildPe({}));
  // Changing this byte makes the image fail at the NT-signature check, as the expected message
  // below shows.
  no_pe[0x41] = 'X';
  const struct {
    std::string name;
    std::string content;
    std::string message;
  } broken[] = {
      {"short.exe", "MZ" + std::string(38, '\0'), "Unable to read DOS header of file '{}'!"},
      {"text.exe", std::string(64, 'a'), "Unable to read DOS header of file '{}'!"},
      {"nope.exe", no_pe, "Unable to read NT signature of file '{}'!"},
      {"cut.exe", testing::AsString(testing::BuildPe({})).substr(0, 0x50),
       "Unable to read NT file header of file '{}'!"},
  };
  for (const auto& b : broken) {
    std::string message = b.message;
    // The message holds the native form of the path, so it is substituted for "{}" here.
    message.replace(message.find("{}"), 2, t.native(b.name));
    ExpectError([&] { get_image_platform(t.write(b.name, b.content)); }, 193, message);
  }
  // A missing file fails when it is opened, with code 2, before any header is read.
  ExpectError([&] { get_image_platform(t.path("missing.exe")); }, 2,
              "Unable to open file '" + t.native("missing.exe") + "'!");
}

TEST(EnvironmentVariables, MissingAndEmptyValuesAreErrors) {
  ScopedEnv set("VRL_TEST_VALUE", "value");
  ScopedEnv empty("VRL_TEST_EMPTY", "");
  ScopedEnv unset("VRL_TEST_UNSET", nullptr);
  EXPECT_EQ(get_environment_variable(L"VRL_TEST_VALUE"), L"value");
  ExpectError([] { get_environment_variable(L"VRL_TEST_EMPTY"); }, 203,
              "Unable to retrieve environment variable 'VRL_TEST_EMPTY'!");
  ExpectError([] { get_environment_variable(L"VRL_TEST_UNSET"); }, 203,
              "Unable to retrieve environment variable 'VRL_TEST_UNSET'!");
}

TEST(EnvironmentVariables, CheckedExpansionRefusesWhatStaysUnexpanded) {
  ScopedEnv v("V", "value");
  EXPECT_EQ(expand_strings(L"%V%/x"), L"value/x");
  // The expansion succeeds, but the literal "%" left in the result still makes the check fail.
  ExpectError([] { expand_strings(L"50% of %V%"); }, 203,
              "Unable to expand all environment variables for source '50% of %V%'!");
  // 40000 characters exceeds the 32767 limit, so the result is refused with 234.
  const std::wstring huge(40000, L'x');
  ExpectError(
      [&] { expand_strings(huge); }, 234,
      "Unable to expand environment variables for string '" + std::string(40000, 'x') + "'!");
}

}  // namespace
}  // namespace vrl::environment
