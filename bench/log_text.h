// What the packing benchmarks share: log-like text that compresses the way
// real logs do, and the timing of a packer run as a child process.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

namespace vrl::bench {

// Lines of a plausible log: a time stamp, a level, a component and words
// drawn from a small vocabulary, with counters that change line by line.
inline std::string LogText(std::size_t size, unsigned seed) {
  static const char* words[] = {"support", "package", "collected", "file",       "registry",
                                "service", "started", "stopped",   "error",      "network",
                                "adapter", "address", "timeout",   "driver",     "update",
                                "scan",    "engine",  "result",    "0x80070005", "C:/Data"};
  static const char* levels[] = {"info", "debug", "warning", "error"};
  std::mt19937 rng(seed);
  std::string text;
  text.reserve(size + 256);
  char head[64];
  for (unsigned line = 0; text.size() < size; ++line) {
    const unsigned millis = rng() % 1000;
    const char* level = levels[rng() % 4];
    const unsigned thread = 1000 + rng() % 64;
    std::snprintf(head, sizeof head, "2026-12-13 %02u:%02u:%02u.%03u [%s] tid=%u ",
                  line / 3600 % 24, line / 60 % 60, line % 60, millis, level, thread);
    text += head;
    for (unsigned n = 4 + rng() % 10; n > 0; --n) {
      text += words[rng() % 20];
      text += ' ';
    }
    text += std::to_string(rng() % 100000);
    text += "\r\n";
  }
  text.resize(size);
  return text;
}

// Runs `exec` in a forked child (it execs a packer; returning means it
// could not) and waits for it: the wall time in seconds, or -1 when the
// child did not exit with 0; `peak_kib` gets its peak resident memory.
template <typename Exec>
double TimeChild(Exec exec, long& peak_kib) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    exec();
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  const auto end = std::chrono::steady_clock::now();
  peak_kib = usage.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(end - start).count();
}

}  // namespace vrl::bench
