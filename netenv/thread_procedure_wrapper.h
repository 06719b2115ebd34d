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
// Everything a run needs is made inside its handler: the body's printable
// name, the copies of its arguments and the wrapper's own logging (the
// first run makes them), so that a shortage of memory there fails that run
// as a throwing body does (a std::bad_alloc, noted as memory) and never
// leaves the thread.
//
// The logger and the channel stay referenced until the wrapper returns.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "core/log/log.h"
#include "core/log/trace.h"
#include "core/text/type_name.h"

namespace vrl::nevo {

namespace internal {

// A callable of the caller's frame, held without copying or allocating.
class run_ref {
 public:
  template <typename Run>
  explicit run_ref(Run& run) noexcept
      : context_(&run), call_([](void* context) { (*static_cast<Run*>(context))(); }) {}
  void operator()() const { call_(context_); }

 private:
  void* context_;
  void (*call_)(void*);
};

// Runs `body` under the rules above; `fn_name` makes the body's printable
// name in log and trace texts, inside the handler of the first run that
// needs it.
void run_thread_procedure(run_ref body, std::string (*fn_name)(),
                          std::shared_ptr<log::ILogger> logger, log::trace_channel* channel);

}  // namespace internal

// Runs (component.*body)(args...) under the rules above. `logger` may be
// empty (the default logger is taken), `channel` may be null. The arguments
// are passed to every run as lvalues of the wrapper's copies.
template <typename Component, typename... Params, typename... Args>
void thread_procedure_wrapper(Component& component, void (Component::*body)(Params...),
                              std::shared_ptr<log::ILogger> logger, log::trace_channel* channel,
                              const Args&... args) {
  std::optional<std::tuple<Args...>> copies;
  auto run = [&] {
    if (!copies) copies.emplace(args...);
    std::apply([&](Args&... copy) { (component.*body)(copy...); }, *copies);
  };
  internal::run_thread_procedure(internal::run_ref(run), &type_name<decltype(body)>,
                                 std::move(logger), channel);
}

}  // namespace vrl::nevo
