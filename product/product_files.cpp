/*
 * Carries out product_files on POSIX: attribute queries through stat, ini loads, whole-file reads
 * and writes, and renames aside. Each operation first asks an optional test hook whether to fail
 * with an injected Win32 code. The hook sits in a shared_ptr under a mutex, next to an atomic
 * flag, so calls made while no hook is set take no lock. The ini load deadline is an atomic that
 * tests can override. Failures are reported through the Win32-style last error or through
 * exceptions::error.
 */
#include "product/product_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "core/exceptions.h"
#include "core/files/file_handle.h"
#include "core/files/files.h"
#include "core/random.h"
#include "core/text/text.h"
#include "platform/last_error.h"

namespace vrl::product_files {

namespace {

using hook_type = std::function<win::DWORD(operation, const std::wstring&)>;

// Milliseconds; zero or a negative value selects IniFile::default_timeout, since load_ini only
// uses values above zero.
std::atomic<std::int64_t> g_load_timeout_ms{0};  // 0: the reader's default
// Read before the mutex so calls made while no hook is set skip locking; stored with release and
// read with acquire.
std::atomic<bool> g_has_hook{false};
std::mutex g_hook_mutex;
// A shared_ptr lets injected copy the hook under the lock and call it outside, so
// set_fault_ForTesting can swap hooks while a call is still running.
std::shared_ptr<const hook_type> g_hook;  // guarded by g_hook_mutex

// The code the test hook answers for this operation, 0 when none.
win::DWORD injected(operation op, const std::wstring& path) {
  if (!g_has_hook.load(std::memory_order_acquire)) return 0;
  std::shared_ptr<const hook_type> hook;
  {
    const std::lock_guard lock(g_hook_mutex);
    hook = g_hook;
  }
  // A hook answering 0 lets the operation run normally.
  return hook && *hook ? (*hook)(op, path) : 0;
}

}  // namespace

std::uint64_t filetime_from_unix(std::int64_t seconds, std::uint32_t nanoseconds) {
  constexpr std::int64_t seconds_1601_to_1970 = 11644473600;
  const std::int64_t since_1601 = seconds + seconds_1601_to_1970;
  // Times before 1601 have no unsigned FILETIME, so they clamp to 0: seconds -11644473601 gives
  // since_1601 = -1, so the result is 0.
  if (since_1601 < 0) return 0;
  // 10^7 ticks per second plus whole 100 ns steps: seconds 0 and nanoseconds 250 give 11644473600
  // * 10^7 + 2.
  return static_cast<std::uint64_t>(since_1601) * 10000000u + nanoseconds / 100u;
}

std::optional<file_attributes> query_attributes(const std::wstring& path) {
  if (const win::DWORD code = injected(operation::attributes, path)) {
    win::set_last_error(code);
    return std::nullopt;
  }
  struct stat st {};
  // The empty check comes first, so stat never sees an empty path; that case gets
  // ERROR_PATH_NOT_FOUND, and a failed stat has its errno translated. stat follows symbolic links.
  if (path.empty() || ::stat(files::native_path(path).c_str(), &st) != 0) {
    if (path.empty())
      win::set_last_error(win::ERROR_PATH_NOT_FOUND);
    else
      win::set_last_error_from_errno();
    return std::nullopt;
  }
  file_attributes out;
  out.directory = S_ISDIR(st.st_mode);
  out.last_write =
      filetime_from_unix(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
  return out;
}

bool is_file(const std::wstring& path) {
  const std::optional<file_attributes> attributes = query_attributes(path);
  // A path that cannot be examined also counts as not a file.
  return attributes && !attributes->directory;
}

bool load_ini(ini::IniFile& file, const std::wstring& path) {
  if (const win::DWORD code = injected(operation::load, path)) {
    // The object is cleared so a caller never reads old contents after an injected failure.
    file = ini::IniFile();
    win::set_last_error(code);
    return false;
  }
  const std::int64_t timeout = g_load_timeout_ms.load(std::memory_order_relaxed);
  return file.load(
      path, timeout > 0 ? std::chrono::milliseconds(timeout) : ini::IniFile::default_timeout);
}

std::optional<std::string> read_file(const std::wstring& path) {
  if (const win::DWORD code = injected(operation::read, path)) {
    win::set_last_error(code);
    return std::nullopt;
  }
  try {
    const files::file_handle handle = files::open_file(path);
    const std::vector<std::uint8_t> bytes = files::get_file_content(handle);
    return std::string(bytes.begin(), bytes.end());
  } catch (const exceptions::error& e) {
    // A code of zero or less becomes ERROR_GEN_FAILURE, so a failure never leaves the last error
    // at 0.
    win::set_last_error(e.code() > 0 ? static_cast<win::DWORD>(e.code()) : win::ERROR_GEN_FAILURE);
    return std::nullopt;
  }
}

void write_file(const std::wstring& path, const std::vector<std::uint8_t>& bytes) {
  if (const win::DWORD code = injected(operation::write, path))
    throw exceptions::error(static_cast<int>(code), "set_file_content '{}'", to_utf8(path));
  files::set_file_content(path, bytes.data(), bytes.size());
}

std::wstring move_aside(const std::wstring& path, std::wstring_view reason) {
  if (const win::DWORD code = injected(operation::move, path))
    throw exceptions::error(static_cast<int>(code), "Unable to move '{}' aside", to_utf8(path));
  const std::string from = files::native_path(path);
  // Up to 16 names are tried, each with a fresh random 64-bit token written in hex.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::uint64_t token = random::next_u64();
    const std::wstring target =
        path + L"." + std::wstring(reason) + L"-" + bytes_to_hex(&token, sizeof(token), true);
    const std::string to = files::native_path(target);
    // RENAME_NOREPLACE fails with EEXIST instead of overwriting an existing target.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
      return target;
    // A name clash only means the token was taken, so another token is tried.
    if (errno == EEXIST) continue;
    // File systems without the no-replace rename: a new link, then the old
    // name goes.
    if (errno == EINVAL && ::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return target;
    }
    if (errno == EEXIST) continue;
    // Any other error stops the loop and is thrown below.
    break;
  }
  // errno is from the last failed call; after 16 clashes it is EEXIST.
  const win::DWORD code = win::error_from_errno(errno);
  throw exceptions::error(static_cast<int>(code), "Unable to move '{}' aside", to_utf8(path));
}

void set_load_timeout_ForTesting(std::chrono::milliseconds timeout) {
  g_load_timeout_ms.store(timeout.count(), std::memory_order_relaxed);
}

void set_fault_ForTesting(std::function<win::DWORD(operation, const std::wstring& path)> hook) {
  const std::lock_guard lock(g_hook_mutex);
  // The flag and the pointer change under the same lock, so injected never sees the flag set while
  // an older pointer is being replaced.
  g_has_hook.store(static_cast<bool>(hook), std::memory_order_release);
  // An empty function stores null rather than a hook that cannot be called.
  g_hook = hook ? std::make_shared<const hook_type>(std::move(hook)) : nullptr;
}

}  // namespace vrl::product_files
