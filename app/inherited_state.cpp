#include "app/inherited_state.h"

#include <signal.h>
#include <sys/resource.h>

#include <initializer_list>

namespace vrl {
namespace {

void SetDisposition(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
}

void RaiseSoftLimit(int resource) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(resource, &limit);
  }
}

}  // namespace

void PutBackInheritedState() {
  for (const int signal : {SIGCHLD, SIGINT, SIGTERM}) SetDisposition(signal, SIG_DFL);
  SetDisposition(SIGXFSZ, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  RaiseSoftLimit(RLIMIT_NOFILE);
  RaiseSoftLimit(RLIMIT_FSIZE);
}

}  // namespace vrl
