// The program's entry wrapper and its exit list.
//
// The exit list runs right after the main function's work returns and before
// the C runtime's exit processing: the process on-exit store (module stages
// in longevity order across loaded objects) and the lifetime actions put
// their entries on it. The list never throws: an entry that throws, whatever
// it throws, is reported as an at-exit failure and the list goes on; where
// memory is too short even for that report, the failure is noted without
// allocating. When the process ends through exit() instead, the list does
// not run; the lifetime module's C-runtime hook then runs the at-exit actions
// (core/process/lifetime.h).
#pragma once

#include <atomic>
#include <exception>
#include <functional>

#include "core/exceptions.h"

namespace vrl::main {

// Runs `body` (the GUI entry, or silent mode) and then the exit list, and
// returns body's result for main() to return. An exception from `body`
// leaves without running the list. Call once, from main(), after the
// program's static initialisation.
int run_main(const std::function<int()>& body);

namespace impl {

class exit_list;

// One entry of an exit list.
class at_exit_action_node {
 public:
  // Thrown and caught at once when an entry throws, so that a debugger
  // stopping on throws sees it; it carries the entry's exception. Making it
  // allocates: where that fails, the entry's exception is reported alone.
  class action_failed_exception : public exceptions::fatal {
   public:
    [[gnu::noinline]] explicit action_failed_exception(std::exception_ptr nested)
        : fatal(VRL_RAISE_ADDRESS(), -1,
                "vrl::main::impl::at_exit_action_node::action_failed_exception::"
                "action_failed_exception: atexit action throws exception!"),
          nested_(std::move(nested)) {}
    const std::exception_ptr& nested() const noexcept { return nested_; }

   private:
    std::exception_ptr nested_;
  };

  explicit at_exit_action_node(std::function<void()> action) : action_(std::move(action)) {}

 private:
  friend class exit_list;
  std::function<void()> action_;
  at_exit_action_node* next_ = nullptr;
};

// A lock-free list of entries, run most recent first. Pushing is safe from
// any thread at any time, also while the list runs.
class exit_list {
 public:
  constexpr exit_list() noexcept = default;
  exit_list(const exit_list&) = delete;
  exit_list& operator=(const exit_list&) = delete;

  void push(std::function<void()> action);
  // Pops and runs entries until the list is empty, entries pushed meanwhile
  // included. One run at a time: a run started while another is under way
  // (on any thread) returns at once. Throws nothing but the unwinding of a
  // thread that ends inside an entry (pthread_exit, a cancel).
  void run();

  // Entries that failed where no memory was left to report them (the notice
  // hook threw): each is counted here, and written as a fixed line on the
  // debug-output stand-in.
  unsigned unreported_failures() const noexcept {
    return unreported_.load(std::memory_order_relaxed);
  }

 private:
  // In the handler of an entry's exception.
  void entry_failed() noexcept;

  std::atomic<at_exit_action_node*> head_{nullptr};
  std::atomic<bool> running_{false};
  std::atomic<unsigned> unreported_{0};
};

// The program's exit list, which run_main runs.
void push_exit_action(std::function<void()> action);
void run_exit_list();

}  // namespace impl
}  // namespace vrl::main
