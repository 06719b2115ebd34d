/*
 * Lets the holder's destructor and move assignment release without throwing: failures become
 * fatal-condition reports, and the holder is cleared either way.
 */
#include "core/process/registration.h"

#include <exception>

#include "core/exceptions.h"

namespace vrl {

void registration_holder::release_noexcept() noexcept {
  try {
    release();
  } catch (const std::exception& e) {
    exceptions::report_fatal(e.what());
  } catch (...) {
    exceptions::report_fatal("registration_holder: unregistration failed");
  }
  clear();
}

}  // namespace vrl
