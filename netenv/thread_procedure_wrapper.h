// Runs the body of a long-running thread of the network-environment library
// so that an exception never leaves the thread and a failing body is
// restarted: a body runs at most four times (three restarts, no pause
// between runs); one that returns normally ends the wrapper.
//
// What happens to an exception: a std::exception is logged ("nevo_thrw",
// level 7) or, when the component has a trace channel, traced at level 2;
// after the fourth run the wrapper gives up silently. Anything else is
// logged as an empty error record, then "trying to start the thread again"
// (level 2) or, after the fourth run, "for MAX limit time, terminating
// thread" (level 7), with traces at levels 5 and 2. Thread cancellation
// (forced unwinding) is never swallowed.
//
// The logger and the channel stay referenced until the wrapper returns.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/log/log.h"
#include "core/log/trace.h"
#include "core/text/type_name.h"

namespace vrl::nevo {

namespace internal {
// `fn_name` is the body's printable name in log and trace texts.
void run_thread_procedure(const std::function<void()>& body, const std::string& fn_name,
                          std::shared_ptr<log::ILogger> logger, log::trace_channel* channel);
}  // namespace internal

// Runs (component.*body)(args...) under the rules above. `logger` may be
// empty (the default logger is taken), `channel` may be null. The arguments
// are passed to every run as lvalues of the wrapper's copies.
template <typename Component, typename... Params, typename... Args>
void thread_procedure_wrapper(Component& component, void (Component::*body)(Params...),
                              std::shared_ptr<log::ILogger> logger, log::trace_channel* channel,
                              Args... args) {
  internal::run_thread_procedure([&] { (component.*body)(args...); }, type_name<decltype(body)>(),
                                 std::move(logger), channel);
}

}  // namespace vrl::nevo
