#include "app/kept_environment.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/files/file_handle.h"
#include "core/files/files.h"
#include "core/log/log.h"
#include "platform/environment_user.h"
#include "platform/error_messages.h"
#include "platform/fs_identity.h"
#include "platform/host_paths.h"
#include "platform/started_environment.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace vrl {
namespace {

constexpr log::source_record kSource = log::make_source("caddiwex");

// An X authority file holds a few cookies; anything larger is not one.
constexpr std::size_t kLongestXauthority = 1 << 20;

std::optional<std::string>& TakenXauthority() {
  static std::optional<std::string> file;
  return file;
}

// The user's X authority file, read with the rights of `who` (whatever a
// link in it leads to is opened with them too); none (errno set) where
// those rights may not read it, or it is larger than one can be. A FIFO or
// a device never makes the read wait.
std::optional<std::string> ReadAs(const platform::fs_identity& who, const std::string& path) {
  const platform::fs_identity own = platform::current_fs_identity();
  if (!platform::set_fs_identity(who)) return std::nullopt;
  platform::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  const int error = errno;
  platform::set_fs_identity(own);
  if (!fd) {
    errno = error;
    return std::nullopt;
  }
  std::string bytes;
  char block[4096];
  for (ssize_t n; (n = ::read(fd.get(), block, sizeof block)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || bytes.size() + static_cast<std::size_t>(n) > kLongestXauthority) {
      if (n >= 0) errno = EFBIG;
      return std::nullopt;
    }
    bytes.append(block, static_cast<std::size_t>(n));
  }
  return bytes;
}

// `bytes` in a new file of root's private temporary folder; its path, or
// empty when it could not be written (nothing is left then).
std::string WriteCopy(const std::string& bytes) {
  std::string path;
  try {
    path = files::native_path(
        files::make_unique_file_name(files::get_temp_directory(), L"xauthority-", L"tmp"));
  } catch (const std::exception&) {
    return {};
  }
  platform::unique_fd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  bool written = static_cast<bool>(fd);
  for (std::size_t done = 0; written && done < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<std::size_t>(n);
  }
  if (fd && ::close(fd.release()) != 0) written = false;
  if (!written) {
    ::unlink(path.c_str());
    return {};
  }
  return path;
}

// The collection plan's variables (resources/collection_plan.xml).
constexpr std::string_view kPlanVariables[] = {"VorelProgramFolder",
                                               "VorelDataFolder",
                                               "VorelSetupFolder",
                                               "VorelLogFolder",
                                               "MirethDataRoot",
                                               "MirethCommonFiles",
                                               "LunetDataFolder",
                                               "MinidumpDir",
                                               "VrlCompanyDataDirectory",
                                               "VrlCompanyRegistrySubkey",
                                               "VrlDataDirectory",
                                               "VrlPersistentDataPath",
                                               "VrlPersistentRegistrySubkey",
                                               "VrlProgramDirectoryRoot"};

constexpr std::string_view kListed[] = {
    // The program's settings whose folders root reaches with the rights of
    // the user who started it.
    "HOME", "TMPDIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
    "XDG_RUNTIME_DIR", "VRL_REGISTRY_ROOT",
    // Settings that name no file.
    "VRL_DEBUG_OUTPUT", "VRL_PRIVATE_LOG_TABLE", "VRL_NEVO_STORAGE_TABLE",
    // Who started the run.
    "SUDO_*", "PKEXEC_UID",
    // The user's display, language and proxy.
    "DISPLAY", "WAYLAND_DISPLAY", "LANG", "LANGUAGE", "LC_*", "http_proxy", "https_proxy",
    "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY",
    // Names, not files.
    "TERM", "USER", "LOGNAME",
    // Replaced by the system's.
    "PATH"};

bool IsPlanVariable(std::string_view name) {
  return std::find(std::begin(kPlanVariables), std::end(kPlanVariables), name) !=
         std::end(kPlanVariables);
}

// "PATH=" and the system's folders, as the trimmed environment holds it.
constexpr char kSystemPathEntry[] =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
static_assert(std::string_view(kSystemPathEntry).substr(5) == kSystemPath);

// The user's XAUTHORITY as the process started, where its pre-initialisation
// took it out (the text stays where the process got it).
constinit const char* g_xauthorityAtStart = nullptr;

// Keeps in `envp`, in place, the first of each kept name (the one getenv
// answers), with PATH the system's: no entry is freed or written, only the
// array's pointers move. Without `planVariables`, the plan's variables go
// too. The value of XAUTHORITY it took out, else null. Calls nothing but the
// C library.
const char* TrimInPlace(char** envp, bool planVariables) noexcept {
  const char* xauthority = nullptr;
  char** out = envp;
  for (char** entry = envp; entry != nullptr && *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (equals == nullptr) continue;
    const std::string_view name(*entry, static_cast<std::size_t>(equals - *entry));
    const bool seen = std::any_of(envp, out,
                                  [&](const char* kept) {
                                    return std::strncmp(kept, *entry, name.size() + 1) == 0;
                                  }) ||
                      (name == "XAUTHORITY" && xauthority != nullptr);
    if (seen) continue;
    if (name == "XAUTHORITY") {
      xauthority = equals + 1;
    } else if (name == "PATH") {
      *out++ = const_cast<char*>(kSystemPathEntry);
    } else if (IsKeptVariable(name) && (planVariables || !IsPlanVariable(name))) {
      *out++ = *entry;
    }
  }
  if (out != nullptr) *out = nullptr;
  return xauthority;
}

}  // namespace

const std::vector<std::string_view>& KeptVariables() {
  static const std::vector<std::string_view> kept = [] {
    std::vector<std::string_view> names(std::begin(kListed), std::end(kListed));
    // The collection plan's folders (reached with those rights as well)
    // and keys.
    names.insert(names.end(), std::begin(kPlanVariables), std::end(kPlanVariables));
    return names;
  }();
  return kept;
}

bool IsKeptVariable(std::string_view name) {
  const auto matches = [&](std::string_view kept) {
    if (kept.ends_with('*')) {
      kept.remove_suffix(1);
      return name.size() > kept.size() && name.starts_with(kept);
    }
    return name == kept;
  };
  return std::any_of(std::begin(kListed), std::end(kListed), matches) ||
         std::any_of(std::begin(kPlanVariables), std::end(kPlanVariables), matches);
}

void KeepListedEnvironmentAtStart(int, char**, char** envp) {
  platform::record_started_environment(envp);
  if (!platform::started_by_another_user(::geteuid(), envp)) return;
  g_xauthorityAtStart = TrimInPlace(envp, true);
  platform::note_started_environment_trimmed();
}

void KeepListedEnvironment() {
  TakenXauthority().reset();
  if (platform::run_started_by_another_user() == nullptr) return;
  const bool usersEnvironment = platform::environment_user_in_force() != nullptr;
  // Taken first: the folder prefix of a test program is a variable no run
  // keeps.
  platform::current_host_paths();
  // Where the pre-initialisation took it out already, it is that one.
  const char* xauthority = TrimInPlace(environ, usersEnvironment);
  if (xauthority == nullptr) xauthority = g_xauthorityAtStart;
  std::optional<std::string> file;
  if (xauthority != nullptr && *xauthority != '\0') file = xauthority;
  // Where XAUTHORITY is unset, the X library reads $HOME/.Xauthority.
  if (const char* home = std::getenv("HOME"); !file && home != nullptr && *home != '\0') {
    const std::string_view folder(home);
    file = std::string(folder) + (folder.ends_with('/') ? "" : "/") + ".Xauthority";
  }
  TakenXauthority() = std::move(file);
  ::setenv("PATH", kSystemPath, 1);
  // No authority at all until StartersXauthority hands over the user's:
  // nothing root runs reads the user's file with root's rights.
  ::setenv("XAUTHORITY", "/dev/null", 1);
}

std::optional<std::string> StartersXauthorityFile() { return TakenXauthority(); }

StartersXauthority::StartersXauthority() {
  const platform::run_starter* starter = platform::run_started_by_another_user();
  const std::optional<std::string>& file = TakenXauthority();
  if (starter == nullptr || !file) return;
  if (!starter->identity) {
    log::write_formatted(log::level::warning, kSource,
                         "The X authority file \"{}\" is not used: root reads it with no one's "
                         "rights ({}).",
                         *file, starter->why);
    return;
  }
  const std::optional<std::string> bytes = ReadAs(*starter->identity, *file);
  if (!bytes) {
    // A missing one is no news: the display may need none.
    if (const int error = errno; error != ENOENT)
      log::write_formatted(log::level::warning, kSource,
                           "The X authority file \"{}\" is not used: it cannot be read with the "
                           "rights of uid {}, who started the run: {}.",
                           *file, starter->identity->uid, platform::errno_text(error));
    return;
  }
  copy_ = WriteCopy(*bytes);
  if (!copy_.empty()) ::setenv("XAUTHORITY", copy_.c_str(), 1);
}

StartersXauthority::~StartersXauthority() {
  if (copy_.empty()) return;
  ::setenv("XAUTHORITY", "/dev/null", 1);
  ::unlink(copy_.c_str());
}

}  // namespace vrl
