/*
 * Tests the on-exit store's run order, unregistration and module checks, the storage block's
 * lookups and type checks, the allocator, and the sharing of block and on-exit store with a
 * library opened through dlopen. The StoreFixture tests each use a private store owned by a
 * shared_ptr, as add requires. The storage-block tests write into the one process block, so their
 * entries stay for the tests after them. TestModule loads the test library and resolves its
 * exported test functions by name.
 */
#include "core/process/process_storage.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/loaded_module.h"

namespace vrl::storage {
namespace {

// ---- The on-exit store ----------------------------------------------------------

const void* this_module() { return reinterpret_cast<const void*>(&this_module); }

// Each test gets a fresh store held by a shared_ptr, because add hands out holders with a weak
// reference to it; every callback appends its tag to `ran`, so the run order can be compared.
struct StoreFixture : ::testing::Test {
  std::shared_ptr<on_exit_callback_store> store = std::make_shared<on_exit_callback_store>();
  std::vector<std::string> ran;
  // The default module is this test binary, identified by the address of one of its own functions,
  // so run_all can pin it.
  registration_holder add(std::uint32_t key, std::string tag, const void* module = this_module()) {
    return store->add(module, key, [this, tag] { ran.push_back(tag); });
  }
};

TEST_F(StoreFixture, RunsHighestKeyFirstAndNewestFirstAmongEqualKeys) {
  auto a = add(999, "999");
  auto b = add(1014, "1014");
  auto c = add(1005, "1005 older");
  // Each new entry goes before the first one whose key is not greater, so this second 1005 lands
  // ahead of the first: 1014, 1005 newer, 1005 older, 999.
  auto d = add(1005, "1005 newer");
  store->run_all();
  EXPECT_EQ(ran, (std::vector<std::string>{"1014", "1005 newer", "1005 older", "999"}));
}

TEST_F(StoreFixture, UnregisteringBeforeTheRunDropsTheEntryAndAfterItIsHarmless) {
  auto dropped = add(5, "dropped");
  auto kept = add(4, "kept");
  // Released before the run, the entry leaves the pending list and the holder's number drops to 0.
  dropped.release();
  EXPECT_EQ(dropped.number(), 0u);
  store->run_all();
  EXPECT_EQ(ran, std::vector<std::string>{"kept"});
  kept.release();  // after the run: erased from the done list
  kept.release();  // twice: nothing left to do
  EXPECT_TRUE(store->pending_keys_ForTesting().empty());
}

TEST_F(StoreFixture, HolderOutlivingItsStoreReleasesNothing) {
  auto holder = add(1, "x");
  // With the only strong reference gone, the holder's weak_ptr cannot lock, so release just clears
  // it.
  store.reset();
  holder.release();
  EXPECT_EQ(holder.number(), 0u);
}

TEST_F(StoreFixture, EntryOfAModuleThatIsGoneStopsTheRun) {
  // A heap address lies in no loaded object, so pinning the module for this entry fails.
  auto* heap_address = new int(0);  // inside no loaded object
  auto a = add(3, "before");
  auto b = add(2, "gone", heap_address);
  auto c = add(1, "after");
  try {
    store->run_all();
    FAIL() << "an entry without its module must stop the run";
  } catch (const exceptions::error& e) {
    EXPECT_STREQ(e.what(), "Provided module is invalid or already unloaded");
  }
  EXPECT_EQ(ran, std::vector<std::string>{"before"});
  // The run stopped at key 2: "before" ran, the failing entry is no longer pending, and key 1
  // still is.
  EXPECT_EQ(store->pending_keys_ForTesting(), std::vector<std::uint32_t>{1});
  delete heap_address;
}

// ---- The storage block ------------------------------------------------------------

TEST(ProcessStorage, AbsentEntryReadsAsNone) {
  // A name nothing stores: the log's own entry appears once any earlier test
  // has logged, so it would make this depend on the order of the tests.
  EXPECT_EQ(read_entry<unsigned long>("vrl::test::never_stored"), std::nullopt);
  // find_entry requires the block's lock, which read_entry takes itself; a direct call has to take
  // it here.
  process_storage* block = get_process_storage();
  std::lock_guard<std::mutex> lock(block->lock);
  // A null name counts as empty and yields the block's own empty record, compared by address.
  EXPECT_EQ(&find_entry(*block, nullptr, "bool"), &block->empty);
}

TEST(ProcessStorage, EntryOfAnotherTypeIsABadCast) {
  static int stored = 1;
  // Stored with the type name "int", so a read as bool throws bad_cast while a read as int returns
  // 1.
  insert_entry_ForTesting("vrl::settings_av::UseRegistry", "int", &stored);
  EXPECT_THROW(read_entry<bool>("vrl::settings_av::UseRegistry"), std::bad_cast);
  EXPECT_EQ(read_entry<int>("vrl::settings_av::UseRegistry"), 1);
}

TEST(ProcessStorage, EntriesAreFoundAmongManyNames) {
  static unsigned long values[] = {10, 20, 30, 40, 50};
  const char* names[] = {"m", "c", "x", "a", "\xC3\xA9"};  // bytes compare unsigned
  // The names go in out of alphabetical order; "b" falls between stored names and must still read
  // as none.
  for (int i = 0; i < 5; ++i) insert_entry_ForTesting(names[i], "unsigned long", &values[i]);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(read_entry<unsigned long>(names[i]), values[i]) << names[i];
  EXPECT_EQ(read_entry<unsigned long>("b"), std::nullopt);
}

TEST(HeapAllocator, RefusesTheLargestSizeAndZeroesOnRequest) {
  EXPECT_THROW(heap_allocator::allocate(static_cast<std::size_t>(-1)), std::bad_alloc);
  // heap_zero_memory asks the connector for zeroed memory, checked over all 64 bytes.
  auto* bytes = static_cast<unsigned char*>(heap_allocator::allocate(64, heap_zero_memory));
  EXPECT_TRUE(std::all_of(bytes, bytes + 64, [](unsigned char b) { return b == 0; }));
  heap_allocator::deallocate(bytes);
}

// ---- A second module of the process ----------------------------------------------------

class TestModule {
 public:
  // RTLD_NOW resolves every symbol at load, so a missing executable export fails the dlopen; a
  // failed load leaves the handle null, which loaded() reports.
  TestModule() : handle_(dlopen(CORE_STORAGE_TEST_MODULE_PATH, RTLD_NOW | RTLD_LOCAL)) {}
  ~TestModule() { close(); }
  void close() {
    if (handle_ != nullptr) dlclose(handle_);
    // Resetting the handle makes the destructor's close after an explicit close do nothing.
    handle_ = nullptr;
  }
  bool loaded() const { return handle_ != nullptr; }
  template <typename F>
  F* get(const char* name) {
    // A name the library does not export gives a null pointer.
    return reinterpret_cast<F*>(dlsym(handle_, name));
  }

 private:
  void* handle_;
};

// Other modules find the connectors, the unload hook and the carrier by these names, so the
// executable must export all five.
TEST(ProcessStorage, ExecutableExportsItsConnectorsAndCarrier) {
  for (const char* name :
       {"vrl_process_storage_allocate_connector", "vrl_process_storage_deallocate_connector",
        "on_vorel_dll_unload", "onexit_register_connector_vorel_2", "vrl_process_storage_carrier"})
    EXPECT_NE(platform::find_program_export(name), nullptr) << name;
}

TEST(ProcessStorage, LibraryOpenedIntoTheProcessSharesTheBlockBothWays) {
  TestModule module;
  ASSERT_TRUE(module.loaded()) << dlerror();
  process_storage* here = get_process_storage();
  // The library's get_process_storage returns the same block as this module's, taken from the
  // executable's carrier.
  EXPECT_EQ(module.get<void*()>("test_module_storage_block")(), here);
  // The library has its own copy of the carrier, which nobody used.
  void* own_carrier = module.get<void*()>("test_module_own_carrier")();
  EXPECT_NE(own_carrier, &vrl_process_storage_carrier);
  // The library's copy of the carrier stays null because the block was taken from the
  // executable's.
  EXPECT_EQ(static_cast<std::atomic<process_storage*>*>(own_carrier)->load(), nullptr);

  module.get<void(const char*)>("test_module_write_bool")("written by the library");
  EXPECT_EQ(read_entry<bool>("written by the library"), true);

  static unsigned long index = 42;
  insert_entry_ForTesting("written by the executable", "unsigned long", &index);
  auto read_in_library = module.get<long(const char*)>("test_module_read_unsigned_long");
  EXPECT_EQ(read_in_library("written by the executable"), 42);
  // The library's test function answers -2 for an entry of another type and -1 for an absent one.
  EXPECT_EQ(read_in_library("written by the library"), -2);  // a bool there
  EXPECT_EQ(read_in_library("nobody wrote this"), -1);
}

TEST(ProcessStorage, LibraryRegistersWithTheExecutablesOnExitStore) {
  // The process on-exit store exists only after the start tick is stored.
  store_start_tick();
  const auto store = process_on_exit_store();
  ASSERT_NE(store, nullptr);
  constexpr std::uint32_t kKey = 0x7FFF1234;
  auto keys = [&] { return store->pending_keys_ForTesting(); };

  TestModule module;
  ASSERT_TRUE(module.loaded()) << dlerror();
  // The library registers through the executable's export, so its key shows among the process
  // store's pending keys.
  ASSERT_TRUE(module.get<bool(std::uint32_t)>("test_module_register_on_exit")(kKey));
  EXPECT_NE(std::find(keys().begin(), keys().end(), kKey), keys().end());
  // Releasing the library's registration unregisters the entry, so the key is gone.
  module.get<void()>("test_module_release_registration")();
  const auto after = keys();
  EXPECT_EQ(std::find(after.begin(), after.end(), kKey), after.end());
}

TEST(OnExitStore, EntryRunsWhileItsLibraryIsLoadedAndIsRefusedOnceItIsUnloaded) {
  auto store = std::make_shared<on_exit_callback_store>();
  int runs = 0;
  TestModule module;
  ASSERT_TRUE(module.loaded()) << dlerror();
  // Any address inside the library identifies it; one of its exported functions serves.
  const void* in_library =
      reinterpret_cast<const void*>(module.get<void()>("test_module_release_registration"));
  auto first = store->add(in_library, 2, [&] { ++runs; });
  store->run_all();
  EXPECT_EQ(runs, 1);

  auto second = store->add(in_library, 1, [&] { ++runs; });
  // After dlclose the library may stay mapped; if it can still be pinned, refusal cannot be
  // checked and the test skips.
  module.close();
  if (platform::module_pin::acquire(in_library).valid())
    GTEST_SKIP() << "the library stayed loaded";
  // The unloaded module cannot be pinned, so run_all throws before the second callback and runs
  // stays 1.
  EXPECT_THROW(store->run_all(), exceptions::error);
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace vrl::storage
