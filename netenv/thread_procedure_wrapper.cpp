#include "netenv/thread_procedure_wrapper.h"

#include <cxxabi.h>

#include <cstdint>
#include <exception>

#include "core/log/logging_base.h"
#include "netenv/trace_site.h"

namespace vrl::nevo::internal {
namespace {

constexpr int kMaxRuns = 4;

constexpr trace_site kStlFailure;
constexpr trace_site kGivingUp;
constexpr trace_site kRestarting;

// Holds one reference on the channel for the wrapper's run.
class channel_reference {
 public:
  explicit channel_reference(log::trace_channel* channel) noexcept : channel_(channel) {
    log::trace_channel_add_ref(channel_);
  }
  ~channel_reference() { log::trace_channel_release(channel_); }
  channel_reference(const channel_reference&) = delete;
  channel_reference& operator=(const channel_reference&) = delete;

  log::trace_channel* const* holder() const noexcept { return &channel_; }

 private:
  log::trace_channel* channel_;
};

}  // namespace

void run_thread_procedure(const std::function<void()>& body, const std::string& fn_name,
                          std::shared_ptr<log::ILogger> logger, log::trace_channel* channel) {
  const log::logging_base log(std::move(logger), "nevo_thrw");
  const channel_reference trace(channel);
  const bool text_log = channel == nullptr;

  for (std::uint8_t runs = 1;; ++runs) {
    try {
      body();
      return;
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (const std::exception& e) {
      if (text_log) {
        log.error("thread_procedure_wrapper.exception STL [fn_name:{}, e:'{}']", fn_name, e.what());
      } else if (const auto variant = log::trace_level_enabled(trace.holder(), 2, 0, 0)) {
        log::trace_emit(trace.holder(), kStlFailure.marker(variant), 2, fn_name,
                        std::string(e.what()));
      }
      if (runs >= kMaxRuns) return;
    } catch (...) {
      if (text_log) log.write_format(log::level::error, std::string_view());
      if (runs >= kMaxRuns) {
        if (text_log) {
          log.error(
              "thread_procedure_wrapper.exception for MAX limit time, terminating thread "
              "[fn_name:{}]",
              fn_name);
        }
        if (const auto variant = log::trace_level_enabled(trace.holder(), 2, 0, 0))
          log::trace_emit(trace.holder(), kGivingUp.marker(variant), 2, fn_name);
        return;
      }
      if (text_log) {
        log.write_format(log::level::info,
                         "thread_procedure_wrapper.exception trying to start the thread again "
                         "[fn_name:{}]",
                         fn_name);
      }
      if (const auto variant = log::trace_level_enabled(trace.holder(), 5, 0, 0))
        log::trace_emit(trace.holder(), kRestarting.marker(variant), 5, fn_name);
    }
  }
}

}  // namespace vrl::nevo::internal
