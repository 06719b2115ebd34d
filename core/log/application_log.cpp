#include "core/log/application_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>

#include "core/files/file_handle.h"
#include "core/files/files.h"
#include "core/files/known_folders.h"
#include "core/log/internal/failure_notice.h"
#include "core/log/log.h"
#include "core/text/format.h"
#include "platform/held_file.h"
#include "platform/last_error.h"
#include "platform/unicode.h"
#include "platform/unique_fd.h"

namespace vrl::log {

namespace {

std::atomic<std::uint32_t> log_failure{0};

// The folder the default logger's file is in, held while the logger may
// write there: its path names the folder by this descriptor.
struct held_folder {
  std::mutex lock;
  platform::unique_fd folder;  // guarded by lock
  std::function<void()> after_start;
};

held_folder& held() {
  // Never destroyed: the logger may still write while exit destroys statics.
  static held_folder* const h = new held_folder();
  return *h;
}

constexpr char kOlderLogName[] = "support.log";

// Why the process has no default logger: 8 where the log module could not
// be made for want of memory, 574 where something else failed it; 0 where
// the module is there without one (emptied on purpose, as at exit).
win::DWORD why_no_default_logger() noexcept {
  try {
    (void)detail::LogModuleInterface::get_module();
  } catch (const std::bad_alloc&) {
    return win::ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return win::ERROR_UNHANDLED_EXCEPTION;
  }
  return 0;
}

}  // namespace

std::uint32_t application_log_failure() noexcept { return log_failure.load(); }

void start_application_log(int folder) {
  platform::unique_fd own(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  const win::DWORD unheld = own ? 0 : win::set_last_error_from_errno();
  struct stat st {};
  if (own && ::fstatat(own.get(), kOlderLogName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode))
    ::renameat(own.get(), kOlderLogName, own.get(), kApplicationLogName);

  const std::shared_ptr<ILogger> logger = get_default_logger();
  log_failure.store(0);
  if (logger) {
    win::DWORD failure = unheld;
    // Where /proc cannot name the held folder, the log is not started at all:
    // by any other name it could be made somewhere else.
    int unreached = 0;
    const std::optional<std::string> reached =
        own ? platform::descriptor_path(own.get(), unreached) : std::nullopt;
    if (own && !reached) failure = win::error_from_errno(unreached);
    if (reached) {
      win::set_last_error(win::ERROR_SUCCESS);
      logger->OpenFile(
          (unicode::path_to_wide(*reached) + L"/" + files::wide_path(kApplicationLogName)).c_str(),
          kApplicationLogLimit, level::info);
      failure = win::get_last_error();
    }
    log_failure.store(failure);
    // Only now does the logger leave the folder of an earlier start; one that
    // failed keeps writing there.
    if (failure == 0) {
      const std::lock_guard lock(held().lock);
      std::swap(held().folder, own);
    }
    // Its first line; without a file nothing would take it.
    if (failure == 0) {
      const std::wstring version = files::get_file_version(files::get_module_path()).to_string();
      log_stream(logger, level::info, make_source("caddiwex")) << "Caddiwex " << version;
    }
  } else if (const win::DWORD unmade = why_no_default_logger(); unmade != 0) {
    // The package lacks the log for that, and says why.
    log_failure.store(unmade);
    try {
      const std::wstring name = files::wide_path(kApplicationLogName);
      internal::tell_log_failure(
          own ? L"/proc/self/fd/" + std::to_wstring(own.get()) + L"/" + name : name, "opened",
          unmade);
    } catch (const std::bad_alloc&) {
      // Without memory for the words nothing is said; the package names the log.
    }
  }
  std::function<void()> after;
  {
    const std::lock_guard lock(held().lock);
    after = held().after_start;
  }
  if (after) after();
}

void start_application_log(const std::wstring& work_folder) {
  const platform::unique_fd folder(
      ::open(files::native_path(work_folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  start_application_log(folder.get());
}

void set_after_log_start_ForTesting(std::function<void()> hook) {
  const std::lock_guard lock(held().lock);
  held().after_start = std::move(hook);
}

}  // namespace vrl::log
