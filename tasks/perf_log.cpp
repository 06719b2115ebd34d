/*
 * Keeps the process-wide performance logger in a storage module and measures work with two kinds
 * of record. set_logger stores the logger and raises both the module's present_ flag and the
 * file-wide g_logger_installed flag, so perfbase::initializeStatistics can skip all sampling while
 * no logger is installed. A log_performance_wrapper takes its start samples at construction; at
 * stop() it releases its thread-stats entry, works out elapsed and CPU seconds and the I/O
 * differences, and hands them to whatever its getter returns. perf_log_scope wraps such a record
 * and writes Begin and End lines to a log::ILogger, with format_end_line building the End line
 * from the samples taken at both ends.
 */
#include "tasks/perf_log.h"

#include <fmt/chrono.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>

#include "core/exceptions.h"
#include "core/process/lifetime.h"
#include "core/text/format.h"
#include "platform/clock.h"
#include "tasks/internal/log.h"
#include "tasks/runnable.h"

namespace vrl::tasklib {

namespace {

// Read at both ends of a record: once at_exit_actions reports the exit, initializeStatistics takes
// no samples and stop() returns before reporting.
bool process_exiting() noexcept { return lifetime::impl::at_exit_actions::exiting(); }

// Whether a performance logger is installed: records sample nothing
// without one, since every run of every task opens a record.
std::atomic<bool> g_logger_installed{false};

// Records of this name are never reported.
constexpr std::string_view excluded_name = "@task queue";

}  // namespace

// ---- The storage module -------------------------------------------------------------------------

namespace performance_logger {

// present_ mirrors whether logger_ is non-null, so get_logger can return null without loading
// logger_ when nothing is installed.
class performance_logger_storage_module_impl final
    : public mi::Module<performance_logger_storage_module> {
 public:
  // The logger is taken out before it is shut down, so later loads of logger_ give null. A
  // shutdown that throws is logged instead of leaving the destructor.
  ~performance_logger_storage_module_impl() override {
    detail::write_log(log::level::debug, detail::log_source_tasklib,
                      "vrl::tasklib::performance_logger::performance_logger_storage_module_impl::"
                      "~performance_logger_storage_module_impl");
    const std::shared_ptr<performance_logger_ifc> logger = logger_.exchange(nullptr);
    if (logger) {
      try {
        logger->shutdown();
      } catch (const std::exception&) {
        detail::log_caught_exception(std::current_exception());
      }
    }
  }

  // The version check comes before any store, so a logger that fails it leaves the previous one in
  // place. Passing null uninstalls the logger: both flags become false, and records opened
  // afterwards sample nothing.
  void set_logger(std::shared_ptr<performance_logger_ifc> logger) override {
    if (logger) check_interface_version<performance_logger_ifc>(*logger);
    const bool present = logger != nullptr;
    logger_.exchange(std::move(logger));  // the previous one goes after the lock
    present_.store(present, std::memory_order_release);
    // This is the flag initializeStatistics tests, so each record opened from now on either
    // samples or skips depending on it.
    g_logger_installed.store(present, std::memory_order_release);
  }

  std::shared_ptr<performance_logger_ifc> get_logger() override {
    // Every run asks: without a logger, no lock is taken.
    if (!present_.load(std::memory_order_acquire)) return nullptr;
    return logger_.load();
  }

 private:
  atomic_shared_ptr<performance_logger_ifc> logger_;
  std::atomic<bool> present_{false};
};

using storage_module_wrapper = mi::ModuleWrapper<performance_logger_storage_module_impl,
                                                 performance_logger_storage_module, 201004>;

// The acquire function of the module wrapper (longevity 201004); storage_module_interface below
// reaches the module through it.
std::shared_ptr<performance_logger_storage_module> get_performance_logger_storage_module() {
  return storage_module_wrapper::acquire();
}

}  // namespace performance_logger

namespace {

using storage_module_interface =
    mi::ModuleInterface<performance_logger_storage_module,
                        &performance_logger::get_performance_logger_storage_module,
                        &mi::GetModuleLifetimeObject,
                        performance_logger::performance_logger_storage_library_descriptor>;

// Each flag only means that a version check has passed once. Two threads may both run the check
// before the flag is set, and that only repeats the check.
std::atomic<bool> g_storage_checked{false};
std::atomic<bool> g_logger_checked{false};

}  // namespace

// A null from the interface means the module has already ended at exit, and this is thrown as
// fatal rather than returned. The module and own-version checks run until one call succeeds.
std::shared_ptr<performance_logger_storage_module> get_performance_logger_storage_module() {
  std::shared_ptr<performance_logger_storage_module> module = storage_module_interface::get();
  if (!module) throw exceptions::fatal("Task performance logger storage module already destroyed");
  if (!g_storage_checked.load(std::memory_order_acquire)) {
    const performance_logger_storage_module& m = *module;
    check_module_version(m);
    check_own_version(typeid(performance_logger_storage_module),
                      performance_logger_storage_module::version, m.own_version(), typeid(m),
                      m.implementation_address());
    g_storage_checked.store(true, std::memory_order_release);
  }
  return module;
}

// Returns the installed logger or null. Only the first non-null logger seen here is checked; later
// ones are not rechecked here, though set_logger checks each logger it installs.
std::shared_ptr<performance_logger_ifc> get_performance_logger() {
  std::shared_ptr<performance_logger_ifc> logger =
      get_performance_logger_storage_module()->get_logger();
  if (logger && !g_logger_checked.load(std::memory_order_acquire)) {
    check_interface_version<performance_logger_ifc>(*logger);
    g_logger_checked.store(true, std::memory_order_release);
  }
  return logger;
}

// ---- Records
// ----------------------------------------------------------------------------------------

log_performance_wrapper::log_performance_wrapper(std::int32_t kind, std::string name)
    : log_performance_wrapper(logger_getter(), kind, std::move(name)) {}

// initializeStatistics stores the getter and decides whether this record samples at all; an empty
// getter falls back to get_performance_logger.
log_performance_wrapper::log_performance_wrapper(logger_getter getter, std::int32_t kind,
                                                 std::string name)
    : kind_(kind), name_(std::move(name)) {
  initializeStatistics(std::move(getter));
}

// If the record was stopped before, nothing more happens, because stop() returns as soon as
// stopped_ is set.
log_performance_wrapper::~log_performance_wrapper() { stop_noexcept(); }

void log_performance_wrapper::stop_noexcept() noexcept {
  try {
    stop();
  } catch (...) {
    // While the process exits, the failure is dropped without writing a line.
    if (process_exiting()) return;
    detail::write_log(log::level::error, detail::log_source_tasks,
                      "Error while stopping log_performance_wrapper", std::current_exception());
  }
}

void log_performance_wrapper::stop() {
  // Records that initializeStatistics skipped are already marked stopped, so they neither release
  // a thread entry nor report. Because stopped_ is set first, a stop that throws later is not run
  // again by the destructor.
  if (process_exiting() || stopped_) return;
  stopped_ = true;
  // The getter is asked for the logger before the samples are taken. For a runnable's record it
  // returns null until the work was entered; the thread entry is still released, but nothing is
  // reported.
  const std::shared_ptr<performance_logger_ifc> logger = getter_ ? getter_() : nullptr;
  const std::int64_t end_counter = perfstats::query_performance_counter();
  // Always: every start sample counts one user of the thread's entry.
  const perfstats::thread_stats_snapshot end = perfstats::release_thread_stats();
  // If the end sample has no cycle count, the start value is used instead, so CPU seconds come out
  // 0. For example, a start counter of 1000 and an end counter of 4000 at 1000 Hz give an elapsed
  // time of 3.0 s.
  const std::uint64_t end_cycles = end.cycles.value_or(start_cycles_);
  const double elapsed = static_cast<double>(end_counter - start_counter_) / counter_frequency_;
  const double cpu = static_cast<double>(end_cycles - start_cycles_) / processor_frequency_;

  io_deltas io;
  bool io_valid = false;
  // The I/O differences are built only when both samples carry I/O counters and there is a logger
  // to receive them; otherwise null is passed.
  if (start_thread_.io && end.io && logger) {
    io.read_operations = end.io->read_operations - start_thread_.io->read_operations;
    io.read_bytes = end.io->read_bytes - start_thread_.io->read_bytes;
    io.write_operations = end.io->write_operations - start_thread_.io->write_operations;
    io.write_bytes = end.io->write_bytes - start_thread_.io->write_bytes;
    io_valid = true;
  }
  // The excluded name is tested only after release_thread_stats, so such records still pair their
  // start sample with an end.
  if (name_ == excluded_name || !logger) return;
  logger->log_performance(kind_, name_, start_system_time_,
                          static_cast<double>(start_counter_) / counter_frequency_, elapsed, cpu,
                          io_valid ? &io : nullptr);
}

}  // namespace vrl::tasklib

namespace vrl::perflog {

namespace {

// Adds FILETIME_UNIX_EPOCH to the platform's system-clock ticks and splits the 64-bit sum into the
// low and high 32-bit words of a FILETIME.
win::FILETIME system_time_as_file_time() noexcept {
  const auto ticks =
      static_cast<std::uint64_t>(platform::system_clock_ticks() + win::FILETIME_UNIX_EPOCH);
  return win::FILETIME{static_cast<win::DWORD>(ticks), static_cast<win::DWORD>(ticks >> 32)};
}

// This difference never wraps: a counter that went from 5 down to 3 counts as 0 growth rather than
// a huge unsigned value.
std::uint64_t grown(std::uint64_t now, std::uint64_t before) {
  return now > before ? now - before : 0;
}

}  // namespace

// The frequencies are read before the exit and logger tests. When either test fails, the record is
// marked stopped and takes no thread sample, so no release_thread_stats is owed.
void perfbase::initializeStatistics(logger_getter getter) {
  getter_ = getter ? std::move(getter) : logger_getter(&tasklib::get_performance_logger);
  counter_frequency_ = perfstats::qpc_frequency();
  processor_frequency_ = perfstats::cpu_frequency();
  if (tasklib::process_exiting() || !tasklib::g_logger_installed.load(std::memory_order_acquire)) {
    stopped_ = true;
    return;
  }
  start_system_time_ = system_time_as_file_time();
  start_counter_ = perfstats::query_performance_counter();
  // The thread sample carries the thread's cycles.
  start_thread_ = perfstats::get_thread_stats();
  // Set to 0 when the thread sample has no cycle count.
  start_cycles_ = start_thread_.cycles.value_or(0);
}

// The function-local mutex makes the frequency read happen only on the first call. A reading that
// is not finite or not positive is cached as 0, which format_end_line treats as unknown. For
// example, 2.5e9 Hz gives 2500000 kHz.
std::uint64_t cpu_khz() {
  static std::mutex lock;
  static std::optional<std::uint64_t> khz;
  std::lock_guard<std::mutex> guard(lock);
  if (!khz) {
    const double hz = perfstats::cpu_frequency();
    khz = std::isfinite(hz) && hz > 0 ? static_cast<std::uint64_t>(hz / 1000.0) : 0;
  }
  return *khz;
}

// The scope samples and owns a record only when the logger exists and level fnction is enabled;
// otherwise started_ stays false and log_end does nothing.
perf_log_scope::perf_log_scope(std::shared_ptr<log::ILogger> logger, std::string_view tag,
                               std::string name)
    : logger_(std::move(logger)), source_(log::make_source(tag)), name_(std::move(name)) {
  started_ = logger_ && logger_->IsEnabled(scope_level);
  if (!started_) return;
  start_statistics();
  if (logger_->IsEnabled(scope_level)) {
    const std::string text = vrl::format("Begin: {}", name_);
    logger_->Write(scope_level, source_, text.data(), text.size());
  }
}

// The scope's own get_thread_stats adds one user of the thread's entry, separate from the one its
// record takes; log_end releases both.
void perf_log_scope::start_statistics() {
  start_time_ = platform::steady_clock_ns();
  start_thread_ = perfstats::get_thread_stats();
  start_process_io_ = perfstats::get_process_io();
  record_ = std::make_unique<tasklib::log_performance_wrapper>(
      tasklib::log_performance_wrapper::scope_kind, name_);
}

// started_ is cleared first, so a second call, such as the destructor after an explicit log_end,
// writes nothing. The record is ended before the scope's own release. The process I/O sample is
// taken only when the start sample had no thread I/O, matching the choice format_end_line makes.
void perf_log_scope::log_end() noexcept {
  if (!started_) return;
  started_ = false;
  try {
    record_.reset();
    const perfstats::thread_stats_snapshot end_thread = perfstats::release_thread_stats();
    // The process counters are read only when the thread has none.
    const perfstats::thread_stats_snapshot end_process =
        start_thread_.io ? perfstats::thread_stats_snapshot() : perfstats::get_process_io();
    const std::string text =
        detail::format_end_line(name_, start_thread_, end_thread, start_process_io_, end_process,
                                cpu_khz(), platform::steady_clock_ns() - start_time_);
    logger_->Write(scope_level, source_, text.data(), text.size());
  } catch (...) {
    // A scope's end never fails its job.
  }
}

namespace detail {

// Each group of figures is added only when both ends carry it. The times are divided by 10000 to
// give milliseconds: user 100000 and kernel 50000 give CpuU 10 ms, CpuK 5 ms and CpuT 15 ms.
std::string format_end_line(std::string_view name, const perfstats::thread_stats_snapshot& start,
                            const perfstats::thread_stats_snapshot& end,
                            const perfstats::thread_stats_snapshot& start_process,
                            const perfstats::thread_stats_snapshot& end_process, std::uint64_t khz,
                            std::int64_t elapsed_ns) {
  using milliseconds = std::chrono::duration<std::int64_t, std::milli>;
  std::string text = vrl::format("End: {} {{", name);
  if (start.times && end.times) {
    const std::int64_t user = (end.times->user - start.times->user) / 10000;
    const std::int64_t kernel = (end.times->kernel - start.times->kernel) / 10000;
    text += fmt::format("CpuT: {:%Q %q}, CpuU: {:%Q %q}, CpuK: {:%Q %q}, ",
                        milliseconds(user + kernel), milliseconds(user), milliseconds(kernel));
  }
  // Cycles divided by kHz give milliseconds: 14000000 cycles at 1000000 kHz is 14 ms. A khz of 0
  // leaves the group out.
  if (start.cycles && end.cycles && khz != 0)
    text += fmt::format("CpuC: {} ms, ", (*end.cycles - *start.cycles) / khz);
  // The start thread sample decides the source: with its I/O, both thread samples are used;
  // without it, both process samples are used, and the prefix tells which.
  const bool thread_io = start.io.has_value();
  const auto& from = thread_io ? start.io : start_process.io;
  const auto& to = thread_io ? end.io : end_process.io;
  if (from && to) {
    const char* prefix = thread_io ? "TIo" : "PIo";
    // Bytes are shown in whole kB, truncated: 4096 bytes is 4 kB and 10000 bytes is 9 kB.
    text += fmt::format("{0}RS: {1} kB, {0}WS: {2} kB, {0}RC: {3}, {0}WC: {4}, ", prefix,
                        grown(to->read_bytes, from->read_bytes) / 1024,
                        grown(to->write_bytes, from->write_bytes) / 1024,
                        grown(to->read_operations, from->read_operations),
                        grown(to->write_operations, from->write_operations));
  }
  // The doubled braces produce the literal closing brace. Elapsed time is truncated to
  // milliseconds, so 999999 ns shows as 0 ms.
  text += fmt::format("elapsed: {:%Q %q}}}", milliseconds(elapsed_ns / 1000000));
  return text;
}

}  // namespace detail
}  // namespace vrl::perflog
