#include "core/log/application_log.h"

#include <filesystem>
#include <system_error>

#include "core/files/file_handle.h"
#include "core/files/files.h"
#include "core/files/known_folders.h"
#include "core/log/log.h"

namespace vrl::log {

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
  if (!logger) return;
  logger->OpenFile(log_path.c_str(), kApplicationLogLimit, level::info);
  const std::wstring version = files::get_file_version(files::get_module_path()).to_string();
  log_stream(logger, level::info, make_source("caddiwex")) << "Caddiwex " << version;
}

}  // namespace vrl::log
