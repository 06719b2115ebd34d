#include "netenv/thread_procedure_wrapper.h"

#include <cxxabi.h>

#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string_view>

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
  const trace_channel_reference trace(channel);
  const bool text_log = channel == nullptr;
  // Made by the first run, inside its handler: without a logger of its own
  // it takes the process's empty logger, whose first use allocates it.
  // Empty while it could not be made, and nothing is logged then.
  std::optional<log::logging_base> log;
  // Empty while it could not be made.
  std::string name;

  for (std::uint8_t runs = 1;; ++runs) {
    try {
      if (!log) log.emplace(logger, "nevo_thrw");
      if (name.empty()) name = fn_name();
      body();
      return;
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (const std::exception& e) {
      if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr)
        platform::note_shortage(platform::shortage::memory);
      if (!text_log) {
        trace_at(trace, kStlFailure, 2, name, e);
      } else if (log) {
        log->error("thread_procedure_wrapper.exception STL [fn_name:{}, e:'{}']", name, e.what());
      }
      if (runs >= kMaxRuns) return;
    } catch (...) {
      const bool logs = text_log && log;
      if (logs) log->write_format(log::level::error, std::string_view());
      if (runs >= kMaxRuns) {
        if (logs) {
          log->error(
              "thread_procedure_wrapper.exception for MAX limit time, terminating thread "
              "[fn_name:{}]",
              name);
        }
        trace_at(trace, kGivingUp, 2, name);
        return;
      }
      if (logs) {
        log->write_format(log::level::info,
                          "thread_procedure_wrapper.exception trying to start the thread again "
                          "[fn_name:{}]",
                          name);
      }
      trace_at(trace, kRestarting, 5, name);
    }
  }
}

}  // namespace vrl::nevo::internal
