// The running processes as /proc describes them: what the process list of
// the collectors needs (names, ids, threads, scheduling, times, memory,
// owner), read from the host's /proc (host_paths.h) and its /etc/passwd, or
// below the root folder of a whole fake machine that tests pass (holding
// proc/ and etc/passwd).
//
// Processes come and go while they are read: one that ends between the
// listing and the read of its "stat" is left out; one that ends later keeps
// what was read. Nothing here throws for missing or odd data. A
// process_source holds no mutable state but its account cache, which is
// locked; it may be used from several threads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrl::platform {

// The fields of /proc/<pid>/stat the collectors use.
struct proc_stat {
  std::string name;  // "comm": at most 15 bytes, any bytes but NUL
  char state = 0;
  std::int64_t parent_id = 0;
  std::uint64_t minor_faults = 0;
  std::uint64_t major_faults = 0;
  std::uint64_t user_ticks = 0;
  std::uint64_t system_ticks = 0;
  std::int64_t nice = 0;
  std::int64_t threads = 0;
  std::uint64_t start_ticks = 0;        // after boot
  std::optional<std::uint64_t> policy;  // SCHED_*; none from kernels without it
};

// The name lies between the first "(" and the last ")", since it may hold
// blanks and parentheses; the numbered fields follow the last ")". False when
// the text is cut short or a field is not a number.
bool parse_proc_stat(std::string_view text, proc_stat& stat);

// The fields of /proc/<pid>/status the collectors use; kB values in bytes.
struct proc_status {
  std::optional<std::uint64_t> resident_bytes;       // VmRSS
  std::optional<std::uint64_t> peak_resident_bytes;  // VmHWM
  std::optional<std::uint32_t> effective_uid;        // second number of "Uid:"
};

// Lines it does not know or cannot read are skipped. Kernel threads have no
// Vm lines.
void parse_proc_status(std::string_view text, proc_status& status);

struct process_record {
  std::uint32_t id = 0;
  proc_stat stat;
  proc_status status;
  // The target of /proc/<pid>/exe; empty when it cannot be read (kernel
  // threads, another user's process without root).
  std::string exe_path;
};

class process_source {
 public:
  // root: a fake machine's folder ("" for this machine).
  explicit process_source(std::string root = {});

  // The numeric entries of the /proc folder, ascending.
  std::vector<std::uint32_t> list() const;
  // False when the process has gone (or its stat cannot be parsed).
  bool read(std::uint32_t id, process_record& record) const;

  // "btime" of proc/stat: the boot in seconds since 1970; none when absent.
  std::optional<std::int64_t> boot_time() const;
  // Clock ticks per second of the stat times.
  std::uint64_t ticks_per_second() const noexcept;
  // The UTS host name, from proc/sys/kernel/hostname.
  std::string host_name() const;
  // The account name of a uid: etc/passwd below the root, then, on the real
  // system, the name service; none when unknown. Cached per uid.
  std::optional<std::string> account_name(std::uint32_t uid) const;

  const std::string& root() const noexcept { return root_; }
  // The /proc folder read.
  std::string proc_folder() const;

 private:
  std::string root_;
  mutable std::mutex accounts_mutex_;
  mutable std::map<std::uint32_t, std::optional<std::string>> accounts_;
};

// The Windows priority class and base priority that stand for a scheduling
// policy and nice value: real-time policies are REALTIME (24), SCHED_IDLE is
// IDLE (4), and the nice ranges -20..-11 HIGH (13), -10..-1 ABOVE_NORMAL (10),
// 0 NORMAL (8), 1..10 BELOW_NORMAL (6), 11..19 IDLE (4).
struct priority_mapping {
  std::uint32_t priority_class;
  std::int32_t base_priority;
};
priority_mapping map_priority(std::uint64_t policy, std::int64_t nice) noexcept;

}  // namespace vrl::platform
