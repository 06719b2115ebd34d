#include "netenv/module/nevo_module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/log/logger.h"
#include "core/log/module_build_id.h"
#include "netenv/monitor/testing/fake_notifier.h"
#include "netenv/testing/trace_recorder.h"

namespace vrl::nevo {
namespace {

using testing::FakeNotifier;
using testing::TraceRecorder;

// A module whose notifier factory makes fakes and remembers the loggers it
// was handed.
class NevoModuleTest : public ::testing::Test {
 protected:
  NevoModuleTest()
      : module_([this](std::shared_ptr<log::ILogger> logger, log::trace_channel* channel)
                    -> std::unique_ptr<adapter_network_event_notifier_intf> {
          ++made_;
          if (fail_) throw std::runtime_error("component failed");
          last_logger_ = std::move(logger);
          last_channel_ = channel;
          return std::make_unique<FakeNotifier>();
        }) {}

  // The channel a notifier built now would get (the module keeps it).
  log::trace_channel* installed_channel() {
    module_.get_notifier();
    return last_channel_;
  }

  std::atomic<int> made_{0};
  bool fail_ = false;
  std::shared_ptr<log::ILogger> last_logger_;
  log::trace_channel* last_channel_ = nullptr;
  nevo_module module_;
};

TEST_F(NevoModuleTest, TheNotifierIsSharedWhileHeldAndRebuiltAfterTheLastRelease) {
  auto first = module_.get_notifier();
  first->start();
  EXPECT_EQ(module_.get_notifier(), first);
  EXPECT_EQ(made_, 1);
  first.reset();

  const auto second = module_.get_notifier();
  EXPECT_EQ(made_, 2);
  EXPECT_FALSE(second->is_started());
}

TEST_F(NevoModuleTest, AFailedBuildPassesItsExceptionAndLeavesTheCacheAsItWas) {
  fail_ = true;
  EXPECT_THROW(module_.get_notifier(), std::runtime_error);
  fail_ = false;
  const auto built = module_.get_notifier();
  ASSERT_NE(built, nullptr);
  fail_ = true;
  EXPECT_EQ(module_.get_notifier(), built);  // the living one, no build tried
  EXPECT_EQ(made_, 2);
}

TEST_F(NevoModuleTest, ConcurrentFirstRequestsGetOneNotifier) {
  std::vector<std::shared_ptr<adapter_network_event_notifier_intf>> got(4);
  std::vector<std::thread> threads;
  for (auto& slot : got) threads.emplace_back([&] { slot = module_.get_notifier(); });
  for (auto& t : threads) t.join();
  for (const auto& n : got) EXPECT_EQ(n, got[0]);
  EXPECT_EQ(made_, 1);
}

TEST_F(NevoModuleTest, TheLoggerChangesOnlyWhileNoNotifierLives) {
  const auto first = std::make_shared<log::Logger>();
  const auto other = std::make_shared<log::Logger>();
  EXPECT_TRUE(module_.set_logger(first));
  {
    const auto notifier = module_.get_notifier();
    EXPECT_EQ(last_logger_, first);
    EXPECT_FALSE(module_.set_logger(other));
    EXPECT_FALSE(module_.set_logger(nullptr));
    EXPECT_TRUE(module_.set_logger(first));  // the installed one: nothing to change
  }
  module_.get_notifier();
  EXPECT_EQ(last_logger_, first);

  EXPECT_TRUE(module_.set_logger(nullptr));  // an empty logger is allowed
  module_.get_notifier();
  EXPECT_EQ(last_logger_, nullptr);
}

TEST_F(NevoModuleTest, TheTraceChannelIsRefusedWhileANotifierLives) {
  TraceRecorder recorder;
  const auto notifier = module_.get_notifier();
  log::trace_channel_add_ref(recorder.channel());  // the argument's reference
  EXPECT_FALSE(module_.set_trace_logger(recorder.channel()));
  EXPECT_EQ(recorder.references(), 1u);
  EXPECT_FALSE(module_.set_trace_logger(nullptr));
}

// A channel that is no adapter, with a chosen version and build identity.
struct PlainChannel {
  explicit PlainChannel(std::uint32_t version, const void* identity) {
    channel.version = version;
    channel.reference_count = 1;
    channel.build_identity = identity;
  }
  std::uint32_t references() const {
    return std::atomic_ref<const std::uint32_t>(channel.reference_count).load();
  }
  log::trace_channel channel;
};

TEST_F(NevoModuleTest, ChannelsOfAnotherVersionSwitchTracesOff) {
  TraceRecorder recorder;
  log::trace_channel_add_ref(recorder.channel());
  ASSERT_TRUE(module_.set_trace_logger(recorder.channel()));
  ASSERT_NE(installed_channel(), nullptr);

  // The low half is the major version, the high half the minor one.
  for (const std::uint32_t version : {0x00000u, 0x10001u, 0x00001u, 0x20000u}) {
    PlainChannel given(version, &log::module_build_id());
    log::trace_channel_add_ref(&given.channel);
    EXPECT_TRUE(module_.set_trace_logger(&given.channel));
    const bool usable = version == 0x20000u;
    EXPECT_EQ(given.references(), usable ? 2u : 1u) << std::hex << version;
    EXPECT_EQ(installed_channel(), usable ? &given.channel : nullptr) << std::hex << version;
    EXPECT_TRUE(module_.set_trace_logger(nullptr));
    EXPECT_EQ(given.references(), 1u) << std::hex << version;
  }
  EXPECT_EQ(recorder.references(), 1u);  // the first channel's adapter went with it
}

TEST_F(NevoModuleTest, AChannelOfThisBuildIsInstalledAsItIs) {
  PlainChannel own(0x10000, &log::module_build_id());
  log::trace_channel_add_ref(&own.channel);
  EXPECT_TRUE(module_.set_trace_logger(&own.channel));
  EXPECT_EQ(own.references(), 2u);
  EXPECT_EQ(installed_channel(), &own.channel);
  EXPECT_TRUE(module_.set_trace_logger(nullptr));
  EXPECT_EQ(own.references(), 1u);
  EXPECT_EQ(installed_channel(), nullptr);
}

TEST(NevoModuleTraceTest, AnAdapterStandsForTheChannelBehindIt) {
  log::trace_channel* seen = nullptr;
  nevo_module module([&](std::shared_ptr<log::ILogger>, log::trace_channel* channel) {
    seen = channel;
    return std::make_unique<FakeNotifier>();
  });
  PlainChannel own(0x10000, &log::module_build_id());
  TraceRecorder foreign;
  static const char kOtherBuild = 0;

  // An adapter of this build over a channel of this build: the channel.
  log::trace_channel* adapter = log::create_trace_adapter(&own.channel, 7, &log::module_build_id());
  EXPECT_TRUE(module.set_trace_logger(adapter));  // its only reference goes here
  EXPECT_EQ(own.references(), 2u);
  module.get_notifier();
  EXPECT_EQ(seen, &own.channel);

  // An adapter of another build over a foreign channel: a new adapter of
  // this build in front of the foreign channel.
  log::trace_channel* other = log::create_trace_adapter(foreign.channel(), 9, &kOtherBuild);
  EXPECT_EQ(foreign.references(), 2u);
  EXPECT_TRUE(module.set_trace_logger(other));
  EXPECT_EQ(own.references(), 1u);
  EXPECT_EQ(foreign.references(), 2u);  // the given adapter went, ours holds one
  module.get_notifier();
  ASSERT_NE(seen, nullptr);
  EXPECT_NE(seen, other);
  EXPECT_EQ(log::trace_adapter_parent(seen), foreign.channel());
  EXPECT_EQ(seen->build_identity, &log::module_build_id());

  EXPECT_TRUE(module.set_trace_logger(nullptr));
  EXPECT_EQ(foreign.references(), 1u);
  EXPECT_FALSE(foreign.destroyed());
}

TEST(NevoModuleTraceTest, RecordsThroughTheInstalledAdapterReachTheParentChannel) {
  log::trace_channel* seen = nullptr;
  // The module releases its adapter, and with it the recorder's channel,
  // when it goes: the recorder must outlive it.
  TraceRecorder recorder;
  nevo_module module([&](std::shared_ptr<log::ILogger>, log::trace_channel* channel) {
    seen = channel;
    return std::make_unique<FakeNotifier>();
  });
  log::trace_channel_add_ref(recorder.channel());
  ASSERT_TRUE(module.set_trace_logger(recorder.channel()));
  EXPECT_EQ(recorder.references(), 2u);
  module.get_notifier();
  ASSERT_NE(seen, nullptr);
  ASSERT_NE(seen, recorder.channel());

  static const char kMarker = 0;
  log::trace_emit(&seen, &kMarker, 4, std::string("through"));
  EXPECT_EQ(recorder.entries(),
            (std::vector<TraceRecorder::entry>{{4, std::vector<std::string>{"through"}}}));
}

TEST(NevoModuleTraceTest, TheModuleReleasesItsChannelWhenDestroyed) {
  TraceRecorder recorder;
  {
    nevo_module module([](std::shared_ptr<log::ILogger>, log::trace_channel*) {
      return std::make_unique<FakeNotifier>();
    });
    log::trace_channel_add_ref(recorder.channel());
    module.set_trace_logger(recorder.channel());
    EXPECT_EQ(recorder.references(), 2u);
  }
  EXPECT_EQ(recorder.references(), 1u);
}

}  // namespace
}  // namespace vrl::nevo
