// Replaces every form of operator new and delete of the test program that
// links it (failing_allocations.h). The memory itself is the C library's
// (the sanitizers' where they run), so what they check of it stays checked
// but for new and delete mismatches. ThreadSanitizer's operators cannot be
// replaced (they are not weak): its builds keep them, and count nothing.
#include "testing/failing_allocations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VRL_KEEPS_OPERATOR_NEW 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define VRL_KEEPS_OPERATOR_NEW 1
#endif

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_counted{0};
std::atomic<std::uint64_t> g_refused{0};
// The allocations refused: from the first to before the last, by count.
std::atomic<std::uint64_t> g_first{0};
std::atomic<std::uint64_t> g_last{0};
// The bytes standard output held as the first allocation was refused; -1
// while none was.
std::atomic<long long> g_outputAtRefusal{-1};
// $VRL_ALLOCATION_RECORD, or empty.
char g_record[4096];
// The refusals came from $VRL_FAIL_ALLOCATIONS.
std::atomic<bool> g_fromEnvironment{false};

// What $VRL_FAIL_ALLOCATIONS counts its first refusal from, until it is met.
enum Anchor : int { kMet, kOutput, kSize };
std::atomic<int> g_anchor{kMet};
std::uint64_t g_anchorSize = 0;
// The refusals from the anchor on: the first's distance from it, how many.
std::uint64_t g_fromAnchor = 0;
std::uint64_t g_burst = 0;

#ifndef VRL_KEEPS_OPERATOR_NEW

// Called for the n-th allocation, of `size` bytes, while an anchor is
// awaited.
void awaitAnchor(std::uint64_t n, std::size_t size) noexcept {
  const int awaited = g_anchor.load(std::memory_order_relaxed);
  if (awaited == kMet) return;
  struct stat output {};
  const bool met = awaited == kOutput ? ::fstat(STDOUT_FILENO, &output) == 0 && output.st_size > 0
                                      : size == g_anchorSize;
  int expected = awaited;
  if (!met || !g_anchor.compare_exchange_strong(expected, kMet)) return;
  g_last.store(0);
  g_first.store(n + g_fromAnchor);
  g_last.store(n + g_fromAnchor + g_burst);
}

bool refusedNow(std::size_t size) noexcept {
  if (!g_counting.load(std::memory_order_relaxed)) return false;
  const std::uint64_t n = g_counted.fetch_add(1, std::memory_order_relaxed) + 1;
  awaitAnchor(n, size);
  if (n < g_first.load(std::memory_order_relaxed) || n >= g_last.load(std::memory_order_relaxed))
    return false;
  if (g_refused.fetch_add(1, std::memory_order_relaxed) == 0) {
    struct stat output {};
    g_outputAtRefusal.store(::fstat(STDOUT_FILENO, &output) == 0 ? output.st_size : 0);
  }
  return true;
}

// operator new's own loop: while the memory is refused, the new handler may
// make room (the allocation is asked for again) or end the attempt.
void* allocate(std::size_t size, std::size_t alignment) {
  if (size == 0) size = 1;
  for (;;) {
    void* memory = nullptr;
    if (!refusedNow(size)) {
      if (alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
        memory = std::malloc(size);
      } else if (::posix_memalign(&memory, alignment, size) != 0) {
        memory = nullptr;
      }
    }
    if (memory != nullptr) return memory;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* allocateOrNull(std::size_t size, std::size_t alignment) noexcept {
  try {
    return allocate(size, alignment);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

#endif

std::uint64_t numberOf(const char*& text) noexcept {
  std::uint64_t n = 0;
  while (*text >= '0' && *text <= '9') n = n * 10 + static_cast<std::uint64_t>(*text++ - '0');
  return n;
}

// Decimal digits of `n` at `out`; answers the end.
char* digits(std::uint64_t n, char* out) noexcept {
  char reversed[24];
  int length = 0;
  do {
    reversed[length++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (length > 0) *out++ = reversed[--length];
  return out;
}

// As the process ends, after every exit hook, or at std::quick_exit:
// nothing here allocates.
__attribute__((destructor)) void writeRecord() {
  if (g_record[0] == '\0') return;
  char line[64];
  char* end = digits(g_counted.load(), line);
  *end++ = ' ';
  end = digits(g_refused.load(), end);
  *end++ = ' ';
  const long long output = g_outputAtRefusal.load();
  if (output < 0) {
    *end++ = '-';
    *end++ = '1';
  } else {
    end = digits(static_cast<std::uint64_t>(output), end);
  }
  *end++ = '\n';
  const int fd = ::open(g_record, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line, static_cast<std::size_t>(end - line));
  ::close(fd);
}

// As main() is entered (the link wraps it): the settings, then counting.
void start() noexcept {
  if (const char* record = std::getenv("VRL_ALLOCATION_RECORD")) {
    std::size_t i = 0;
    for (; record[i] != '\0' && i + 1 < sizeof g_record; ++i) g_record[i] = record[i];
    g_record[i] = '\0';
  }
  if (const char* fail = std::getenv("VRL_FAIL_ALLOCATIONS")) {
    int anchor = kMet;
    if (std::strncmp(fail, "output+", 7) == 0) {
      anchor = kOutput;
      fail += 7;
    } else if (std::strncmp(fail, "size", 4) == 0) {
      fail += 4;
      g_anchorSize = numberOf(fail);
      if (*fail++ != '+') g_anchorSize = 0;
      anchor = g_anchorSize != 0 ? kSize : kMet;
    }
    const std::uint64_t first = numberOf(fail);
    const std::uint64_t count = *fail == ':' ? numberOf(++fail) : 0;
    if (anchor != kMet) {
      g_fromAnchor = first;
      g_burst = count;
      g_fromEnvironment.store(true);
      g_anchor.store(anchor);
    } else if (first != 0) {
      g_first.store(first);
      g_last.store(first + count);
      g_fromEnvironment.store(true);
    }
  }
  std::at_quick_exit(&writeRecord);
  g_counting.store(true);
}

}  // namespace

namespace vrl::testing {

void refuse_allocations_from(std::uint64_t after) noexcept {
  g_fromEnvironment.store(false);
  g_anchor.store(kMet);
  g_last.store(0);
  g_first.store(g_counted.load() + 1 + after);
  g_last.store(UINT64_MAX);
  g_counting.store(true);
}

std::uint64_t stop_refusing_allocations() noexcept {
  g_last.store(0);
  return g_refused.load();
}

std::uint64_t allocations_counted() noexcept { return g_counted.load(); }

}  // namespace vrl::testing

extern "C" int __real_main(int argc, char** argv);
extern "C" int __wrap_main(int argc, char** argv) {
  start();
  const int code = __real_main(argc, argv);
  if (!g_fromEnvironment.load()) g_counting.store(false);
  return code;
}

#ifndef VRL_KEEPS_OPERATOR_NEW

void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocateOrNull(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocateOrNull(size, 0);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocateOrNull(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocateOrNull(size, static_cast<std::size_t>(alignment));
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(memory);
}

#endif
