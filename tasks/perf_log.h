// How long work took and what it cost.
//
//   perf_log_scope           brackets a job: with level 3 ("fnction")
//                            enabled it logs "Begin: <name>" at its start
//                            and, at its end (also by unwinding),
//                            "End: <name> {CpuT: .. ms, CpuU: .. ms,
//                            CpuK: .. ms, CpuC: .. ms, PIoRS: .. kB,
//                            PIoWS: .. kB, PIoRC: .., PIoWC: .., elapsed:
//                            .. ms}"; figures that could not be measured at
//                            both ends are left out.
//   log_performance_wrapper  the record of one run of a runnable (and of
//                            each scope): start samples at construction,
//                            handed at stop() to the performance logger
//                            installed in the storage module. This program
//                            installs none: without one a record samples
//                            nothing (it costs two flag tests per run).
//
// Scopes and records belong to the thread that made them. Nothing is
// sampled or reported while the process exits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/log/log.h"
#include "core/process/module_interface.h"
#include "platform/win32.h"
#include "tasks/thread_stats.h"
#include "tasks/versioned.h"

namespace vrl::tasklib {

// Differences of the I/O counters over a record.
struct io_deltas {
  std::uint64_t read_operations = 0;
  std::uint64_t read_bytes = 0;
  std::uint64_t write_operations = 0;
  std::uint64_t write_bytes = 0;
};

// What a performance logger must offer; no implementation exists here.
class performance_logger_ifc : public InterfaceBase {
 public:
  static constexpr int version = 4;
  int own_version() const noexcept override { return version; }

  // Once, when the storage module goes at exit.
  virtual void shutdown() = 0;
  // One record: its kind (2 task, 1 thread, 5 scope), name, start as a
  // FILETIME, start on the performance counter in seconds, elapsed seconds,
  // CPU seconds from cycles, and the I/O differences (null when unknown).
  virtual void log_performance(std::int32_t kind, const std::string& name, win::FILETIME start_time,
                               double start_counter_seconds, double elapsed_seconds,
                               double cpu_seconds, const io_deltas* io) = 0;
};

// Where the performance logger is installed (longevity 201004).
class performance_logger_storage_module : public ModuleInterfaceBase {
 public:
  static constexpr int version = 3;
  virtual int own_version() const noexcept { return version; }

  // Checks a non-empty logger's versions first (WrongIfcVersion: nothing
  // stored).
  virtual void set_logger(std::shared_ptr<performance_logger_ifc> logger) = 0;
  virtual std::shared_ptr<performance_logger_ifc> get_logger() = 0;
};

// The storage module, created on first use. Throws exceptions::fatal "Task
// performance logger storage module already destroyed" when it is gone; the
// first success checks its versions (WrongIfcVersion).
std::shared_ptr<performance_logger_storage_module> get_performance_logger_storage_module();
// The installed logger or null; the first one found has its version checked.
std::shared_ptr<performance_logger_ifc> get_performance_logger();

namespace performance_logger {

// The acquire function of the module client.
std::shared_ptr<performance_logger_storage_module> get_performance_logger_storage_module();

struct performance_logger_storage_library_descriptor {
  static constexpr const char* file_name = "tasks_core.dll";
};

}  // namespace performance_logger

class log_performance_wrapper;

}  // namespace vrl::tasklib

namespace vrl::perflog {

// The samples a record starts from.
class perfbase {
 public:
  using logger_getter = std::function<std::shared_ptr<tasklib::performance_logger_ifc>()>;

 protected:
  perfbase() = default;
  ~perfbase() = default;

  // Binds the getter (get_performance_logger when none is given) and takes
  // the start samples, unless the process is exiting or no performance
  // logger is installed (the record then reports nothing).
  void initializeStatistics(logger_getter getter);

  logger_getter getter_;
  bool stopped_ = false;
  win::FILETIME start_system_time_;
  std::int64_t start_counter_ = 0;
  std::uint64_t start_cycles_ = 0;
  perfstats::thread_stats_snapshot start_thread_;
  double counter_frequency_ = 0;
  double processor_frequency_ = 0;
};

}  // namespace vrl::perflog

namespace vrl::tasklib {

class log_performance_wrapper : public perflog::perfbase {
 public:
  // Kind 5: a scope.
  static constexpr std::int32_t scope_kind = 5;

  // A record reported to get_performance_logger().
  log_performance_wrapper(std::int32_t kind, std::string name);
  // A record reported to whatever `getter` returns when it closes.
  log_performance_wrapper(logger_getter getter, std::int32_t kind, std::string name);
  // Closes the record; a failure is logged, never thrown.
  ~log_performance_wrapper();
  log_performance_wrapper(const log_performance_wrapper&) = delete;
  log_performance_wrapper& operator=(const log_performance_wrapper&) = delete;

  // Closes the record and reports it (once). Records named "@task queue" are
  // never reported.
  void stop();
  // stop(), logging instead of throwing.
  void stop_noexcept() noexcept;

 private:
  const std::int32_t kind_;
  const std::string name_;
};

}  // namespace vrl::tasklib

namespace vrl::perflog {

// The processor's clock in kHz, read once per process; 0 when unknown.
std::uint64_t cpu_khz();

class perf_log_scope {
 public:
  static constexpr log::level scope_level = log::level::fnction;

  // `logger` may be null (nothing is written then); `tag` is the lines'
  // source tag.
  perf_log_scope(std::shared_ptr<log::ILogger> logger, std::string_view tag, std::string name);
  ~perf_log_scope() { log_end(); }
  perf_log_scope(const perf_log_scope&) = delete;
  perf_log_scope& operator=(const perf_log_scope&) = delete;

  // Writes the end line once.
  void log_end() noexcept;

 private:
  void start_statistics();

  std::shared_ptr<log::ILogger> logger_;
  log::source_record source_;
  std::string name_;
  std::int64_t start_time_ = 0;
  perfstats::thread_stats_snapshot start_thread_;
  perfstats::thread_stats_snapshot start_process_io_;
  bool started_ = false;
  std::unique_ptr<tasklib::log_performance_wrapper> record_;
};

namespace detail {

// The end line of a scope from its samples at both ends: the times from the
// thread samples, cycles at `khz` (left out when 0), I/O from the thread
// samples when the start one has it (prefix "TIo"), else from the process
// samples ("PIo").
std::string format_end_line(std::string_view name, const perfstats::thread_stats_snapshot& start,
                            const perfstats::thread_stats_snapshot& end,
                            const perfstats::thread_stats_snapshot& start_process,
                            const perfstats::thread_stats_snapshot& end_process, std::uint64_t khz,
                            std::int64_t elapsed_ns);

}  // namespace detail
}  // namespace vrl::perflog
