// The log module: owner of the process's default logger.
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "core/log/log.h"
#include "core/log/logger.h"
#include "core/log/private_logger.h"

namespace vrl::log {
namespace detail {

namespace {

constexpr source_record kSource = make_source("log_module");

std::atomic<bool> g_failMaking{false};

std::shared_ptr<ILogger> makeDefaultLogger() {
  if (g_failMaking.exchange(false)) throw std::bad_alloc();
  return std::make_shared<Logger>();
}

class LogModule final : public mi::Module<ILogModule> {
 public:
  LogModule() : default_logger_(makeDefaultLogger()) {}

  ~LogModule() override {
    try {
      if (const std::shared_ptr<ILogger> logger = GetDefaultLogger()) {
        logger->MakeStream(level::info, kSource) << "LogModule is going to be destroyed.";
        logger->MakeStream(level::info, kSource) << std::string(117, '=');
      }
    } catch (const std::exception&) {
    }
    SetDefaultLogger(nullptr);
  }

  std::shared_ptr<ILogger> CreateLogger() override { return std::make_shared<Logger>(); }

  std::shared_ptr<ILogger> GetDefaultLogger() override {
    std::lock_guard<std::mutex> lock(lock_);
    return default_logger_;
  }

  void SetDefaultLogger(std::shared_ptr<ILogger> logger) override {
    {
      std::lock_guard<std::mutex> lock(lock_);
      default_logger_.swap(logger);
    }
    // The previous logger is released here, outside the lock: its
    // destruction may write or join its writer thread.
  }

  std::shared_ptr<ILogger> CreatePrivateLogger() override {
    return std::make_shared<PrivateLogger>();
  }

 private:
  // Read and replaced from any thread. The lock is held only to copy or
  // swap the pointer (libstdc++'s atomic shared_ptr is opaque to
  // ThreadSanitizer).
  std::mutex lock_;
  std::shared_ptr<ILogger> default_logger_;  // guarded by lock_
};

using LogModuleWrapper = mi::ModuleWrapper<LogModule, ILogModule, log_module_longevity>;

}  // namespace

std::shared_ptr<ILogModule> AcquireLogModule() { return LogModuleWrapper::acquire(); }

void fail_logger_making_ForTesting() { g_failMaking.store(true); }

std::shared_ptr<mi::IModuleLifetime> GetModuleLifetimeObject() {
  return mi::GetModuleLifetimeObject();
}

}  // namespace detail

std::shared_ptr<ILogger> get_default_logger() noexcept {
  try {
    if (const std::shared_ptr<detail::ILogModule> module = detail::LogModuleInterface::get())
      return module->GetDefaultLogger();
  } catch (const std::exception&) {
  }
  return nullptr;
}

std::wstring GetLogFilePath() {
  const std::shared_ptr<ILogger> logger = get_default_logger();
  return logger ? logger->GetFilePath() : std::wstring();
}

platform::unique_fd DuplicateLogFile() {
  const std::shared_ptr<ILogger> logger = get_default_logger();
  return logger ? logger->DuplicateFile() : platform::unique_fd();
}

std::vector<platform::unique_fd> DuplicateEarlierLogFiles() {
  const std::shared_ptr<ILogger> logger = get_default_logger();
  return logger ? logger->DuplicateEarlierFiles() : std::vector<platform::unique_fd>();
}

}  // namespace vrl::log
