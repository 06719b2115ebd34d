/*
 * Resets the signal dispositions, signal mask and soft resource limits a process inherits, then
 * caps the default thread stack size while a memory limit remains. PutBackInheritedState raises
 * the soft limits before fitting stacks, so the stack check sees only limits that raising cannot
 * remove.
 */
#include "app/inherited_state.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstddef>
#include <initializer_list>

namespace vrl {
namespace {

// No flags and an empty mask: only the handler changes.
void SetDisposition(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
}

void RaiseSoftLimit(int resource) {
  rlimit limit{};
  // A failed read or write leaves the limit as it was, silently.
  if (::getrlimit(resource, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(resource, &limit);
  }
}

// A limit that cannot be read counts as none.
bool Limited(int resource) {
  rlimit limit{};
  return ::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

}  // namespace

void FitThreadStacksToMemoryLimit() {
  if (!Limited(RLIMIT_AS) && !Limited(RLIMIT_DATA)) return;
  pthread_attr_t attributes;
  if (::pthread_getattr_default_np(&attributes) != 0) return;
  // 0: the C library's own, the size of RLIMIT_STACK where that is finite.
  std::size_t size = 0;
  rlimit stack{};
  // With an 8 MiB RLIMIT_STACK, size becomes 8388608, which exceeds 524288, so the 512 KiB default
  // is set; an unlimited RLIMIT_STACK leaves size 0, which is capped too.
  if (::pthread_attr_getstacksize(&attributes, &size) == 0 && size == 0 &&
      ::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY)
    size = static_cast<std::size_t>(stack.rlim_cur);
  if ((size == 0 || size > kLimitedThreadStack) &&
      ::pthread_attr_setstacksize(&attributes, kLimitedThreadStack) == 0)
    ::pthread_setattr_default_np(&attributes);
  ::pthread_attr_destroy(&attributes);
}

void PutBackInheritedState() {
  for (const int signal : {SIGCHLD, SIGINT, SIGTERM}) SetDisposition(signal, SIG_DFL);
  SetDisposition(SIGXFSZ, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  for (const int resource : {RLIMIT_NOFILE, RLIMIT_FSIZE, RLIMIT_AS, RLIMIT_DATA, RLIMIT_NPROC})
    RaiseSoftLimit(resource);
  FitThreadStacksToMemoryLimit();
}

}  // namespace vrl
