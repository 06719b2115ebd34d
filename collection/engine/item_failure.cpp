/*
 * Turns the exception that ended a piece of work, or the shortages that work met, into one
 * Win32-style reason code, and records which resource ran short. ReasonOfFailure rethrows the
 * stored exception and lets the order of the catch clauses pick the case. The helper noted records
 * the shortage and hands its code back in one step.
 */
#include "collection/engine/item_failure.h"

#include <cerrno>
#include <new>
#include <system_error>

#include "core/exceptions.h"
#include "platform/win32.h"

namespace vrl::support_fwk {
namespace {

std::uint32_t noted(platform::shortage kind, std::uint32_t reason) noexcept {
  platform::note_shortage(kind);
  return reason;
}

}  // namespace

std::uint32_t ReasonOfFailure(const std::exception_ptr& failure) noexcept {
  if (!failure) return 0;
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return noted(platform::shortage::memory, win::ERROR_NOT_ENOUGH_MEMORY);
  } catch (const std::system_error& e) {
    // std::thread's own way of saying that no thread could start.
    if (e.code() == std::errc::resource_unavailable_try_again)
      return noted(platform::shortage::processes, win::ERROR_NO_PROC_SLOTS);
    // Only errno-style categories are read as a shortage; note_shortage_of_errno decides and
    // records, and any code it accepts other than ENOMEM is reported as the open-file limit.
    if (e.code().category() == std::generic_category() ||
        e.code().category() == std::system_category()) {
      if (platform::note_shortage_of_errno(e.code().value()))
        return e.code().value() == ENOMEM ? win::ERROR_NOT_ENOUGH_MEMORY
                                          : win::ERROR_TOO_MANY_OPEN_FILES;
    }
    return win::ERROR_UNHANDLED_EXCEPTION;
  } catch (const exceptions::fatal&) {
    return win::ERROR_UNHANDLED_EXCEPTION;
  } catch (const exceptions::error& e) {
    // The network monitors carry a Win32 code in an HRESULT (facility 7).
    auto code = static_cast<std::uint32_t>(e.code());
    // E.g. 0x8007000E becomes 14 and is reported as memory.
    if ((code & 0xFFFF0000u) == 0x80070000u) code &= 0xFFFFu;
    switch (code) {
      case win::ERROR_NOT_ENOUGH_MEMORY:
      case win::ERROR_OUTOFMEMORY:
        return noted(platform::shortage::memory, win::ERROR_NOT_ENOUGH_MEMORY);
      case win::ERROR_NO_PROC_SLOTS:
        return noted(platform::shortage::processes, win::ERROR_NO_PROC_SLOTS);
      case win::ERROR_TOO_MANY_OPEN_FILES:
        return noted(platform::shortage::descriptors, win::ERROR_TOO_MANY_OPEN_FILES);
      // Any other code is one of the collectors' plain errors and gives 0.
      default:
        return 0;
    }
  } catch (...) {
    return win::ERROR_UNHANDLED_EXCEPTION;
  }
}

std::uint32_t ReasonOfShortages(const platform::shortage_counts& met) noexcept {
  if (met[platform::shortage::memory] != 0) return win::ERROR_NOT_ENOUGH_MEMORY;
  if (met[platform::shortage::processes] != 0) return win::ERROR_NO_PROC_SLOTS;
  if (met[platform::shortage::descriptors] != 0) return win::ERROR_TOO_MANY_OPEN_FILES;
  return 0;
}

}  // namespace vrl::support_fwk
