#include "submission/usage_events.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "core/testing/temp_folder.h"
#include "platform/endpoints.h"
#include "platform/private_profile.h"
#include "testing/proxy_standin.h"
#include "testing/service_standin.h"

namespace vrl {
namespace {

using testing::ServiceStandIn;

TEST(UsageEvents, TheTargetKeepsItsKeyOrderAndEscapesOnlyWhatARequestLineCannotCarry) {
  const std::uint32_t result = 995;
  EXPECT_EQ(usage_event_target("UA-", "42", L"GeneratingPackage", L"End (success)", &result),
            "/collect?v=1&tid=UA-50713862-4&t=event&cid=42&ec=Step2&ea=GeneratingPackage"
            "&el=End%20(success)&ev=995");
  // Carriage return, line feed and '#' are each escaped as one byte, and é as its two UTF-8 bytes.
  // The null label and value leave "el=" and "ev=" empty.
  EXPECT_EQ(usage_event_target("UA-", "42", L"A\r\n#\u00e9", nullptr, nullptr),
            "/collect?v=1&tid=UA-50713862-4&t=event&cid=42&ec=Step2&ea=A%0D%0A%23%C3%A9&el=&ev=");
}

class UsageEventsAgainstStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = ServiceStandIn::unavailable(); !why.empty()) GTEST_SKIP() << why;
    service_ = std::make_unique<ServiceStandIn>();
    std::ofstream(dir_.native("Support.ini"))
        << "[Services]\nUsageCollector=127.0.0.1:" << service_->http_port()
        << "\nUsageProperty=UA-\n";
    // Both the endpoint table and the context must name the same file: the first supplies
    // collector and property, the second holds the client number.
    platform::set_services_settings_file(dir_.path("Support.ini"));
    context_.settings_file = dir_.path("Support.ini");
  }
  // Resetting the settings file keeps later tests from reading a file of a deleted temp folder.
  void TearDown() override { platform::set_services_settings_file({}); }

  testing::TempFolder dir_;
  std::unique_ptr<ServiceStandIn> service_;
  usage_event_context context_;
};

// Both events are sent with an empty installation GUID, so the client id comes from the settings
// file.
TEST_F(UsageEventsAgainstStandIn, WithoutAGuidTheClientNumberIsMadeOnceAndReused) {
  const std::uint32_t zero = 0;
  EXPECT_EQ(send_usage_event(L"GeneratingPackage", L"Start", &zero, context_), 0u);
  EXPECT_EQ(send_usage_event(L"GeneratingPackage", L"End (success)", &zero, context_), 0u);
  const auto stored = platform::read_profile_value(L"Common", L"GUID", context_.settings_file);
  ASSERT_TRUE(stored.has_value());
  // The stored number holds only digits, so narrowing each wide char is enough. The surrounding
  // "&cid=" and "&" stop a match on a mere prefix of a longer id.
  const std::string cid = "&cid=" + std::string(stored->begin(), stored->end()) + "&";
  const auto records = service_->records();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_NE(r.target.find(cid), std::string::npos) << r.target;
  }
  // The second event's label keeps its blank as "%20", and the zero value is sent as "ev=0".
  EXPECT_NE(records[1].target.find("&el=End%20(success)&ev=0"), std::string::npos);
}

TEST_F(UsageEventsAgainstStandIn, ACollectorGivenAsAnIpv6AddressGetsTheEvent) {
  if (const std::string why = ServiceStandIn::ipv6_unavailable(); !why.empty()) GTEST_SKIP() << why;
  service_ = std::make_unique<ServiceStandIn>(ServiceStandIn::Options{.ipv6 = true});
  std::ofstream(dir_.native("Support.ini"))
      << "[Services]\nUsageCollector=[::1]:" << service_->http_port() << "\nUsageProperty=UA-\n";
  EXPECT_EQ(send_usage_event(L"UploadingPackage", nullptr, nullptr, context_), 0u);
  const auto records = service_->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].method, "GET");
}

TEST_F(UsageEventsAgainstStandIn, TheInstallationGuidIsTheClientId) {
  context_.installation_guid = L"{0F8FAD5B-D9CB-469F-A165-70867728950E}";
  EXPECT_EQ(send_usage_event(L"UploadingPackage", nullptr, nullptr, context_), 0u);
  const auto records = service_->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].target.find("&cid={0F8FAD5B-D9CB-469F-A165-70867728950E}&"),
            std::string::npos);
  // With a GUID given, client_id never touches the settings file, so no number is stored.
  EXPECT_FALSE(platform::read_profile_value(L"Common", L"GUID", context_.settings_file));
}

TEST_F(UsageEventsAgainstStandIn, AnEventEndsWhenItsCancelComesWhateverItsBounds) {
  testing::SilentService mute(testing::SilentService::Kind::never_answers);
  std::ofstream(dir_.native("Support.ini"))
      << "[Services]\nUsageCollector=127.0.0.1:" << mute.port() << "\nUsageProperty=UA-\n";
  // Ten-minute bounds leave the cancel as the only thing that can end the exchange within the
  // test's 60-second wait.
  context_.connect = context_.whole = std::chrono::minutes(10);
  // Once the request waits at the collector.
  context_.cancelled = [&mute] { return mute.reached(); };
  auto sent = std::async(std::launch::async, [&] {
    return send_usage_event(L"GeneratingPackage", L"Start", nullptr, context_);
  });
  if (sent.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Closing the silent service unblocks a hung exchange so that sent.get() below can return.
    mute.close();  // the exchange fails and ends
    ADD_FAILURE() << "the cancel did not end the event";
  }
  // The header gives this as the code a cancel ends an event with.
  EXPECT_EQ(sent.get(), 12017u);
}

TEST_F(UsageEventsAgainstStandIn, NothingIsSentWithoutACollector) {
  // An empty UsageCollector value leaves no endpoint, so no request is made at all.
  std::ofstream(dir_.native("Support.ini")) << "[Services]\nUsageCollector=\n";
  EXPECT_EQ(send_usage_event(L"GeneratingPackage", L"Start", nullptr, context_),
            platform::endpoint_not_configured);
  EXPECT_EQ(service_->records().size(), 0u);
}

// An event goes where libcurl would send it: an empty http_proxy is read
// as unset, so all_proxy's proxy gets the event and the collector does not.
TEST_F(UsageEventsAgainstStandIn, AnEmptyProxyVariableIsReadOnToTheNext) {
  const testing::ProxyStandIn proxy;
  const testing::ScopedEnv empty("http_proxy", "");
  const testing::ScopedEnv all("all_proxy", proxy.url());
  // The result is not checked; only where the request went matters here.
  send_usage_event(L"GeneratingPackage", L"Start", nullptr, context_);
  const std::vector<std::string> asked = proxy.requests();
  ASSERT_EQ(asked.size(), 1u);
  // A request through a proxy carries the absolute URL, so the proxy sees the collector's address
  // and port in its request line.
  EXPECT_TRUE(asked[0].starts_with("GET http://127.0.0.1:" + std::to_string(service_->http_port()) +
                                   "/collect?"))
      << asked[0];
  // No record at the collector means the event went only to the proxy and was not passed on to the
  // collector.
  EXPECT_EQ(service_->records().size(), 0u);
}

}  // namespace
}  // namespace vrl
