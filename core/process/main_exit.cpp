#include "core/process/main_exit.h"

#include <cxxabi.h>

#include <memory>

#include "platform/debug_output.h"

namespace vrl::main {

namespace impl {

namespace {
// Trivially destructible: the C runtime never destroys it.
constinit exit_list g_program_exit_list;

constexpr char kUnreportedLine[] =
    "vrl notice: Atexit action throws exception! (no memory was left to report it)\n";
}  // namespace

void exit_list::push(std::function<void()> action) {
  auto* node = new at_exit_action_node(std::move(action));
  at_exit_action_node* head = head_.load(std::memory_order_relaxed);
  do {
    node->next_ = head;
  } while (!head_.compare_exchange_weak(head, node, std::memory_order_release,
                                        std::memory_order_relaxed));
}

void exit_list::run() {
  if (running_.exchange(true, std::memory_order_acquire)) return;
  struct done_guard {
    std::atomic<bool>& running;
    ~done_guard() { running.store(false, std::memory_order_release); }
  } guard{running_};
  for (;;) {
    // Only this run frees nodes, so the head read here stays valid.
    at_exit_action_node* node = head_.load(std::memory_order_acquire);
    if (node == nullptr) break;
    if (!head_.compare_exchange_weak(node, node->next_, std::memory_order_acquire,
                                     std::memory_order_relaxed))
      continue;
    std::unique_ptr<at_exit_action_node> owner(node);
    try {
      owner->action_();
    } catch (const abi::__forced_unwind&) {
      throw;  // the thread ends (pthread_exit, a cancel): its unwinding goes on
    } catch (...) {
      entry_failed();
    }
  }
}

void exit_list::entry_failed() noexcept {
  // Takes a reference: allocates nothing.
  const std::exception_ptr caught = std::current_exception();
  bool reported = false;
  try {
    throw at_exit_action_node::action_failed_exception(caught);
  } catch (const at_exit_action_node::action_failed_exception& failed) {
    reported = report_atexit_failure(failed.nested());  // the notice names what failed
  } catch (...) {
    reported = report_atexit_failure(caught);
  }
  if (reported) return;
  unreported_.fetch_add(1, std::memory_order_relaxed);
  platform::output_debug_string(kUnreportedLine);
}

void push_exit_action(std::function<void()> action) { g_program_exit_list.push(std::move(action)); }

void run_exit_list() { g_program_exit_list.run(); }

}  // namespace impl

int run_main(const std::function<int()>& body) {
  const int result = body();
  impl::run_exit_list();
  return result;
}

}  // namespace vrl::main
