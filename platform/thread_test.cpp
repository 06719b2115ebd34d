#include "platform/thread.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/debug_output.h"
#include "platform/last_error.h"
#include "platform/shortages.h"
#include "platform/win32.h"

// How many thread-local destructors the calling thread registered. glibc
// allocates each registration and ends the process where it cannot: a
// thread that memory runs short on must not need one.
thread_local int t_destructors_registered = 0;

extern "C" int __cxa_thread_atexit(void (*destructor)(void*), void* object,
                                   void* library) noexcept {
  using Register = int (*)(void (*)(void*), void*, void*);
  static const auto registers =
      reinterpret_cast<Register>(::dlsym(RTLD_NEXT, "__cxa_thread_atexit"));
  ++t_destructors_registered;
  return registers(destructor, object, library);
}

namespace vrl::platform {
namespace {

using win::WAIT_TIMEOUT;

TEST(GatedThread, RunsItsBodyOnlyOnceTheGateOpensAndItsHandleSignalsTheEnd) {
  std::atomic<int> ran{0};
  std::atomic<std::uint32_t> id_inside{0};
  const basic_shared_handle go = create_event(true, false);
  gated_thread thread;
  ASSERT_EQ(thread.create([&] {
    id_inside = current_thread_id();
    ++ran;
    wait_one(go, win::INFINITE);
  }),
            0);
  EXPECT_NE(thread.id(), 0u);
  EXPECT_NE(thread.id(), current_thread_id());
  EXPECT_EQ(thread_id_of(thread.handle()), thread.id());
  EXPECT_EQ(ran.load(), 0);

  thread.open();
  EXPECT_EQ(wait_one(thread.handle(), 0), WAIT_TIMEOUT);
  set_event(go);
  EXPECT_EQ(wait_one(thread.handle(), win::INFINITE), 0u);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(id_inside.load(), thread.id());
}

// start_thread fails as the system fails a start, told as gated_thread's
// are (here under a limit of memory, of the address space or of the data
// segment alike, with the limit of processes far: memory), and only for the
// starts a test asks to fail. In a child, where the limit can be set.
TEST(StartThread, AStartTheSystemRefusesThrowsWhatRefusedIt) {
  for (const int resource : {int{RLIMIT_AS}, int{RLIMIT_DATA}}) {
    SCOPED_TRACE(resource == RLIMIT_AS ? "RLIMIT_AS" : "RLIMIT_DATA");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const rlimit memory{RLIM_INFINITY - 1, RLIM_INFINITY - 1};
      if (::setrlimit(resource, &memory) != 0) ::_exit(100);
      fail_thread_starts_ForTesting(EAGAIN, 1, 1);
      int wrong = 0;
      std::atomic<int> ran{0};
      const auto start = [&ran]() -> int {
        try {
          start_thread([&ran] { ++ran; }).join();
          return 0;
        } catch (const std::system_error& e) {
          return e.code() == std::errc::not_enough_memory ? ENOMEM : -1;
        }
      };
      if (start() != 0) wrong |= 1;
      if (start() != ENOMEM) wrong |= 2;
      if (start() != 0) wrong |= 4;
      gated_thread gated;
      fail_thread_starts_ForTesting(EAGAIN, 1);
      if (gated.create([] {}) != ENOMEM) wrong |= 8;
      if (ran != 2) wrong |= 16;
      ::_exit(wrong);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 100) << "cannot set a limit of memory";
    EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "the start before the failing one failed";
    EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "the refused start was not told as memory";
    EXPECT_EQ(WEXITSTATUS(status) & 4, 0) << "a start after the failing one failed";
    EXPECT_EQ(WEXITSTATUS(status) & 8, 0) << "gated_thread's start was not told as memory";
    EXPECT_EQ(WEXITSTATUS(status) & 16, 0) << "not each started thread ran";
  }
}

// Whatever a thread's body throws ends that thread, never the process: a
// std::bad_alloc counts as memory that ran short, and each end is told on
// the debug output.
TEST(StartThread, ABodyThatThrowsEndsItsThreadNotTheProcess) {
  std::mutex mutex;
  std::vector<std::string> told;
  set_debug_output_capture([&](std::string_view text) {
    const std::lock_guard lock(mutex);
    told.emplace_back(text);
  });
  const shortage_counts before = shortages();
  start_thread([] { throw std::bad_alloc(); }).join();
  const shortage_counts after_memory = shortages();
  start_thread([] { throw 7; }).join();
  const shortage_counts after_other = shortages();
  set_debug_output_capture({});
  EXPECT_GE(after_memory.since(before)[shortage::memory], 1u);
  EXPECT_EQ(after_other.since(after_memory)[shortage::memory], 0u);
  const std::lock_guard lock(mutex);
  const std::vector<std::string> expected = {"a thread's work ended for want of memory\n",
                                             "a thread's work ended by an exception\n"};
  EXPECT_EQ(told, expected);
}

TEST(GatedThread, AThreadWhoseGateIsNeverOpenedEndsWithoutRunning) {
  std::atomic<bool> ran{false};
  basic_shared_handle handle;
  {
    gated_thread thread;
    ASSERT_EQ(thread.create([&] { ran = true; }), 0);
    handle = thread.handle();
  }
  EXPECT_EQ(wait_one(handle, win::INFINITE), 0u);
  EXPECT_FALSE(ran.load());
}

// Records, from its destructor, that the thread's thread-locals are gone.
struct LateLocal {
  std::atomic<bool>* destroyed = nullptr;
  ~LateLocal() {
    if (destroyed != nullptr) *destroyed = true;
  }
};

TEST(ThreadHandle, AThreadNotCreatedHereSignalsItsHandleAfterItsThreadLocalsAreGone) {
  std::atomic<bool> destroyed{false};
  basic_shared_handle handle;
  std::atomic<bool> handed{false};
  std::thread raw([&] {
    handle = current_thread_handle();
    static thread_local LateLocal late;
    late.destroyed = &destroyed;
    handed = true;
  });
  raw.detach();
  while (!handed.load()) std::this_thread::yield();
  EXPECT_EQ(wait_one(handle, win::INFINITE), 0u);
  EXPECT_TRUE(destroyed.load());
  EXPECT_EQ(current_thread_handle(), current_thread_handle());
}

// What a thread keeps here (its record, whose end signals its handle, and
// its names) ends with the thread without a thread-local destructor, in a
// thread created here and in one that is not.
TEST(ThreadState, EndsWithItsThreadWithoutAThreadLocalDestructor) {
  const auto use = [](int& registered, basic_shared_handle& handle) {
    set_thread_description(L"state of its own");
    handle = current_thread_handle();
    EXPECT_EQ(get_thread_description(), L"state of its own");
    registered = t_destructors_registered;
  };
  int registered = -1;
  basic_shared_handle handle;
  gated_thread created;
  ASSERT_EQ(created.create([&] { use(registered, handle); }), 0);
  created.open();
  ASSERT_EQ(wait_one(created.handle(), win::INFINITE), 0u);
  EXPECT_EQ(registered, 0) << "a thread created here";
  EXPECT_EQ(handle, created.handle());

  registered = -1;
  std::thread raw([&] { use(registered, handle); });
  raw.join();
  EXPECT_EQ(registered, 0) << "a thread not created here";
  EXPECT_EQ(wait_one(handle, 0), 0u);
}

TEST(ThreadDescription, IsKeptWholeWhileTheKernelGetsFifteenBytesOfWholeCharacters) {
  std::wstring description;
  std::string kernel_name(32, '\0');
  std::thread t([&] {
    set_thread_description(L"global_task_proc - scan \u00e9l\u00e8ve");
    description = get_thread_description();
    pthread_getname_np(pthread_self(), kernel_name.data(), kernel_name.size());
  });
  t.join();
  EXPECT_EQ(description, L"global_task_proc - scan \u00e9l\u00e8ve");
  EXPECT_STREQ(kernel_name.c_str(), "global_task_pro");

  std::thread u([&] {
    // 14 bytes and a 2-byte character: the character does not fit.
    set_thread_description(L"abcdefghijklmn\u00e9");
    pthread_getname_np(pthread_self(), kernel_name.data(), kernel_name.size());
  });
  u.join();
  EXPECT_STREQ(kernel_name.c_str(), "abcdefghijklmn");
}

TEST(ThreadPriority, IsRecordedAsSetAndBackgroundModeIsTheCallingThreadsAlone) {
  std::thread t([] {
    const basic_shared_handle self = current_thread_handle();
    EXPECT_EQ(get_thread_priority(self), win::THREAD_PRIORITY_NORMAL);
    EXPECT_TRUE(set_thread_priority(self, win::THREAD_PRIORITY_BELOW_NORMAL));
    EXPECT_EQ(get_thread_priority(self), win::THREAD_PRIORITY_BELOW_NORMAL);
    EXPECT_TRUE(set_thread_priority(self, win::THREAD_PRIORITY_HIGHEST));
    EXPECT_EQ(get_thread_priority(self), win::THREAD_PRIORITY_HIGHEST);
    EXPECT_FALSE(set_thread_priority(self, 7));
    EXPECT_EQ(win::get_last_error(), win::ERROR_INVALID_PARAMETER);

    EXPECT_TRUE(set_thread_priority(self, win::THREAD_MODE_BACKGROUND_BEGIN));
    EXPECT_EQ(get_thread_priority(self), win::THREAD_PRIORITY_IDLE);
    EXPECT_TRUE(set_thread_priority(self, win::THREAD_MODE_BACKGROUND_END));
    EXPECT_EQ(get_thread_priority(self), win::THREAD_PRIORITY_HIGHEST);

    EXPECT_TRUE(set_thread_priority(self, win::THREAD_PRIORITY_LOWEST));
    restore_normal_priority(self);
    EXPECT_EQ(get_thread_priority(self), win::THREAD_PRIORITY_NORMAL);
  });
  t.join();

  gated_thread other;
  ASSERT_EQ(other.create([] {}), 0);
  EXPECT_FALSE(set_thread_priority(other.handle(), win::THREAD_MODE_BACKGROUND_BEGIN));
  EXPECT_EQ(win::get_last_error(), win::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(get_thread_priority(create_event(true, false)), win::THREAD_PRIORITY_ERROR_RETURN);
}

}  // namespace
}  // namespace vrl::platform
