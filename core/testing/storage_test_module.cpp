// A library opened by the process-storage tests with dlopen. It links its
// own copy of the core, as a separately built module would, and reaches the
// executable's block, connectors and on-exit store only through the
// executable's exports.
#include <cstdint>
#include <optional>

#include "core/process/process_storage.h"

#define TEST_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
bool g_value_written_here = true;
}  // namespace

TEST_MODULE_EXPORT void* test_module_storage_block() {
  vrl::storage::find_connectors();
  return vrl::storage::get_process_storage();
}

// This module's own copy of the carrier, which must stay unused.
TEST_MODULE_EXPORT void* test_module_own_carrier() { return &vrl_process_storage_carrier; }

TEST_MODULE_EXPORT void test_module_write_bool(const char* name) {
  vrl::storage::insert_entry_ForTesting(name, "bool", &g_value_written_here);
}

// -1 absent, -2 stored under another type, else the value.
TEST_MODULE_EXPORT long test_module_read_unsigned_long(const char* name) {
  try {
    const std::optional<unsigned long> value = vrl::storage::read_entry<unsigned long>(name);
    return value ? static_cast<long>(*value) : -1;
  } catch (const std::bad_cast&) {
    return -2;
  }
}

namespace {
int g_stage_runs = 0;
std::shared_ptr<vrl::storage::callback_cookie_wrapper> g_cookie;
}  // namespace

// Registers an entry of this module with the executable's on-exit store.
TEST_MODULE_EXPORT bool test_module_register_on_exit(std::uint32_t order_key) {
  g_cookie =
      vrl::storage::register_on_exit(reinterpret_cast<const void*>(&test_module_register_on_exit),
                                     order_key, [] { ++g_stage_runs; });
  return g_cookie != nullptr;
}

TEST_MODULE_EXPORT int test_module_stage_runs() { return g_stage_runs; }

TEST_MODULE_EXPORT void test_module_release_registration() { g_cookie.reset(); }
