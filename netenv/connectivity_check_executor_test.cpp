#include "netenv/connectivity_check_executor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "core/testing/temp_folder.h"
#include "platform/http_status.h"

namespace vrl::nevo {
namespace {

// A resolver that answers only when the test lets it.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, open = false;
};

class BlockedResolver final : public host_resolver_intf {
 public:
  explicit BlockedResolver(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  bool resolve(const std::wstring&, address_pair& output, address_pair*) override {
    std::unique_lock lock(gate_->mutex);
    gate_->entered = true;
    gate_->changed.notify_all();
    gate_->changed.wait(lock, [&] { return gate_->open; });
    output = {};
    return false;
  }

 private:
  std::shared_ptr<Gate> gate_;
};

class ExecutorWithBlockedResolver final : public internet_connectivity_check_executor {
 public:
  explicit ExecutorWithBlockedResolver(std::shared_ptr<Gate> gate)
      : internet_connectivity_check_executor(nullptr, nullptr), gate_(std::move(gate)) {}
  std::unique_ptr<host_resolver_intf> create_host_resolver(std::shared_ptr<log::ILogger>,
                                                           log::trace_channel*) override {
    return std::make_unique<BlockedResolver>(gate_);
  }

 private:
  std::shared_ptr<Gate> gate_;
};

TEST(ConnectivityCheckExecutor, DisablingEndsAPassThatWaitsForTheNameResolution) {
  platform::init_http_library();
  vrl::testing::TempFolder folder;
  std::ofstream(folder.native("Support.ini")) << "[Services]\nConnectivityCheck=ncc-standin:9\n";
  platform::set_services_settings_file(folder.path("Support.ini"));
  const auto gate = std::make_shared<Gate>();
  {
    ExecutorWithBlockedResolver executor(gate);
    std::thread pass([&] {
      std::vector<connectivity_e> results;
      EXPECT_THROW(
          executor.check_internet_connectivity(results, {ip::addr::from_string("127.0.0.1")}, {}),
          connectivity_check_disabled);
    });
    {
      std::unique_lock lock(gate->mutex);
      gate->changed.wait(lock, [&] { return gate->entered; });
    }
    executor.disable();
    pass.join();  // while the lookup still hangs
  }
  // The abandoned lookup ends on its own, after its executor is gone.
  {
    const std::lock_guard lock(gate->mutex);
    gate->open = true;
    gate->changed.notify_all();
  }
  platform::set_services_settings_file({});
}

// Which answer is a proxy's own, told by what libcurl reports: through an
// HTTP proxy without a tunnel, its refusal or failure stands in the place
// of the host's answer; a tunnel's refusal is its answer to the tunnel's
// request, and what comes through an open tunnel is the host's (or a
// portal's). None: the echo fallback grades the source.
TEST(ConnectivityCheckExecutor, AProxysOwnAnswerIsToldApartFromTheAnswerBeyondIt) {
  using path = internet_connectivity_check_executor::reply_path;
  struct Case {
    const char* name;
    int code;
    path via;
    const char* body;
    std::optional<connectivity_e> grade;
  };
  constexpr auto kPortal = connectivity_e::CAPTIVE_PORTAL;
  const Case cases[] = {
      {"direct, 403", CURLE_OK, {false, 403, 0}, "denied", kPortal},
      {"direct, 502", CURLE_OK, {false, 502, 0}, "", kPortal},
      {"the proxy's 403", CURLE_OK, {true, 403, 0}, "denied", std::nullopt},
      {"the proxy's 407", CURLE_OK, {true, 407, 0}, "", std::nullopt},
      {"the proxy's 500", CURLE_OK, {true, 500, 0}, "", std::nullopt},
      {"the proxy's 502", CURLE_OK, {true, 502, 0}, "", std::nullopt},
      {"511 through the proxy", CURLE_OK, {true, 511, 0}, "log in", kPortal},
      {"404 through the proxy", CURLE_OK, {true, 404, 0}, "", kPortal},
      {"the check's answer through the proxy",
       CURLE_OK,
       {true, 200, 0},
       "Network Connectivity Check",
       connectivity_e::INTERNET},
      {"403 through an open tunnel", CURLE_OK, {true, 403, 200}, "denied", kPortal},
      {"a tunnel refused with 407", CURLE_RECV_ERROR, {true, 407, 407}, "", std::nullopt},
      {"a tunnel refused with 502", CURLE_RECV_ERROR, {true, 502, 502}, "", std::nullopt},
      {"a SOCKS refusal", CURLE_PROXY, {false, 0, 0}, "", std::nullopt},
      {"a proxy whose name is unknown",
       CURLE_COULDNT_RESOLVE_PROXY,
       {false, 0, 0},
       "",
       std::nullopt},
      {"a proxy that goes silent",
       CURLE_OPERATION_TIMEDOUT,
       {true, 0, 0},
       "",
       connectivity_e::LOCAL_NETWORK},
  };
  platform::init_http_library();
  internet_connectivity_check_executor executor(nullptr, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    internet_connectivity_check_executor::response body;
    body.body = c.body;
    EXPECT_EQ(executor.grade_transfer(c.code, body, ip::addr::from_string("10.9.0.2"), true, c.via),
              c.grade);
  }
}

}  // namespace
}  // namespace vrl::nevo
