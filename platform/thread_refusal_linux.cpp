#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/internal/thread_refusal.h"
#include "platform/unique_fd.h"

namespace vrl::platform::internal {
namespace {

// Within a sixteenth of the ceiling, and 2: what ended since the refusal.
bool near(std::uint64_t used, std::uint64_t limit) noexcept {
  if (limit == UINT64_MAX) return false;
  return used + 2 + limit / 16 >= limit;
}

// The start of the file `name` below `at` (AT_FDCWD for a whole path),
// NUL-terminated in `buffer`; false when it cannot be read.
bool read_start(int at, const char* name, char* buffer, std::size_t size) noexcept {
  const unique_fd fd(::openat(at, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return false;
  std::size_t done = 0;
  while (done + 1 < size) {
    const ssize_t got = ::read(fd.get(), buffer + done, size - 1 - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  buffer[done] = '\0';
  return true;
}

bool parse_number(const char* text, std::uint64_t& value) noexcept {
  while (*text == ' ' || *text == '\t') ++text;
  if (*text < '0' || *text > '9') return false;
  value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    const std::uint64_t digit = static_cast<std::uint64_t>(*text - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

bool read_number(const char* path, std::uint64_t& value) noexcept {
  char text[64];
  return read_start(AT_FDCWD, path, text, sizeof text) && parse_number(text, value);
}

// The number after "\n<key>" in a status text.
bool status_field(const char* status, const char* key, std::uint64_t& value) noexcept {
  const char* at = std::strstr(status, key);
  return at != nullptr && parse_number(at + std::strlen(key), value);
}

// The tasks on the whole machine: the kernel's count of threads, the
// denominator of the fourth field of loadavg.
bool machine_tasks(const host_paths& paths, std::uint64_t& tasks) noexcept {
  char path[PATH_MAX];
  char text[128];
  if (std::snprintf(path, sizeof path, "%s/loadavg", paths.proc.c_str()) >= PATH_MAX ||
      !read_start(AT_FDCWD, path, text, sizeof text))
    return false;
  const char* slash = std::strchr(text, '/');
  return slash != nullptr && parse_number(slash + 1, tasks);
}

// The threads of `uid`'s processes (real user, as RLIMIT_NPROC counts
// them), counted up to `enough`.
bool user_tasks(const host_paths& paths, uid_t uid, std::uint64_t enough,
                std::uint64_t& tasks) noexcept {
  const unique_fd proc(::open(paths.proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return false;
  tasks = 0;
  alignas(8) char entries[8192];
  char status[4096];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, proc.get(), entries, sizeof entries);
    if (got < 0) return false;
    if (got == 0) return true;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (*name < '1' || *name > '9') continue;
      char file[NAME_MAX + 16];
      std::snprintf(file, sizeof file, "%s/status", name);
      std::uint64_t real = 0, threads = 0;
      // A process that ended meanwhile counts no more.
      if (!read_start(proc.get(), file, status, sizeof status) ||
          !status_field(status, "\nUid:", real) || !status_field(status, "\nThreads:", threads) ||
          real != uid)
        continue;
      tasks += threads;
      if (tasks >= enough) return true;
    }
  }
}

// Whether the pids.max of `folder` or of a folder above it, up to `base`,
// is near its pids.current. `folder` is changed on the way.
bool cgroup_near(const char* base, char* folder) noexcept {
  const std::size_t stop = std::strlen(base);
  for (;;) {
    char path[PATH_MAX];
    std::uint64_t most = 0, current = 0;
    if (std::snprintf(path, sizeof path, "%s/pids.max", folder) < PATH_MAX &&
        read_number(path, most) &&
        std::snprintf(path, sizeof path, "%s/pids.current", folder) < PATH_MAX &&
        read_number(path, current) && near(current, most))
      return true;
    char* slash = std::strrchr(folder, '/');
    if (slash == nullptr || static_cast<std::size_t>(slash - folder) < stop) return false;
    *slash = '\0';
  }
}

// The cgroups of the process (self/cgroup): the unified hierarchy's ("0::"
// below sys/fs/cgroup) and the pids controller's of the first one
// (below sys/fs/cgroup/pids).
bool cgroups_near(const host_paths& paths) noexcept {
  char path[PATH_MAX];
  char lines[4096];
  if (std::snprintf(path, sizeof path, "%s/self/cgroup", paths.proc.c_str()) >= PATH_MAX ||
      !read_start(AT_FDCWD, path, lines, sizeof lines))
    return false;
  for (char* line = lines; *line != '\0';) {
    char* end = std::strchr(line, '\n');
    if (end != nullptr) *end = '\0';
    char* controllers = std::strchr(line, ':');
    char* group = controllers != nullptr ? std::strchr(controllers + 1, ':') : nullptr;
    if (group != nullptr) {
      *group++ = '\0';
      ++controllers;
      bool pids = false;
      for (char* c = controllers; c != nullptr && *c != '\0';) {
        char* comma = std::strchr(c, ',');
        const std::size_t length =
            comma != nullptr ? static_cast<std::size_t>(comma - c) : std::strlen(c);
        pids = pids || (length == 4 && std::strncmp(c, "pids", 4) == 0);
        c = comma != nullptr ? comma + 1 : nullptr;
      }
      const char* kind = *controllers == '\0' ? "" : pids ? "/pids" : nullptr;
      char base[PATH_MAX];
      char folder[PATH_MAX];
      if (kind != nullptr &&
          std::snprintf(base, sizeof base, "%s/fs/cgroup%s", paths.sys.c_str(), kind) < PATH_MAX &&
          std::snprintf(folder, sizeof folder, "%s%s", base, group) < PATH_MAX) {
        // A folder of its own ends in no "/": the root group's is the base.
        const std::size_t length = std::strlen(folder);
        if (length > 0 && folder[length - 1] == '/') folder[length - 1] = '\0';
        if (cgroup_near(base, folder)) return true;
      }
    }
    if (end == nullptr) break;
    line = end + 1;
  }
  return false;
}

bool has_capability(const __user_cap_data_struct (&caps)[2], int capability) noexcept {
  return (caps[capability / 32].effective & (1u << (capability % 32))) != 0;
}

bool finite(int resource) noexcept {
  rlimit limit{};
  return ::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

}  // namespace

process_limits own_process_limits() noexcept {
  process_limits limits;
  limits.uid = ::getuid();
  limits.memory_limited = finite(RLIMIT_AS) || finite(RLIMIT_DATA);
  rlimit tasks{};
  if (::getrlimit(RLIMIT_NPROC, &tasks) != 0 || tasks.rlim_cur == RLIM_INFINITY) return limits;
  // The kernel lets root and these capabilities past the limit.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2]{};
  if (limits.uid == 0 ||
      (::syscall(SYS_capget, &header, caps) == 0 &&
       (has_capability(caps, CAP_SYS_RESOURCE) || has_capability(caps, CAP_SYS_ADMIN))))
    return limits;
  limits.tasks = tasks.rlim_cur;
  return limits;
}

bool task_ceiling_near(const host_paths& paths, const process_limits& limits) noexcept {
  std::uint64_t machine = 0;
  const bool counted = machine_tasks(paths, machine);
  if (counted) {
    char path[PATH_MAX];
    std::uint64_t most = 0;
    for (const char* name : {"threads-max", "pid_max"}) {
      if (std::snprintf(path, sizeof path, "%s/sys/kernel/%s", paths.proc.c_str(), name) <
              PATH_MAX &&
          read_number(path, most) && near(machine, most))
        return true;
    }
  }
  // The user's tasks are never more than the machine's: most limits are
  // far above those, and no process needs to be looked at.
  if (limits.tasks != UINT64_MAX && (!counted || near(machine, limits.tasks))) {
    std::uint64_t own = 0;
    if (user_tasks(paths, limits.uid, limits.tasks, own) && near(own, limits.tasks)) return true;
  }
  return cgroups_near(paths);
}

int refused_start_cause(bool ceiling_near, bool memory_limited) noexcept {
  return !ceiling_near && memory_limited ? ENOMEM : EAGAIN;
}

}  // namespace vrl::platform::internal
