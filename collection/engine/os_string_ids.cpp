#include "collection/engine/os_string_ids.h"

#include <atomic>
#include <cstdlib>

#include "collection/engine/support_engine.h"
#include "core/exceptions.h"

namespace vrl::support_fwk {

namespace {

// A pointer rather than a static object: built and destroyed exactly when
// the program's initialisation says, never by the C runtime on its own.
std::atomic<OsStringIdTable*> g_table{nullptr};
std::atomic<bool> g_initialised{false};

void destroy_table() { delete g_table.exchange(nullptr, std::memory_order_acq_rel); }

}  // namespace

const OsStringIdTable& OsStringId() {
  const OsStringIdTable* table = g_table.load(std::memory_order_acquire);
  if (table == nullptr) throw exceptions::fatal("The OS name table does not exist");
  return *table;
}

void init_os_string_ids() {
  if (g_initialised.exchange(true, std::memory_order_acq_rel)) return;
  auto* table = new OsStringIdTable();
  table->add(OperatingSystem::XP, "xp");
  table->add(OperatingSystem::Vista, "vista");
  table->add(OperatingSystem::Win7, "win7");
  table->add(OperatingSystem::Win8, "win8");
  table->add(OperatingSystem::Win81, "win81");
  table->add(OperatingSystem::Win10, "win10");
  g_table.store(table, std::memory_order_release);
  std::atexit(&destroy_table);
}

}  // namespace vrl::support_fwk
