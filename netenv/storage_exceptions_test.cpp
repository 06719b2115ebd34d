/*
 * Checks that every storage exception carries its fixed code and message when caught through the
 * storage base `all`, and is also catchable as vrl::exceptions::error.
 */
#include "netenv/storage_exceptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

namespace st = vrl::exceptions::nevo::storage;

// `raise` throws one exception kind; `code` and `message` are what it must report.
struct Case {
  const char* name;
  std::function<void()> raise;
  int code;
  std::string message;
};

// Callers and the service report these codes and texts unchanged, and the
// watcher's guard tells the kinds apart by catching the storage base.
TEST(StorageExceptions, CodesAndMessagesCaughtThroughTheBases) {
  // general_error takes its code from the caller, so its two rows use different codes and the read
  // and write texts.
  const Case cases[] = {
      {"general write", [] { throw st::general_error(5, st::general_error::kWriteFailed); }, 5,
       "Failed to write value to registry"},
      {"general read", [] { throw st::general_error(87, st::general_error::kReadFailed); }, 87,
       "Failed to read value from registry"},
      {"not found", [] { throw st::value_not_found(); }, 2, "Requested value doesn't exist."},
      {"corrupted", [] { throw st::value_corrupted(); }, 1358, "Storage value has been corrupted."},
      {"not started", [] { throw st::nevo_not_started(); }, 1062,
       "Operation can't be completed, because nevo isn't running."},
      {"no network", [] { throw st::network_doesnt_exist(); }, 1168,
       "Network with requested ID doesn't exist."},
      {"identifying", [] { throw st::network_is_identifying(); }, 775,
       "Operation with given network cannot be performed, because network profile record is "
       "temporary"},
      {"not enough", [] { throw st::not_enough_informations(); }, 232,
       "Operation can't be completed, because there is not enough informations about network."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.raise();
      // FAIL returns from the whole test, so a type that throws nothing stops the remaining cases.
      FAIL() << "nothing thrown";
    } catch (const st::all& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // Raises the case again to show the same object is also caught by the library's common base.
    EXPECT_THROW(c.raise(), vrl::exceptions::error);
  }
}

}  // namespace
