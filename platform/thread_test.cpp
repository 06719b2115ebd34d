#include "platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/last_error.h"
#include "platform/win32.h"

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
