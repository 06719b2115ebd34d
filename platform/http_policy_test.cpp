// The request policy every libcurl user of the program applies. Nothing here
// leaves the process: the refused requests fail before any connection.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/http_status.h"

namespace vrl::platform {
namespace {

struct PolicyTestCurlCloser {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using PolicyTestHandle = std::unique_ptr<CURL, PolicyTestCurlCloser>;

PolicyTestHandle PolicyTestRequest(const std::string& url) {
  EXPECT_EQ(start_http_library(), 0);
  PolicyTestHandle easy(curl_easy_init());
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  return easy;
}

TEST(HttpPolicy, SchemesOtherThanHttpAndHttpsAreRefusedBeforeAnythingIsRead) {
  for (const std::string url :
       {"file:///etc/hostname", "ftp://127.0.0.1/x", "dict://127.0.0.1/x"}) {
    const PolicyTestHandle easy = PolicyTestRequest(url);
    std::string why;
    ASSERT_EQ(apply_http_policy(easy.get(), url, "", why), 0) << url;
    EXPECT_TRUE(why.empty());
    EXPECT_EQ(curl_easy_perform(easy.get()), CURLE_UNSUPPORTED_PROTOCOL) << url;
  }
}

TEST(HttpPolicy, TheCaFileIsTakenForHttpsInAnyCaseAndNeverForHttp) {
  const std::string missing = "/nonexistent/vrl-policy-ca.pem";
  struct Case {
    std::string url;
    int code;
  };
  const Case cases[] = {
      {"https://127.0.0.1:9/", CURLE_SSL_CACERT_BADFILE},
      {"HTTPS://127.0.0.1:9/", CURLE_SSL_CACERT_BADFILE},
      {"http://127.0.0.1:9/", CURLE_OK},
  };
  for (const Case& c : cases) {
    const PolicyTestHandle easy = PolicyTestRequest(c.url);
    std::string why;
    EXPECT_EQ(apply_http_policy(easy.get(), c.url, missing, why), c.code) << c.url;
    EXPECT_EQ(why.find(missing) != std::string::npos, c.code != CURLE_OK) << why;
  }
  // Without a CA file the system's authorities stay: nothing to refuse.
  const PolicyTestHandle easy = PolicyTestRequest("https://127.0.0.1:9/");
  std::string why;
  EXPECT_EQ(apply_http_policy(easy.get(), "https://127.0.0.1:9/", "", why), 0);
  EXPECT_TRUE(why.empty());
}

// A CA file that cannot be used is named whole, whatever the names of its
// folders hold, so that the user can tell which file to mend; a URL in its
// place keeps its secrets.
TEST(HttpPolicy, ACaFileThatCannotBeUsedIsNamedWhole) {
  const std::pair<std::string, std::string> cases[] = {
      {"/nonexistent/certs#1/ca.pem", "/nonexistent/certs#1/ca.pem"},
      {"/nonexistent/ca?v=2/ca.pem", "/nonexistent/ca?v=2/ca.pem"},
      {"/nonexistent/u:p@x/ca.pem", "/nonexistent/u:p@x/ca.pem"},
      {"https://ann:S3cret@ca.example.test/ca.pem", "https://ann:***@ca.example.test/ca.pem"},
  };
  for (const auto& [file, named] : cases) {
    const PolicyTestHandle easy = PolicyTestRequest("https://127.0.0.1:9/");
    std::string why;
    EXPECT_EQ(use_only_ca_file(easy.get(), file, why), CURLE_SSL_CACERT_BADFILE) << file;
    EXPECT_EQ(why, "error setting certificate file: " + named + " (No such file or directory)");
  }
}

}  // namespace
}  // namespace vrl::platform
