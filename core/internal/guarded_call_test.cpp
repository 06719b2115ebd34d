/*
 * These tests check that guarded_call returns the callback's own result, or guarded_call_faulted
 * with the signal and address recorded, and that it rejects a missing record or function. They
 * also check that guards nest, that threads fault independently, and that a fault outside any
 * guard reaches the handler installed earlier. Faults come from reading a PROT_NONE page or from a
 * trap instruction.
 */
#include "core/internal/guarded_call.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/win32.h"

namespace vrl::root::detail {
namespace {

// The volatile read forces the load to execute, so a forbidden address really faults rather than
// being optimised away.
std::uint8_t read_byte(const void* p) { return *static_cast<const volatile std::uint8_t*>(p); }

// An inaccessible page.
class forbidden_page {
 public:
  // One PROT_NONE page: any read of it raises SIGSEGV with si_addr at the page start, which the
  // address check compares against.
  forbidden_page()
      : size_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))),
        base_(mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
  ~forbidden_page() { munmap(base_, size_); }
  void* get() const { return base_; }

 private:
  std::size_t size_;
  void* base_;
};

// Adding 1000 makes a successful read of 7 return 1007, which neither the byte itself nor the
// fault code can be.
std::uint32_t touch(guarded_callback& self) { return read_byte(self.context) + 1000; }
std::uint32_t answer(guarded_callback&) { return 42; }
// __builtin_trap executes an undefined instruction on x86, which raises SIGILL.
[[noreturn]] std::uint32_t illegal(guarded_callback&) { __builtin_trap(); }

TEST(GuardedCall, ReturnsTheCallbackResultOrTheFaultAndWhere) {
  forbidden_page page;
  std::uint8_t readable = 7;

  guarded_callback ok{&touch, &readable};
  EXPECT_EQ(guarded_call(&ok), 1007u);
  EXPECT_EQ(ok.fault.signal, 0);

  guarded_callback segv{&touch, page.get()};
  EXPECT_EQ(guarded_call(&segv), guarded_call_faulted);
  EXPECT_EQ(segv.fault.signal, SIGSEGV);
  EXPECT_EQ(segv.fault.address, reinterpret_cast<std::uintptr_t>(page.get()));

  guarded_callback ill{&illegal, nullptr};
  EXPECT_EQ(guarded_call(&ill), guarded_call_faulted);
  EXPECT_EQ(ill.fault.signal, SIGILL);

  // The guard is left intact for the next call.
  guarded_callback again{&answer, nullptr};
  EXPECT_EQ(guarded_call(&again), 42u);
}

TEST(GuardedCall, MissingRecordOrFunctionIsBadArguments) {
  EXPECT_EQ(guarded_call(nullptr), win::ERROR_BAD_ARGUMENTS);
  guarded_callback empty;
  EXPECT_EQ(guarded_call(&empty), win::ERROR_BAD_ARGUMENTS);
}

struct nested {
  void* page;
  std::uint32_t inner_result = 0;
};

std::uint32_t fault_inside_inner_guard(guarded_callback& self) {
  auto* n = static_cast<nested*>(self.context);
  guarded_callback inner{&touch, n->page};
  n->inner_result = guarded_call(&inner);
  // The inner guard has already returned and popped its frame, so this second fault unwinds to the
  // outer guard.
  return read_byte(n->page);  // the outer guard takes this one
}

TEST(GuardedCall, GuardsNest) {
  forbidden_page page;
  nested n{page.get()};
  guarded_callback outer{&fault_inside_inner_guard, &n};
  EXPECT_EQ(guarded_call(&outer), guarded_call_faulted);
  EXPECT_EQ(n.inner_result, guarded_call_faulted);
}

TEST(GuardedCall, ThreadsFaultIndependently) {
  forbidden_page page;
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  // 8 threads each take 200 faults; each thread's innermost guard is thread-local, so every fault
  // returns to its own thread.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        guarded_callback c{&touch, page.get()};
        if (guarded_call(&c) == guarded_call_faulted) faults.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(faults.load(), 8 * 200);
}

void earlier_handler(int, siginfo_t*, void*) { _exit(42); }

void fault_outside_guard_after_installing_earlier_handler() {
  struct sigaction action {};
  action.sa_sigaction = &earlier_handler;
  action.sa_flags = SA_SIGINFO;
  sigaction(SIGSEGV, &action, nullptr);
  guarded_callback c{&answer, nullptr};
  // The threadsafe death-test style runs this in a fresh process, so the guard's handler is
  // installed here, after earlier_handler, and records earlier_handler as the one to chain to.
  guarded_call(&c);  // installs the guard's handler over the earlier one
  forbidden_page page;
  // This fault is outside any guard, so on_fault chains to earlier_handler, which exits with 42.
  read_byte(page.get());
}

// A fault outside any guard reaches the handler that was installed first.
TEST(GuardedCallDeathTest, FaultOutsideAGuardChainsToTheEarlierHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fault_outside_guard_after_installing_earlier_handler(), ::testing::ExitedWithCode(42),
              "");
}

}  // namespace
}  // namespace vrl::root::detail
