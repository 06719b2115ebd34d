#include "netenv/thread_procedure_wrapper.h"

#include <cxxabi.h>

#include <cstdint>
#include <exception>
#include <new>

#include "core/log/logging_base.h"
#include "netenv/trace_at.h"
#include "platform/shortages.h"

namespace vrl::nevo::internal {
namespace {

constexpr int kMaxRuns = 4;

constexpr trace_site kStlFailure;
constexpr trace_site kGivingUp;
constexpr trace_site kRestarting;

}  // namespace

void run_thread_procedure(run_ref body, std::string (*fn_name)(),
                          std::shared_ptr<log::ILogger> logger, log::trace_channel* channel) {
  const log::logging_base log(std::move(logger), "nevo_thrw");
  const trace_channel_reference trace(channel);
  const bool text_log = channel == nullptr;
  // Empty while it could not be made.
  std::string name;

  for (std::uint8_t runs = 1;; ++runs) {
    try {
      if (name.empty()) name = fn_name();
      body();
      return;
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (const std::exception& e) {
      if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr)
        platform::note_shortage(platform::shortage::memory);
      if (text_log) {
        log.error("thread_procedure_wrapper.exception STL [fn_name:{}, e:'{}']", name, e.what());
      } else {
        trace_at(trace, kStlFailure, 2, name, e);
      }
      if (runs >= kMaxRuns) return;
    } catch (...) {
      if (text_log) log.write_format(log::level::error, std::string_view());
      if (runs >= kMaxRuns) {
        if (text_log) {
          log.error(
              "thread_procedure_wrapper.exception for MAX limit time, terminating thread "
              "[fn_name:{}]",
              name);
        }
        trace_at(trace, kGivingUp, 2, name);
        return;
      }
      if (text_log) {
        log.write_format(log::level::info,
                         "thread_procedure_wrapper.exception trying to start the thread again "
                         "[fn_name:{}]",
                         name);
      }
      trace_at(trace, kRestarting, 5, name);
    }
  }
}

}  // namespace vrl::nevo::internal
