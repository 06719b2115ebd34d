#include "core/internal/guarded_call.h"

#include <setjmp.h>
#include <signal.h>

#include "platform/win32.h"

namespace vrl::root::detail {
namespace {

struct guard_frame {
  sigjmp_buf jump;
  guard_frame* previous = nullptr;
  fault_record fault;
};

// The innermost guard of this thread. Initial-exec so that the signal handler
// reads it without calling into the dynamic linker.
__attribute__((tls_model("initial-exec"))) thread_local guard_frame* t_frame = nullptr;

constexpr int guarded_signals[] = {SIGSEGV, SIGBUS, SIGILL};

// The handlers that were installed before ours; written before ours goes in.
struct sigaction previous_actions[3];

int slot_of(int signal_number) {
  for (int i = 0; i < 3; ++i) {
    if (guarded_signals[i] == signal_number) return i;
  }
  return -1;
}

// A signal that is not ours goes where it would have gone without us.
void chain(int signal_number, siginfo_t* info, void* ucontext) {
  const int slot = slot_of(signal_number);
  const struct sigaction& old = previous_actions[slot < 0 ? 0 : slot];
  if (slot >= 0 && old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
    if (old.sa_flags & SA_SIGINFO) {
      old.sa_sigaction(signal_number, info, ucontext);
    } else {
      old.sa_handler(signal_number);
    }
    return;
  }
  // The default action (a fault cannot be ignored): with it restored, the
  // faulting instruction runs again on return and the kernel ends the
  // process as if we had never been installed. A signal sent with kill()
  // does not repeat, so it is raised again; it stays pending until we return.
  signal(signal_number, SIG_DFL);
  if (info == nullptr || info->si_code <= 0) raise(signal_number);
}

void on_fault(int signal_number, siginfo_t* info, void* ucontext) {
  guard_frame* frame = t_frame;
  // Only faults the kernel raised on this thread inside a guard are ours.
  if (frame != nullptr && info != nullptr && info->si_code > 0) {
    t_frame = frame->previous;
    frame->fault.signal = signal_number;
    frame->fault.address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    siglongjmp(frame->jump, 1);
  }
  chain(signal_number, info, ucontext);
}

// Installs the fault handler once per process, keeping the handlers it
// chains to. Once-per-process object: a function-local static until the
// lifetime singletons take it over.
void install_fault_handler() {
  static const bool installed = [] {
    for (int i = 0; i < 3; ++i) {
      struct sigaction action {};
      action.sa_sigaction = &on_fault;
      action.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigemptyset(&action.sa_mask);
      sigaction(guarded_signals[i], &action, &previous_actions[i]);
    }
    return true;
  }();
  (void)installed;
}

}  // namespace

std::uint32_t guarded_call(guarded_callback* callback) noexcept {
  if (callback == nullptr || callback->function == nullptr) return win::ERROR_BAD_ARGUMENTS;
  install_fault_handler();
  callback->fault = fault_record{};
  guard_frame frame;
  frame.previous = t_frame;
  // The signal mask is saved so that the handler's blocked signal is
  // unblocked again when it jumps back here.
  if (sigsetjmp(frame.jump, 1) != 0) {
    callback->fault = frame.fault;
    return guarded_call_faulted;
  }
  t_frame = &frame;
  const std::uint32_t result = callback->function(*callback);
  t_frame = frame.previous;
  return result;
}

}  // namespace vrl::root::detail
