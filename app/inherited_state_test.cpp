#include "app/inherited_state.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <thread>

namespace vrl {
namespace {

// The soft limits a starter may lower, each with its bit of the child's exit
// code. Those at 0 go one below the hard limit: under a sanitizer, whose
// reservations take terabytes of address space, a lower one would fail the
// child's next mapping whether or not it is put back.
constexpr struct {
  int resource;
  rlim_t soft;
  int bit;
  const char* stayedLow;
} kLoweredLimits[] = {
    {RLIMIT_NOFILE, 32, 8, "the soft descriptor limit stayed low"},
    {RLIMIT_FSIZE, 65536, 16, "the soft file-size limit stayed low"},
    {RLIMIT_NPROC, 0, 32, "the soft limit of processes stayed low"},
    {RLIMIT_AS, 0, 64, "the soft limit of the address space stayed low"},
    {RLIMIT_DATA, 0, 128, "the soft limit of the data segment stayed low"},
};

// Whoever starts the program may hand it ignored or blocked signals and low
// soft limits (a shell's trap, sudo, a launcher): what the program relies on
// is put back, in a child that inherited all of it at once.
TEST(InheritedState, WhatTheStarterSetIsPutBack) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (const int signal : {SIGCHLD, SIGINT, SIGTERM}) ::signal(signal, SIG_IGN);
    ::signal(SIGXFSZ, SIG_DFL);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signal : {SIGCHLD, SIGTERM, SIGUSR1}) sigaddset(&blocked, signal);
    ::sigprocmask(SIG_SETMASK, &blocked, nullptr);
    for (const auto& limit : kLoweredLimits) {
      rlimit given{};
      ::getrlimit(limit.resource, &given);
      const rlimit low{limit.soft != 0 ? limit.soft : given.rlim_max - 1, given.rlim_max};
      // Every bit of the exit code is taken: a child that cannot set up dies.
      if (::setrlimit(limit.resource, &low) != 0) ::raise(SIGKILL);
    }

    PutBackInheritedState();

    // Each wrong thing sets its bit of the exit code.
    int wrong = 0;
    const auto disposition = [](int signal) {
      struct sigaction now {};
      ::sigaction(signal, nullptr, &now);
      return now.sa_handler;
    };
    for (const int signal : {SIGCHLD, SIGINT, SIGTERM})
      if (disposition(signal) != SIG_DFL) wrong |= 1;
    if (disposition(SIGXFSZ) != SIG_IGN) wrong |= 2;
    sigset_t now;
    ::sigprocmask(SIG_SETMASK, nullptr, &now);
    for (const int signal : {SIGCHLD, SIGTERM, SIGUSR1})
      if (sigismember(&now, signal)) wrong |= 4;
    for (const auto& limit : kLoweredLimits) {
      rlimit left{};
      ::getrlimit(limit.resource, &left);
      if (left.rlim_cur != left.rlim_max) wrong |= limit.bit;
    }
    ::_exit(wrong);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child could not lower a limit";
  const int wrong = WEXITSTATUS(status);
  EXPECT_EQ(wrong & 1, 0) << "SIGCHLD, SIGINT or SIGTERM stayed ignored";
  EXPECT_EQ(wrong & 2, 0) << "SIGXFSZ would end the run";
  EXPECT_EQ(wrong & 4, 0) << "signals stayed blocked";
  for (const auto& limit : kLoweredLimits) EXPECT_EQ(wrong & limit.bit, 0) << limit.stayedLow;
}

// Under a limit of memory that remains, a thread started afterwards (the
// item workers' std::thread too) gets a stack of kLimitedThreadStack: each
// counts whole against that limit. Without one, nothing changes.
TEST(InheritedState, UnderALimitOfMemoryThreadsGetSmallStacks) {
  for (const int resource : {-1, int{RLIMIT_AS}, int{RLIMIT_DATA}}) {
    SCOPED_TRACE(resource < 0 ? "no limit" : resource == RLIMIT_AS ? "RLIMIT_AS" : "RLIMIT_DATA");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Finite, and far above what the process uses.
      const rlimit limit{RLIM_INFINITY - 1, RLIM_INFINITY - 1};
      if (resource >= 0 && ::setrlimit(resource, &limit) != 0) ::_exit(100);
      PutBackInheritedState();
      std::size_t stack = 0;
      std::thread([&stack] {
        pthread_attr_t attributes;
        if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return;
        ::pthread_attr_getstacksize(&attributes, &stack);
        ::pthread_attr_destroy(&attributes);
      }).join();
      ::_exit(stack == 0 ? 101 : stack <= kLimitedThreadStack ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_LT(WEXITSTATUS(status), 100) << "the child could not look";
    EXPECT_EQ(WEXITSTATUS(status), resource < 0 ? 0 : 1);
  }
}

}  // namespace
}  // namespace vrl
