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
    rlimit files{}, size{}, processes{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    ::getrlimit(RLIMIT_FSIZE, &size);
    ::getrlimit(RLIMIT_NPROC, &processes);
    const rlimit lowFiles{32, files.rlim_max}, lowSize{65536, size.rlim_max},
        lowProcesses{processes.rlim_max - 1, processes.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &lowFiles);
    ::setrlimit(RLIMIT_FSIZE, &lowSize);
    ::setrlimit(RLIMIT_NPROC, &lowProcesses);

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
    ::getrlimit(RLIMIT_NOFILE, &files);
    ::getrlimit(RLIMIT_FSIZE, &size);
    if (files.rlim_cur != files.rlim_max) wrong |= 8;
    if (size.rlim_cur != size.rlim_max) wrong |= 16;
    ::getrlimit(RLIMIT_NPROC, &processes);
    if (processes.rlim_cur != processes.rlim_max) wrong |= 32;
    ::_exit(wrong);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  const int wrong = WEXITSTATUS(status);
  EXPECT_EQ(wrong & 1, 0) << "SIGCHLD, SIGINT or SIGTERM stayed ignored";
  EXPECT_EQ(wrong & 2, 0) << "SIGXFSZ would end the run";
  EXPECT_EQ(wrong & 4, 0) << "signals stayed blocked";
  EXPECT_EQ(wrong & 8, 0) << "the soft descriptor limit stayed low";
  EXPECT_EQ(wrong & 16, 0) << "the soft file-size limit stayed low";
  EXPECT_EQ(wrong & 32, 0) << "the soft limit of processes stayed low";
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
