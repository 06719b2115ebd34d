#include "core/log/internal/failure_notice.h"

#include <unistd.h>

#include <charconv>
#include <string_view>

#include "core/files/file_handle.h"
#include "platform/error_messages.h"
#include "platform/held_file.h"
#include "platform/posix_io.h"

namespace vrl::log::internal {
namespace {

// The path as the user knows it: a folder the log reaches through its held
// descriptor (/proc/self/fd/<n>/...) by the path that folder has now.
std::string shownPath(const std::wstring& path) {
  std::string native = files::native_path(path);
  constexpr std::string_view kHeld = "/proc/self/fd/";
  const std::size_t slash = native.find('/', kHeld.size());
  if (!native.starts_with(kHeld) || slash == std::string::npos) return native;
  int fd = -1;
  if (const auto [end, error] =
          std::from_chars(native.data() + kHeld.size(), native.data() + slash, fd);
      error != std::errc() || end != native.data() + slash)
    return native;
  const std::wstring folder = platform::folder_path_of(fd);
  return folder.empty() ? native : files::native_path(folder) + native.substr(slash);
}

}  // namespace

void tell_log_failure(const std::wstring& path, const char* what, win::DWORD code) noexcept {
  try {
    const char* reason = win::error_message_text(code);
    std::string text = "The log \"" + shownPath(path) + "\" cannot be " + what + ": " +
                       (reason != nullptr ? std::string(reason) : "error " + std::to_string(code));
    if (!text.ends_with('.')) text += '.';
    text += " Lines of this run are missing from it.\n";
    (void)platform::write_all(STDERR_FILENO, text.data(), text.size());
  } catch (...) {
    // Without memory for the words, nothing can be said.
  }
}

}  // namespace vrl::log::internal
