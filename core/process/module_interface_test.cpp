/*
 * Exercises the module layer with fake modules. The tests cover concurrent client loads that
 * acquire the module once, a failed acquisition that stays failed, a wrapper destroyed while its
 * module is still held, the two halves of the counter word, the registry's duplicate check, the
 * order and unregister rules of the destruction list, and the version-mismatch text. Each fake
 * interface or wrapper type is used by one test only, because its state is a process-wide
 * singleton that the first use builds. Counter checks compare against readings taken before the
 * change, so locks held by other objects do not matter.
 */
#include "core/process/module_interface.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/notice_recorder.h"
#include "core/text/type_name.h"
#include "platform/loaded_module.h"

namespace vrl::mi {
namespace {

// ---- Fake modules ----------------------------------------------------------------

class IFakeModule : public ModuleInterfaceBase {
 public:
  virtual int answer() const = 0;
};

// Counts FakeModule constructions; a value of 1 shows the wrapper built its module only once.
std::atomic<int> g_fake_created{0};

class FakeModule : public Module<IFakeModule> {
 public:
  FakeModule() { ++g_fake_created; }
  int answer() const override { return 42; }
};

using FakeWrapper = ModuleWrapper<FakeModule, IFakeModule, 201001>;
// Counts calls to the client's acquire function; a value of 1 shows that the shared client state
// was built once.
std::atomic<int> g_fake_acquired{0};
std::shared_ptr<IFakeModule> AcquireFake() {
  ++g_fake_acquired;
  return FakeWrapper::acquire();
}
using FakeInterface = ModuleInterface<IFakeModule, &AcquireFake>;

TEST(ModuleInterface, ConcurrentLoadsAcquireTheModuleOnce) {
  constexpr int kThreads = 8;
  // The latch releases all eight threads together, so their loads race on the first construction
  // of the client state.
  std::latch start(kThreads);
  std::vector<int> loaded(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Every thread makes its own FakeInterface, but the client owns no state, so all threads
      // reach the same static singleton.
      loaded[i] = FakeInterface().load() ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(loaded, std::vector<int>(kThreads, 1));
  EXPECT_EQ(g_fake_acquired.load(), 1);
  EXPECT_EQ(g_fake_created.load(), 1);

  FakeInterface client;
  EXPECT_TRUE(client.is_loaded());
  // unload always answers false and leaves the module loaded.
  EXPECT_FALSE(client.unload());
  EXPECT_TRUE(client.is_loaded());
  const auto module = FakeInterface::get();
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->answer(), 42);
  EXPECT_EQ(module, FakeInterface::get_module().lock());
  // The wrapper's constructor registered the module with the process registry.
  EXPECT_TRUE(GetModuleLifetimeObject()->IsRegistered(module.get()));
  EXPECT_EQ(module->base_interface_version(), 1);
  EXPECT_EQ(module->module_interface_version(), 3);
}

// After two loads, one get and one get_module, this counter is still 1: the exception was stored
// on first construction and rethrown afterwards.
std::atomic<int> g_broken_attempts{0};
std::shared_ptr<IFakeModule> AcquireBroken() {
  ++g_broken_attempts;
  throw std::runtime_error("module cannot start");
}
using BrokenInterface = ModuleInterface<IFakeModule, &AcquireBroken>;

TEST(ModuleInterface, FailedAcquisitionStaysFailedForTheProcess) {
  BrokenInterface client;
  for (int i = 0; i < 2; ++i) {
    try {
      client.load();
      FAIL() << "load must rethrow the acquisition's exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "module cannot start");
    }
  }
  EXPECT_FALSE(client.is_loaded());
  // get catches the stored std::exception and returns null.
  EXPECT_EQ(BrokenInterface::get(), nullptr);
  EXPECT_THROW(BrokenInterface::get_module(), std::runtime_error);
  EXPECT_EQ(g_broken_attempts.load(), 1);
}

// A module the test destroys itself, at a longevity above every other
// action of this test program.
constexpr std::uint32_t kHeldLongevity = 0xFFFFFF10;
// This module is used both under HeldWrapper and as a plain stack object in the counter and
// registry tests.
class HeldModule : public Module<IFakeModule> {
 public:
  int answer() const override { return 1; }
};
using HeldWrapper = ModuleWrapper<HeldModule, IFakeModule, kHeldLongevity>;

TEST(ModuleWrapper, DestroyingAModuleStillHeldElsewhereIsFatal) {
  testing::NoticeRecorder notices;
  std::shared_ptr<IFakeModule> kept = HeldWrapper::acquire();
  // Runs only the actions of this longevity. The wrapper's destroy sees a use count of 2 (the
  // wrapper and kept) and throws fatal, and the at-exit runner reports that as a notice.
  lifetime::impl::at_exit_actions::run(kHeldLongevity);
  EXPECT_EQ(
      notices.taken(),
      std::vector<std::string>{"Atexit action throws exception! | Module being destroyed is still "
                               "held somewhere else"});
  // The unique_ptr in destroy deletes the wrapper during unwinding, which drops only the wrapper's
  // share of the module.
  EXPECT_EQ(kept->answer(), 1);  // the holder keeps its module
  // Once its action has run, the singleton is gone for good.
  EXPECT_THROW(HeldWrapper::acquire(), lifetime::object_already_destroyed);
}

TEST(ModuleCounters, ModuleObjectCountsOneObjectAndOneLock) {
  const module_counters before = read_module_counters();
  {
    // Its IModule constructor adds one object, and its IExportable base adds one lock through
    // InterfaceObjectReference.
    HeldModule module;
    const module_counters during = read_module_counters();
    EXPECT_EQ(during.objects, before.objects + 1);
    EXPECT_EQ(during.locks, before.locks + 1);
    lock_module();
    EXPECT_EQ(read_module_counters().locks, before.locks + 2);
    unlock_module();
  }
  const module_counters after = read_module_counters();
  EXPECT_EQ(after.objects, before.objects);
  EXPECT_EQ(after.locks, before.locks);
}

// ---- The module registry ---------------------------------------------------------------

TEST(ModuleLifetime, RegisteringAModuleTwiceIsFatal) {
  // A separate registry instance, so this stack module never enters the process registry.
  ModuleLifetime registry;
  HeldModule module;
  registry.RegisterModule(&module);
  EXPECT_TRUE(registry.IsRegistered(&module));
  try {
    registry.RegisterModule(&module);
    FAIL() << "a second registration must be fatal";
  } catch (const exceptions::fatal& e) {
    EXPECT_STREQ(e.what(), "Module is being registered for the second time");
  }
  EXPECT_FALSE(registry.IsUsedByAnother(&module));
}

TEST(ModuleDestructions, RunsHighestKeyFirstNewestFirstAmongEqualKeys) {
  auto destructions = std::make_shared<ModuleDestructions>();
  std::vector<std::string> ran;
  auto first = destructions->add([&] { ran.push_back("5 first"); }, 5);
  auto nine = destructions->add([&] { ran.push_back("9"); }, 9);
  auto second = destructions->add([&] { ran.push_back("5 second"); }, 5);
  auto negative = destructions->add([&] { ran.push_back("-1"); }, -1);
  destructions->run_all();
  // Key 9 runs first, then the two key-5 entries with the newest first, then -1.
  EXPECT_EQ(ran, (std::vector<std::string>{"9", "5 second", "5 first", "-1"}));
  nine.release();  // already ran: forgotten quietly
}

TEST(ModuleDestructions, UnregisterDropsBeforeExitAndRunsUpToItWhileExiting) {
  auto destructions = std::make_shared<ModuleDestructions>();
  std::vector<std::string> ran;
  auto dropped = destructions->add([&] { ran.push_back("dropped"); }, 7);
  // Releasing the holder before set_exiting drops the pending callback without calling it.
  dropped.release();
  EXPECT_TRUE(ran.empty());

  auto high = destructions->add([&] { ran.push_back("high"); }, 9);
  auto target = destructions->add([&] { ran.push_back("target"); }, 5);
  auto low = destructions->add([&] { ran.push_back("low"); }, 1);
  destructions->set_exiting();
  // While exiting, unregistering target first runs "high", which is ahead of it; "low" stays
  // pending for run_all.
  target.release();
  EXPECT_EQ(ran, (std::vector<std::string>{"high", "target"}));
  destructions->run_all();
  EXPECT_EQ(ran.back(), "low");
}

TEST(ModuleDestructions, UnknownRegistrationIsCallbackNotFound) {
  auto destructions = std::make_shared<ModuleDestructions>();
  // No entry was ever added to this list, so number 99 was never given out.
  registration_holder forged(99, destructions);
  try {
    destructions->unregister(forged);
    FAIL() << "an unknown number must be refused";
  } catch (const exceptions::error& e) {
    EXPECT_STREQ(e.what(), "Callback not found");
  }
  EXPECT_EQ(forged.number(), 0u);  // cleared in every case
}

// ---- Interface versions ------------------------------------------------------------------

TEST(WrongIfcVersion, NamesBothModulesTypesAndVersions) {
  const std::string exe = platform::executable_path();
  // A null implementation address makes both module lines name the executable.
  const WrongIfcVersion same_module("vrl::IFake", 3, 2, "vrl::Fake", nullptr);
  EXPECT_EQ(std::string(same_module.what()),
            "Wrong interface version implemented.\nModule: " + exe +
                "\n:\n\tInterface: vrl::IFake\n\tVersion: 3\nModule: " + exe +
                "\n:\n\tImplementation: vrl::Fake\n\tVersion: 2");

  // The library path comes from a build macro, and the looked-up symbol gives an address inside
  // that library.
  void* library = dlopen(CORE_STORAGE_TEST_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  const void* in_library = dlsym(library, "test_module_storage_block");
  const WrongIfcVersion other_module(type_name<IFakeModule>(), 1, 4, type_name<FakeModule>(),
                                     in_library);
  const std::string text = other_module.what();
  // The constructor resolved the library path while the library was loaded, so the copied text
  // stays valid after dlclose.
  dlclose(library);
  // Substring checks confirm that the executable is paired with the interface and the library is
  // paired with the implementation.
  EXPECT_NE(
      text.find("Module: " + exe + "\n:\n\tInterface: vrl::mi::(anonymous namespace)::IFakeModule"),
      std::string::npos)
      << text;
  EXPECT_NE(
      text.find(std::string("Module: ") + CORE_STORAGE_TEST_MODULE_PATH +
                "\n:\n\tImplementation: vrl::mi::(anonymous namespace)::FakeModule\n\tVersion: 4"),
      std::string::npos)
      << text;
}

}  // namespace
}  // namespace vrl::mi
