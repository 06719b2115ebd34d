/*
 * Runs COM's per-thread start and, when the scope ends, its undo on the same thread; the
 * destructor undoes only after set_initialized has been reached.
 */
#include "core/process/co_initializer.h"

#include "core/exceptions.h"
#include "platform/com.h"

namespace vrl::wrappers {

namespace detail {

void initializer::set_initialized() noexcept {
  initialized_ = true;
  thread_id_ = std::this_thread::get_id();
}

initializer::~initializer() {
  if (initialized_) {
    if (thread_id_ == std::this_thread::get_id()) {
      undo_();
    } else {
      exceptions::report_fatal(undo_name_);
    }
  }
}

}  // namespace detail

co_initializer::co_initializer(std::uint32_t flags)
    : initializer([] { platform::co_uninitialize(); }, "CoUninitialize") {
  const win::HRESULT result = platform::co_initialize_ex(flags);
  if (result == win::RPC_E_CHANGED_MODE) return;
  if (win::failed(result)) throw exceptions::error(result, "CoInitializeEx");
  // This is the last step, so a throw above leaves initialized_ false and the destructor does
  // nothing.
  set_initialized();
}

}  // namespace vrl::wrappers
