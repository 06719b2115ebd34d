#include "core/log/application_log.h"

#include <atomic>
#include <filesystem>
#include <system_error>

#include "core/files/file_handle.h"
#include "core/files/files.h"
#include "core/files/known_folders.h"
#include "core/log/log.h"
#include "platform/last_error.h"

namespace vrl::log {

namespace {

std::atomic<std::uint32_t> log_failure{0};

}  // namespace

std::uint32_t application_log_failure() noexcept { return log_failure.load(); }

void start_application_log(const std::wstring& work_folder) {
  const std::filesystem::path folder(files::native_path(work_folder));
  const std::filesystem::path old_log = folder / "support.log";
  // Back through the path codec: a folder name that is not UTF-8 keeps its bytes.
  const std::wstring log_path = files::wide_path((folder / kApplicationLogName).native());

  std::error_code ignored;
  if (std::filesystem::symlink_status(old_log, ignored).type() ==
      std::filesystem::file_type::regular)
    files::move_file(files::wide_path(old_log.native()), log_path);

  const std::shared_ptr<ILogger> logger = get_default_logger();
  log_failure.store(0);
  if (!logger) return;
  win::set_last_error(win::ERROR_SUCCESS);
  logger->OpenFile(log_path.c_str(), kApplicationLogLimit, level::info);
  log_failure.store(win::get_last_error());
  const std::wstring version = files::get_file_version(files::get_module_path()).to_string();
  log_stream(logger, level::info, make_source("caddiwex")) << "Caddiwex " << version;
}

}  // namespace vrl::log
