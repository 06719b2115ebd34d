/*
 * Sends debug text to an optional test capture and, when enabled, to standard error, and tells
 * whether a tracer is attached. The enabled flag, the capture and its mutex are function-local
 * statics, made at first use.
 */
#include "platform/debug_output.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace vrl::platform {
namespace {

int initial_state() {
  const char* v = std::getenv("VRL_DEBUG_OUTPUT");
  // Unset, empty or "0" means off; this is read once, when the flag is first used.
  return (v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0) ? 1 : 0;
}

std::atomic<int>& enabled_flag() {
  static std::atomic<int> flag{initial_state()};
  return flag;
}

std::mutex& capture_mutex() {
  static std::mutex m;
  return m;
}

debug_output_capture& capture_slot() {
  static debug_output_capture c;
  return c;
}

}  // namespace

bool is_debugger_present() noexcept {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return false;
  char line[256];
  long tracer = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    // Stops at the first TracerPid line; without one, tracer stays 0 and the answer is false.
    if (std::sscanf(line, "TracerPid: %ld", &tracer) == 1) break;
  }
  std::fclose(status);
  return tracer != 0;
}

bool debug_output_enabled() noexcept { return enabled_flag().load(std::memory_order_relaxed) != 0; }

void set_debug_output_enabled(bool enabled) noexcept {
  enabled_flag().store(enabled ? 1 : 0, std::memory_order_relaxed);
}

void set_debug_output_capture(debug_output_capture capture) {
  std::lock_guard lock(capture_mutex());
  capture_slot() = std::move(capture);
}

void output_debug_string(std::string_view text) noexcept {
  try {
    std::lock_guard lock(capture_mutex());
    // The callback runs with the mutex held; anything it or the lock throws is swallowed.
    if (capture_slot()) capture_slot()(text);
  } catch (...) {
  }
  if (debug_output_enabled()) {
    // One write per text so that lines of several threads do not interleave.
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      const ssize_t n = ::write(STDERR_FILENO, p, left);
      // Partial writes are continued; an error or a zero-byte write drops the rest.
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
}

}  // namespace vrl::platform
