#include "netenv/connectivity_check_executor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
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

}  // namespace
}  // namespace vrl::nevo
