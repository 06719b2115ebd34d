#include "netenv/internal/service_pass.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "core/testing/temp_folder.h"
#include "netenv/testing/service_pass_run.h"
#include "platform/http_status.h"
#include "testing/service_standin.h"

namespace vrl::nevo::internal {
namespace {

TEST(ServicePass, ACaFileThatIsNoRegularFileFailsAsAMissingOneUnsent) {
  if (const std::string why = vrl::testing::ServiceStandIn::unavailable(); !why.empty())
    GTEST_SKIP() << why;
  platform::init_http_library();
  vrl::testing::ServiceStandIn standin;
  vrl::testing::TempFolder folder;
  ASSERT_EQ(::mkfifo(folder.native("ca.fifo").c_str(), 0600), 0);
  folder.mkdir("ca.folder");
  for (const char* name : {"ca.missing", "ca.fifo", "ca.folder"}) {
    SCOPED_TRACE(name);
    auto pass = std::async(std::launch::async, [&] {
      return testing::one_https_pass(standin.https_port(), folder.native(name));
    });
    if (pass.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the CA file blocked the pass";
      // A reader blocked in its open of the FIFO gets the end of the file.
      do {
        ::close(::open(folder.native("ca.fifo").c_str(), O_WRONLY | O_NONBLOCK));
      } while (pass.wait_for(std::chrono::seconds(1)) != std::future_status::ready);
    }
    EXPECT_EQ(pass.get(), CURLE_SSL_CACERT_BADFILE);
  }
  EXPECT_EQ(testing::one_https_pass(standin.https_port(), standin.ca_file()), CURLE_OK);
  EXPECT_EQ(standin.records().size(), 1u);
}

// What the resolver throws on the helper thread (here memory that ran
// short) ends that thread's lookup and is thrown on the waiting thread, as
// a lookup on the calling thread throws it: the pass fails, never the
// process, and nothing waits for an answer that will not come.
TEST(ServicePass, AResolverThatThrowsOnTheHelperThreadFailsTheCallersLookup) {
  struct ShortResolver : host_resolver_intf {
    bool resolve(const std::wstring&, address_pair&, address_pair*) override {
      throw std::bad_alloc();
    }
  };
  const auto resolver = std::make_shared<ShortResolver>();
  const std::atomic<bool> enabled{true};
  address_pair output, cache;
  bool stopped = false;
  // A plain thread, whose body's exception would end the process.
  const thread_start start = [](std::function<void()> body) {
    return std::thread(std::move(body));
  };
  EXPECT_THROW(resolve_in_turns(
                   resolver, "a-name", output, cache, enabled, [&] { stopped = true; },
                   std::chrono::milliseconds(50), start),
               std::bad_alloc);
  EXPECT_FALSE(stopped);
}

}  // namespace
}  // namespace vrl::nevo::internal
