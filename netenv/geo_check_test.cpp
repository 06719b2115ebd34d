/*
 * Tests the parts of geo_check that need no server: which answers parse_response accepts,
 * write_data's size cap, the exception from a disabled check, and the exception when no ip-info
 * host is configured.
 */
#include "netenv/geo_check.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/testing/temp_folder.h"
#include "platform/http_status.h"

namespace vrl::nevo {
namespace {

TEST(GeoCheck, OnlyObjectsWithTheThreeMembersAreAnswers) {
  struct answer_case {
    const char* what;
    int code;
    std::string text;
    bool valid;
  };
  // parse_response takes the transfer's result code and the body. It accepts only result 0 with a
  // JSON object that holds ip, country and asnNumber, whatever their types.
  const answer_case cases[] = {
      {"the three members, any types, more besides", 0,
       R"({"ip":"192.0.2.1", "country":7, "asnNumber":null, "more":[1]})", true},
      {"comments are taken", 0, "// c\n{\"ip\":1,\"country\":2,\"asnNumber\":3}", true},
      {"no asnNumber", 0, R"({"ip":"192.0.2.1","country":"NL"})", false},
      {"an array", 0, R"([{"ip":1,"country":2,"asnNumber":3}])", false},
      {"not JSON", 0, "<html>portal</html>", false},
      {"empty", 0, "", false},
      {"nested deeper than the reader's stack", 0, std::string(1001, '[') + std::string(1001, ']'),
       false},
      {"a failed transfer", 28, R"({"ip":1,"country":2,"asnNumber":3})", false},
  };
  geo_check geo(nullptr, nullptr);
  for (const answer_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = c.text;
    EXPECT_EQ(geo.parse_response(c.code, text), c.valid);
    // An accepted text is left unchanged and a rejected one is emptied.
    EXPECT_EQ(text, c.valid ? c.text : std::string());
  }
}

TEST(GeoCheck, AnswersAreCutAboveTheLimit) {
  std::string text;
  std::string chunk(1024, 'x');
  // Each call reports how many bytes it took; two 1024-byte chunks fill the text to exactly
  // kAnswerLimit.
  EXPECT_EQ(geo_check::write_data(chunk.data(), 1, chunk.size(), &text), chunk.size());
  EXPECT_EQ(geo_check::write_data(chunk.data(), 1, chunk.size(), &text), chunk.size());
  EXPECT_EQ(text.size(), geo_check::kAnswerLimit);
  char one = 'y';
  // A byte past the limit is refused with 0, and the text grows by at most that one byte.
  EXPECT_EQ(geo_check::write_data(&one, 1, 1, &text), 0u);
  EXPECT_LE(text.size(), geo_check::kAnswerLimit + 1);
}

TEST(GeoCheck, ADisabledCheckThrowsItsText) {
  platform::init_http_library();
  vrl::testing::TempFolder folder;
  std::ofstream(folder.native("Support.ini")) << "[Services]\nIpInfo=127.0.0.1:9\n";
  platform::set_services_settings_file(folder.path("Support.ini"));
  geo_check geo(nullptr, nullptr);
  // The check is disabled before run, so run throws geo_disabled with this exact text.
  geo.disable();
  std::vector<std::string> results;
  try {
    geo.run(results, {ip::addr::from_string("127.0.0.1")});
    ADD_FAILURE() << "no exception";
  } catch (const geo_disabled& e) {
    EXPECT_STREQ(e.what(), "geo has been disabled!");
  }
  // The settings are reset so later tests do not read this folder's file.
  platform::set_services_settings_file({});
}

TEST(GeoCheck, WithoutAnIpInfoHostNothingIsSent) {
  // With no settings file there is no ip-info host, so run throws geo_not_configured.
  platform::set_services_settings_file({});
  geo_check geo(nullptr, nullptr);
  std::vector<std::string> results;
  EXPECT_THROW(geo.run(results, {ip::addr::from_string("127.0.0.1")}), geo_not_configured);
}

}  // namespace
}  // namespace vrl::nevo
