/*
 * Releases a registration token under the notification lock; a lock failure while destroying is
 * reported as fatal.
 */
#include "netenv/reg_holder.h"

#include <system_error>

#include "core/exceptions.h"

namespace vrl {

registration_token::~registration_token() {
  try {
    unregister();
  } catch (const std::system_error& e) {
    exceptions::report_fatal(e.what());
  }
}

void registration_token::unregister() {
  if (!notify_lock_) return;
  // Keeps the mutex alive after notify_lock_ is reset below.
  const std::shared_ptr<std::recursive_mutex> lock_owner = notify_lock_;
  std::lock_guard<std::recursive_mutex> lock(*lock_owner);
  entry_.reset();
  notify_lock_.reset();
}

}  // namespace vrl
