#include "core/process/main_exit.h"

#include <memory>

namespace vrl::main {

namespace impl {

namespace {
// Trivially destructible: the C runtime never destroys it.
constinit exit_list g_program_exit_list;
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
    } catch (const std::exception&) {
      try {
        throw at_exit_action_node::action_failed_exception(std::current_exception());
      } catch (const at_exit_action_node::action_failed_exception& failed) {
        report_atexit_failure(failed.nested());  // the notice names what failed
      }
    }
  }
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
