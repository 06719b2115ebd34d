#include "app/kept_environment.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "app/silent_mode.h"
#include "core/files/file_handle.h"
#include "core/files/files.h"
#include "core/log/log.h"
#include "core/text/format.h"
#include "platform/environment_user.h"
#include "platform/error_messages.h"
#include "platform/fs_identity.h"
#include "platform/host_paths.h"
#include "platform/program_variables.h"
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
// those rights may not read it, or it is larger than one can be, and with
// `refused` where they could not be taken. A FIFO or a device never makes
// the read wait.
std::optional<std::string> ReadAs(const platform::fs_identity& who, const std::string& path,
                                  bool& refused) {
  const platform::fs_identity own = platform::current_fs_identity();
  refused = !platform::set_fs_identity(who);
  if (refused) return std::nullopt;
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

// `bytes` in a file of memory alone, sealed: nothing of it is on a disk, so
// that a kill at any moment leaves nothing behind. Its descriptor, none
// when it could not be made.
platform::unique_fd MemoryCopy(const std::string& bytes) {
  platform::unique_fd fd(::memfd_create("xauthority", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  // Root's alone, as any copy of a key.
  bool written = fd && ::fchmod(fd.get(), 0600) == 0;
  for (std::size_t done = 0; written && done < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<std::size_t>(n);
  }
  if (!written ||
      ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return {};
  return fd;
}

// Earlier versions copied the X authority into root's private temporary
// folder for as long as the display took to open; a killed run left its
// copy there. Those unchanged for this long are no live run's.
constexpr std::chrono::minutes kLeftCopyAge{10};

// Whether `name` is "xauthority-<16 hex digits>.tmp", as those copies were
// named.
bool IsLeftCopyName(std::string_view name) {
  constexpr std::string_view kPrefix = "xauthority-";
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() != kPrefix.size() + 16 + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix))
    return false;
  return name.substr(kPrefix.size(), 16).find_first_not_of("0123456789abcdef") ==
         std::string_view::npos;
}

// The names in the folder open as `fd`, "." and ".." apart.
std::vector<std::string> NamesIn(int fd) {
  std::vector<std::string> names;
  const int listed = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
  if (dir == nullptr) {
    if (listed >= 0) ::close(listed);
    return names;
  }
  while (const dirent* entry = ::readdir(dir))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  ::closedir(dir);
  return names;
}

// Removes the copies of root's private temporary folder that earlier runs
// left: root's own files there, not links.
void RemoveLeftCopies() {
  std::string folder;
  try {
    folder = files::native_path(files::get_temp_directory());
  } catch (const std::exception&) {
    return;
  }
  const platform::unique_fd at(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at) return;
  const auto before = std::chrono::system_clock::now() - kLeftCopyAge;
  for (const std::string& name : NamesIn(at.get())) {
    if (!IsLeftCopyName(name)) continue;
    struct stat st {};
    if (::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != 0 || std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) > before)
      continue;
    ::unlinkat(at.get(), name.c_str(), 0);
  }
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

// The system's folder of runtime folders, which only root may write.
std::string SystemsRunFolder() { return platform::current_host_paths()->folder_prefix + "/run"; }

// Root's runtime folder, where the system made one: a folder of root's
// that no one else may use, not a link. Empty otherwise (GLib then takes a
// folder of root's own home).
std::string RootsRuntimeFolder() {
  const std::string folder = SystemsRunFolder() + "/user/0";
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & 077) != 0)
    return {};
  return folder;
}

// While a ToolkitRuntimeFolder lives: its folder, and what the signals that
// end the wizard did before its handlers took them. Written before the
// handlers go in.
char g_runtimeFolder[PATH_MAX];
constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_endBefore[std::size(kEndSignals)];

// Removes the toolkit's runtime folder, then ends the process as `signal`
// would. System calls alone, as in any handler of a signal: GTK puts
// nothing in the folder as the display opens.
void RemoveRuntimeFolderAndEnd(int signal) {
  ::rmdir(g_runtimeFolder);
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  ::sigaction(signal, &standard, nullptr);
  // Delivered once this handler returns, which unblocks it.
  ::raise(signal);
}

// Removes what the folder open as `fd` holds, never following a link,
// `depth` folders deep.
void Empty(int fd, int depth) {
  for (const std::string& name : NamesIn(fd)) {
    if (::unlinkat(fd, name.c_str(), 0) == 0 || errno != EISDIR || depth == 0) continue;
    const platform::unique_fd folder(
        ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) continue;
    Empty(folder.get(), depth - 1);
    ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
  }
}

// The libraries and the programs root runs for itself get root's own
// folders in place of those the user's environment names; the program keeps
// the user's for its own reads (platform/program_variables.h).
void GiveLibrariesRootsFolders() {
  platform::keep_folder_variables();
  for (const std::string_view name : platform::folder_variables())
    ::unsetenv(std::string(name).c_str());
  if (const std::string home = platform::roots_home(); !home.empty())
    ::setenv("HOME", home.c_str(), 1);
  if (const std::string runtime = RootsRuntimeFolder(); !runtime.empty())
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  // A display named by its socket's name alone lies in the user's runtime
  // folder.
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* users = platform::program_variable("XDG_RUNTIME_DIR");
  if (wayland != nullptr && *wayland != '\0' && *wayland != '/' && users != nullptr &&
      *users == '/') {
    const std::string_view folder(users);
    ::setenv("WAYLAND_DISPLAY",
             (std::string(folder) + (folder.ends_with('/') ? "" : "/") + wayland).c_str(), 1);
  }
}

// What a run that another user started sets for its libraries, so that
// the user's display gives root's process nothing more than the display
// itself.
constexpr std::pair<const char*, const char*> kLibrarySettings[] = {
    // GTK's accessibility bridge would connect to the bus that the display's
    // root window names (AT_SPI_BUS), whose address may run a program.
    {"NO_AT_BRIDGE", "1"},
    // No session bus: GLib would ask the display for one (its X11
    // autolaunch) and start one as root there where none answers.
    {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
    // The toolkit's settings stay in memory: none is read or written through
    // dconf, which would write them through that bus.
    {"GSETTINGS_BACKEND", "memory"},
};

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
  // The process's one decision of who started it: main() reads it.
  if (!platform::record_run_start(::geteuid(), envp).by_another_user) return;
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
  if (const char* home = platform::program_variable("HOME");
      !file && home != nullptr && *home != '\0') {
    const std::string_view folder(home);
    file = std::string(folder) + (folder.ends_with('/') ? "" : "/") + ".Xauthority";
  }
  TakenXauthority() = std::move(file);
  if (usersEnvironment) GiveLibrariesRootsFolders();
  for (const auto& [name, value] : kLibrarySettings) ::setenv(name, value, 1);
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
  RemoveLeftCopies();
  if (!starter->identity) {
    why_ = vrl::format(
        "The X authority file \"{}\" is not used: root reads it with no one's "
        "rights ({}).",
        *file, starter->why);
    log::write_formatted(log::level::warning, kSource, "{}", why_);
    return;
  }
  bool refused = false;
  const std::optional<std::string> bytes = ReadAs(*starter->identity, *file, refused);
  const int error = errno;
  if (refused) {
    // The system's words alone: the reason is said already.
    const char* words = ::strerrordesc_np(error);
    why_ = vrl::format(
        "The X authority file \"{}\" is not used: root may not take the rights of uid {}, who "
        "started the run ({}).",
        *file, starter->identity->uid,
        words != nullptr ? std::string(words) : vrl::format("error {}", error));
  } else if (!bytes && error != ENOENT) {
    // A missing one is no news: the display may need none.
    why_ = vrl::format(
        "The X authority file \"{}\" is not used: it cannot be read with the rights of uid {}, "
        "who started the run: {}.",
        *file, starter->identity->uid, platform::errno_text(error));
  }
  if (!why_.empty()) log::write_formatted(log::level::warning, kSource, "{}", why_);
  if (!bytes) return;
  copy_ = MemoryCopy(*bytes);
  if (copy_) ::setenv("XAUTHORITY", vrl::format("/proc/self/fd/{}", copy_.get()).c_str(), 1);
}

StartersXauthority::~StartersXauthority() {
  if (!copy_) return;
  ::setenv("XAUTHORITY", "/dev/null", 1);
}

ToolkitRuntimeFolder::ToolkitRuntimeFolder() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* x = std::getenv("DISPLAY");
  if (platform::run_started_by_another_user() == nullptr ||
      std::getenv("XDG_RUNTIME_DIR") != nullptr || wayland == nullptr || *wayland == '\0' ||
      (x != nullptr && *x != '\0'))
    return;
  const std::string run = SystemsRunFolder();
  // mkdtemp makes it with mode 0700, where no name was.
  std::string folder = run + "/caddiwex-runtime-XXXXXX";
  int error = ENAMETOOLONG;
  if (folder.size() < sizeof g_runtimeFolder)
    error = ::mkdtemp(folder.data()) != nullptr ? 0 : errno;
  if (error != 0) {
    why_ = vrl::format(
        "The toolkit has no runtime folder, and GTK opens no Wayland display without one: none "
        "could be made in \"{}\": {}.",
        run, platform::errno_text(error));
    log::write_formatted(log::level::warning, kSource, "{}", why_);
    return;
  }
  path_ = folder;
  std::memcpy(g_runtimeFolder, path_.c_str(), path_.size() + 1);
  struct sigaction remove {};
  remove.sa_handler = &RemoveRuntimeFolderAndEnd;
  sigemptyset(&remove.sa_mask);
  // SIGHUP stays ignored where the run was started so (nohup).
  const sigset_t ending = CancelSignals();
  for (std::size_t i = 0; i < std::size(kEndSignals); ++i)
    if (sigismember(&ending, kEndSignals[i]) == 1)
      ::sigaction(kEndSignals[i], &remove, &g_endBefore[i]);
  ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
  log::write_formatted(log::level::info, kSource,
                       "The toolkit's runtime folder is \"{}\", made for opening the display",
                       path_);
}

ToolkitRuntimeFolder::~ToolkitRuntimeFolder() {
  if (path_.empty()) return;
  ::unsetenv("XDG_RUNTIME_DIR");
  if (const platform::unique_fd folder(
          ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      folder) {
    // Deeper than anything a library makes in a runtime folder.
    Empty(folder.get(), 8);
  }
  ::rmdir(path_.c_str());
  // Given back, unless another handler took the signal meanwhile.
  for (std::size_t i = 0; i < std::size(kEndSignals); ++i) {
    struct sigaction now {};
    if (::sigaction(kEndSignals[i], nullptr, &now) == 0 &&
        now.sa_handler == &RemoveRuntimeFolderAndEnd)
      ::sigaction(kEndSignals[i], &g_endBefore[i], nullptr);
  }
}

}  // namespace vrl
