/*
 * Keeps, per thread, a count of initialisations and the mode of the first, so that later calls are
 * compared against it.
 */
#include "platform/com.h"

namespace vrl::platform {

namespace {

struct apartment {
  unsigned count = 0;
  std::uint32_t mode = 0;
};

thread_local apartment this_thread_apartment;

// Only the apartment-threaded bit counts, so other flag bits never cause a mode clash.
std::uint32_t mode_of(std::uint32_t flags) { return flags & win::COINIT_APARTMENTTHREADED; }

}  // namespace

win::HRESULT co_initialize_ex(std::uint32_t flags) noexcept {
  apartment& a = this_thread_apartment;
  if (a.count == 0) {
    a.mode = mode_of(flags);
    a.count = 1;
    return win::S_OK;
  }
  if (a.mode != mode_of(flags)) return win::RPC_E_CHANGED_MODE;
  ++a.count;
  return win::S_FALSE;
}

void co_uninitialize() noexcept {
  apartment& a = this_thread_apartment;
  if (a.count > 0) --a.count;
}

unsigned co_initialize_count() noexcept { return this_thread_apartment.count; }

}  // namespace vrl::platform
