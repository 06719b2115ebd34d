/*
 * Answers from a relaxed atomic flag that is false until a test sets it; no system query is made.
 */
#include <atomic>

#include "platform/process_protection.h"

namespace vrl::systools {
namespace {
std::atomic<bool> g_protected_ForTesting{false};
}  // namespace

bool is_protected_process_light() noexcept {
  return g_protected_ForTesting.load(std::memory_order_relaxed);
}

void set_protected_process_light_ForTesting(bool value) noexcept {
  g_protected_ForTesting.store(value, std::memory_order_relaxed);
}

}  // namespace vrl::systools
