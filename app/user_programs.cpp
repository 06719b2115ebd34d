#include "app/user_programs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "core/exceptions.h"
#include "core/process/child_process.h"
#include "platform/error_messages.h"
#include "platform/started_environment.h"

namespace vrl {
namespace {

constexpr std::string_view kSystemPath = "/usr/local/bin:/usr/bin:/bin";

std::string_view NameOf(std::string_view variable) {
  return variable.substr(0, std::min(variable.find('='), variable.size()));
}

std::optional<std::string> ValueIn(const std::vector<std::string>& environment,
                                   std::string_view name) {
  for (const std::string& variable : environment) {
    if (NameOf(variable) == name && variable.size() > name.size())
      return variable.substr(name.size() + 1);
  }
  return std::nullopt;
}

bool IsLocale(std::string_view name) {
  return name == "LANG" || name == "LANGUAGE" || name.starts_with("LC_");
}

// Whether `user` may read `path`, as the kernel decides for that user's
// rights on this thread; false where those rights cannot be taken.
bool ReadableBy(const platform::fs_identity& user, const std::string& path) {
  const platform::fs_identity own = platform::current_fs_identity();
  if (!platform::set_fs_identity(user)) return false;
  const bool readable = ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0;
  platform::set_fs_identity(own);
  return readable;
}

// The user's runtime folder: a folder of the user's own, not a link.
bool IsRuntimeFolderOf(uid_t uid, const std::string& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Whether `home` is root's home of the account database, as sudo's default
// environment sets it.
bool IsRootsHome(const std::string& home) {
  const std::string roots = platform::roots_home();
  return !roots.empty() && roots == WithoutTrailingSlashes(home);
}

}  // namespace

std::vector<std::string> UserProgramEnvironment(const platform::fs_identity& user,
                                                const std::vector<std::string>& started,
                                                const std::string& runtimeFolders) {
  std::vector<std::string> environment;
  // The user's runtime folder: the one the run was started with where it is
  // the user's, else the system's for that uid.
  std::string runtime;
  if (const std::optional<std::string> given = ValueIn(started, "XDG_RUNTIME_DIR");
      given && IsRuntimeFolderOf(user.uid, *given))
    runtime = *given;
  else if (const std::string own = runtimeFolders + "/" + std::to_string(user.uid);
           IsRuntimeFolderOf(user.uid, own))
    runtime = own;
  const std::optional<std::string> key = ValueIn(started, "XAUTHORITY");
  const bool keyReadable = key && ReadableBy(user, *key);
  // The account's names and home: sudo sets USER and LOGNAME to root's, also
  // where it keeps the rest (sudo -E).
  std::vector<std::string> account;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(user.uid, &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr) {
    account.push_back(std::string("HOME=") + found->pw_dir);
    account.push_back(std::string("USER=") + found->pw_name);
    account.push_back(std::string("LOGNAME=") + found->pw_name);
  }
  const std::optional<std::string> home = ValueIn(started, "HOME");
  if (home && !IsRootsHome(*home)) {
    // The user's own environment: all of it, as the program runs with no
    // more than that user's rights; the account's names and home in place of
    // those given (without an entry, the names go, the home given stays).
    environment = account;
    std::vector<std::string_view> seen;
    for (const std::string& variable : started) {
      const std::string_view name = NameOf(variable);
      if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
      seen.push_back(name);
      if (name == "XDG_RUNTIME_DIR" || (name == "XAUTHORITY" && !keyReadable)) continue;
      if (name == "USER" || name == "LOGNAME" || (name == "HOME" && !account.empty())) continue;
      environment.push_back(variable);
    }
    if (!runtime.empty()) environment.push_back("XDG_RUNTIME_DIR=" + runtime);
    if (!ValueIn(started, "PATH")) environment.push_back("PATH=" + std::string(kSystemPath));
    return environment;
  }
  // sudo's default environment, which is root's: the user's account, display,
  // runtime folder and locale.
  environment = account;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (const std::optional<std::string> value = ValueIn(started, name))
      environment.push_back(std::string(name) + "=" + *value);
  }
  if (keyReadable) environment.push_back("XAUTHORITY=" + *key);
  if (!runtime.empty()) environment.push_back("XDG_RUNTIME_DIR=" + runtime);
  for (const std::string& variable : started) {
    if (IsLocale(NameOf(variable))) environment.push_back(variable);
  }
  const std::optional<std::string> path = ValueIn(started, "PATH");
  environment.push_back("PATH=" + (path ? *path : std::string(kSystemPath)));
  return environment;
}

const std::vector<std::string>& StartedEnvironment() { return platform::started_environment(); }

UserProgramStart StartAsUser(const platform::run_starter& starter,
                             const std::vector<std::wstring>& arguments,
                             std::function<void(std::uint32_t)> ended) {
  UserProgramStart start;
  if (!starter.identity) {
    // The evidence names no one user: the program runs as no one.
    start.outcome = UserProgramStart::Outcome::refused;
    start.reason = starter.why;
    return start;
  }
  systools::process program(arguments, systools::no_wait);
  program.detached()
      .as_user(*starter.identity)
      .environment(UserProgramEnvironment(*starter.identity, StartedEnvironment()));
  if (ended) program.on_end(std::move(ended));
  try {
    program.run();
  } catch (const exceptions::error& e) {
    start.outcome = program.identity_refused() ? UserProgramStart::Outcome::refused
                                               : UserProgramStart::Outcome::failed;
    // Refused before any child was made (a relative path): the launcher's words.
    start.reason =
        program.start_error() != 0 ? platform::errno_text(program.start_error()) : e.what();
  }
  return start;
}

}  // namespace vrl
