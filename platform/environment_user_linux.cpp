#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "platform/environment_user.h"
#include "platform/program_variables.h"
#include "platform/started_environment.h"

namespace vrl::platform {

namespace {

std::optional<std::string> absolute_variable(std::string_view name) {
  const char* value = program_variable(std::string(name).c_str());
  if (value == nullptr || value[0] != '/') return std::nullopt;
  std::string folder(value);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// "." and ".." taken lexically, "//" and a trailing "/" dropped; never
// above "/".
std::string lexical(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::size_t begin = 0; begin <= path.size();) {
    std::size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(begin, end - begin);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    begin = end + 1;
  }
  std::string out;
  for (const std::string_view part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? std::string("/") : out;
}

std::string without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

bool is_below(std::string_view path, std::string_view folder) {
  if (folder == "/") return !path.empty() && path.front() == '/';
  return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

// The owner of `path`'s folder, or of the nearest folder above it that
// exists; a link there counts with its own owner too (the first not root).
std::optional<uid_t> owner_of(const std::string& path) {
  std::string at = path;
  for (;;) {
    struct stat link {};
    struct stat target {};
    if (::lstat(at.c_str(), &link) == 0) {
      if (link.st_uid != 0) return link.st_uid;
      if (S_ISLNK(link.st_mode) && ::stat(at.c_str(), &target) == 0) return target.st_uid;
      return link.st_uid;
    }
    if (at == "/" || at.empty()) return std::nullopt;
    const std::size_t slash = at.rfind('/');
    at = slash == 0 ? std::string("/") : at.substr(0, slash);
  }
}

unsigned long kernel_number(const char* file, unsigned long fallback) {
  const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fallback;
  char text[16] = {};
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  char* end = nullptr;
  const unsigned long value = got > 0 ? std::strtoul(text, &end, 10) : 0;
  return end != text && got > 0 ? value : fallback;
}

// Root's own home (sudo resets HOME to it), which holds root's files.
bool is_roots_own_home(const std::string& folder) {
  const std::string home = roots_home();
  return !home.empty() && lexical(folder) == home && owner_of(folder).value_or(1) == 0;
}

// Only HOME reset to root's own home is root's: every other variable names
// what the user chose, root's home included.
bool is_roots_own(std::string_view variable, const std::string& folder) {
  return variable == "HOME" && is_roots_own_home(folder);
}

// The user's identity from the account database; a uid without an entry
// gets the anonymous group and no others.
fs_identity identity_of(uid_t uid) {
  fs_identity who;
  who.uid = uid;
  who.gid = static_cast<gid_t>(kernel_number("/proc/sys/kernel/overflowgid", 65534));
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return who;
  who.gid = found->pw_gid;
  int count = 16;
  for (int round = 0; round < 8; ++round) {
    who.groups.resize(static_cast<std::size_t>(count));
    int asked = count;
    if (::getgrouplist(found->pw_name, found->pw_gid, who.groups.data(), &asked) >= 0) {
      who.groups.resize(static_cast<std::size_t>(asked));
      return who;
    }
    count = std::max(asked, count * 2);
  }
  who.groups.assign(1, who.gid);
  return who;
}

// What a path reaches through in /proc or /dev/fd: a descriptor of this
// process (its number), one of another process or a working or root folder
// (kForeign: never the program's own), or neither (kPlain).
constexpr long kPlain = -1;
constexpr long kForeign = -2;

long descriptor_number(std::string_view rest) {
  const std::size_t end = std::min(rest.find('/'), rest.size());
  if (end == 0 || end > 9) return kForeign;
  long number = 0;
  for (const char c : rest.substr(0, end)) {
    if (c < '0' || c > '9') return kForeign;
    number = number * 10 + (c - '0');
  }
  return number;
}

std::string_view first_part(std::string_view path) {
  return path.substr(0, std::min(path.find('/'), path.size()));
}

long reached_through(std::string_view path) {
  for (const auto& [name, fd] : {std::pair{std::string_view("/dev/stdin"), 0L},
                                 std::pair{std::string_view("/dev/stdout"), 1L},
                                 std::pair{std::string_view("/dev/stderr"), 2L}})
    if (is_below(path, name)) return fd;
  if (is_below(path, "/dev/fd"))
    return descriptor_number(path.substr(std::min<std::size_t>(8, path.size())));
  if (!path.starts_with("/proc/")) return kPlain;
  std::string_view rest = path.substr(6);
  const std::string_view who = first_part(rest);
  bool ours = who == "self" || who == "thread-self";
  if (!ours) {
    if (who.empty() || who.find_first_not_of("0123456789") != std::string_view::npos) return kPlain;
    ours = who == std::to_string(::getpid());
  }
  rest.remove_prefix(std::min(rest.size(), who.size() + 1));
  if (first_part(rest) == "task") {
    rest.remove_prefix(std::min(rest.size(), std::string_view("task/").size()));
    rest.remove_prefix(std::min(rest.size(), first_part(rest).size() + 1));
  }
  const std::string_view what = first_part(rest);
  if (what == "cwd" || what == "root" || what == "map_files") return kForeign;
  if (what != "fd") return kPlain;
  if (!ours) return kForeign;
  rest.remove_prefix(std::min(rest.size(), what.size() + 1));
  return descriptor_number(rest);
}

// The descriptors the process had as it started: handed over by whoever
// started it, never the program's own.
const std::vector<int>& inherited_descriptors() {
  static const std::vector<int> fds = [] {
    std::vector<int> found;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return found;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
      const long fd = descriptor_number(entry->d_name);
      if (fd >= 0 && fd != own) found.push_back(static_cast<int>(fd));
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end());
    return found;
  }();
  return fds;
}

bool is_inherited(int fd) {
  const std::vector<int>& fds = inherited_descriptors();
  return std::binary_search(fds.begin(), fds.end(), fd);
}

// The folders the environment names, and the program's own, as compared.
struct folder_set {
  std::vector<std::string> environment;  // as written and lexically
  std::vector<std::string> files;        // the same, each alone
  std::vector<std::string> own;
};

void add_both(std::vector<std::string>& to, const std::string& folder) {
  to.push_back(without_trailing_slashes(folder));
  to.push_back(lexical(folder));
}

struct state {
  std::mutex mutex;
  std::atomic<bool> decided{false};
  std::unique_ptr<const environment_user> decision;     // the process's
  const environment_user* in_force = nullptr;           // guarded by mutex
  std::unique_ptr<const run_starter> starter_decision;  // the process's
  const run_starter* starter = nullptr;                 // guarded by mutex
  std::shared_ptr<const folder_set> folders;            // guarded by mutex
  std::atomic<bool> applies{false};
  std::set<std::string> reported;  // guarded by mutex
  std::atomic<void (*)(const std::string&, int)> reporter{nullptr};
  // The uid whose rights a switch was refused for, (uid_t)-1 for none.
  std::atomic<uid_t> refused_switch{static_cast<uid_t>(-1)};
  // A reach was refused because the evidence names no one user.
  std::atomic<bool> refused_no_one{false};
};

state& global() {
  static state* const s = new state();
  return *s;
}

std::shared_ptr<const folder_set> folders_of(const environment_user* user,
                                             const std::vector<std::string>& own) {
  auto set = std::make_shared<folder_set>();
  if (user != nullptr)
    for (const std::string& folder : user->folders) add_both(set->environment, folder);
  set->own = own;
  return set;
}

// REQUIRES: the state's mutex.
void decide_locked(state& s) {
  if (s.decided.load(std::memory_order_relaxed)) return;
  const environment_evidence evidence = gather_environment_evidence();
  const environment_decision decision = decide_environment_user(evidence);
  if (decision.applies) {
    auto user = std::make_unique<environment_user>();
    if (decision.uid) user->identity = identity_of(*decision.uid);
    user->why = decision.why;
    for (const std::string_view variable : folder_variables()) {
      const std::optional<std::string> folder = absolute_variable(variable);
      if (folder && !is_roots_own(variable, *folder)) user->folders.push_back(*folder);
    }
    s.decision = std::move(user);
  }
  if (decision.started_by_another_user) {
    auto starter = std::make_unique<run_starter>();
    if (decision.starter) starter->identity = identity_of(*decision.starter);
    starter->why = decision.starter_why;
    s.starter_decision = std::move(starter);
  }
  s.starter = s.starter_decision.get();
  s.in_force = s.decision.get();
  s.folders = folders_of(s.in_force, {});
  s.applies.store(s.in_force != nullptr, std::memory_order_release);
  s.decided.store(true, std::memory_order_release);
}

thread_local bool t_switched = false;
// The identity the switching reach left (the process's own), for own_reach.
thread_local const fs_identity* t_own = nullptr;

}  // namespace

environment_decision decide_environment_user(const environment_evidence& evidence) {
  environment_decision decision;
  if (!evidence.root) {
    decision.why = "not run as root";
    return decision;
  }
  if (const run_start& start = evidence.start; start.by_another_user) {
    decision.started_by_another_user = true;
    decision.starter = start.user;
    decision.starter_why = start.why;
    if (!evidence.names_folders) {
      decision.why = "root's own environment: it names no folder but root's own home";
      return decision;
    }
    decision.applies = true;
    if (decision.starter && evidence.home_owner && *evidence.home_owner != *decision.starter) {
      decision.why = decision.starter_why + " and the owner of HOME name different users";
      return decision;
    }
    decision.uid = decision.starter;
    decision.why = decision.starter_why;
    return decision;
  }
  if (!evidence.foreign_owner) {
    decision.why = "every folder the environment names is root's";
    return decision;
  }
  decision.applies = true;
  if (!evidence.home_owner) {
    decision.why = "nothing names the user whose environment it is";
    return decision;
  }
  decision.uid = evidence.home_owner;
  decision.why = "the owner of HOME";
  return decision;
}

namespace {

// The value of `name` in `envp`, as getenv would answer it there.
const char* value_in(char* const* envp, std::string_view name) noexcept {
  for (char* const* entry = envp; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    if (variable.size() > name.size() && variable[name.size()] == '=' && variable.starts_with(name))
      return *entry + name.size() + 1;
  }
  return nullptr;
}

// What one piece of evidence says: nothing (unset), root, a user, or, set
// to what is not a uid written as a decimal number, no one user.
struct said {
  enum kind { nothing, root, user, no_user };
  kind what = nothing;
  uid_t uid = 0;
};

// `text` as a uid: its digits alone, below (uid_t)-1, which no account has.
said uid_in(const char* text) noexcept {
  if (text == nullptr) return {};
  unsigned long long value = 0;
  const char* c = text;
  for (; *c >= '0' && *c <= '9'; ++c) {
    value = value * 10 + static_cast<unsigned long long>(*c - '0');
    if (value >= static_cast<uid_t>(-1)) return {said::no_user};
  }
  if (c == text || *c != '\0') return {said::no_user};
  if (value == 0) return {said::root};
  return {said::user, static_cast<uid_t>(value)};
}

// The texts of run_start::why, whole: the decision before main() composes
// none.
constexpr const char* kWhy[][4] = {
    // alone, with the login uid agreeing, the login uid disagreeing, not a uid
    {"SUDO_UID", "SUDO_UID and the login uid", "SUDO_UID and the login uid name different users",
     "SUDO_UID is not a user id"},
    {"PKEXEC_UID", "PKEXEC_UID and the login uid",
     "PKEXEC_UID and the login uid name different users", "PKEXEC_UID is not a user id"},
    {"the login uid", "", "", "the login uid is not a user id"},
};

// The login uid as /proc/self/loginuid holds it; false where it cannot be
// read.
bool read_login_uid(char (&text)[16]) noexcept {
  const int fd = ::open("/proc/self/loginuid", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  for (char& c : text)
    if (c == '\n') c = '\0';
  return true;
}

constinit run_start g_run_start{};
constinit bool g_run_start_recorded = false;

}  // namespace

run_start decide_run_start(uid_t euid, char* const* envp, const char* login_uid) noexcept {
  run_start start;
  if (euid != 0) return start;
  // sudo sets SUDO_UID itself; a PKEXEC_UID beside it came from the user's
  // environment (sudo -E keeps it). One that names root (sudo run from a
  // root shell) leaves the word to the next.
  int source = 0;
  said first = uid_in(value_in(envp, "SUDO_UID"));
  if (first.what == said::nothing || first.what == said::root) {
    source = 1;
    first = uid_in(value_in(envp, "PKEXEC_UID"));
  }
  if (first.what == said::root) first = {};
  // The kernel's unset login uid is (uid_t)-1.
  said login = login_uid != nullptr && std::string_view(login_uid) != "4294967295"
                   ? uid_in(login_uid)
                   : said{};
  if (login.what == said::root) login = {};
  if (first.what == said::nothing && login.what == said::nothing) return start;
  start.by_another_user = true;
  if (first.what == said::no_user) {
    start.why = kWhy[source][3];
  } else if (login.what == said::no_user) {
    start.why = kWhy[2][3];
  } else if (first.what == said::nothing) {
    start.user = login.uid;
    start.why = kWhy[2][0];
  } else if (login.what == said::nothing) {
    start.user = first.uid;
    start.why = kWhy[source][0];
  } else if (first.uid == login.uid) {
    start.user = first.uid;
    start.why = kWhy[source][1];
  } else {
    start.why = kWhy[source][2];
  }
  return start;
}

const run_start& record_run_start(uid_t euid, char* const* envp) noexcept {
  if (!g_run_start_recorded) {
    char login[16] = {};
    g_run_start = decide_run_start(euid, envp, read_login_uid(login) ? login : nullptr);
    g_run_start_recorded = true;
  }
  return g_run_start;
}

const run_start& recorded_run_start() noexcept {
  if (!g_run_start_recorded) return record_run_start(::geteuid(), started_environment_array());
  return g_run_start;
}

environment_evidence gather_environment_evidence() {
  return gather_environment_evidence(recorded_run_start());
}

environment_evidence gather_environment_evidence(const run_start& start) {
  environment_evidence evidence;
  evidence.root = ::geteuid() == 0;
  evidence.start = start;
  // Whose the user's folders are is looked up with the rights of the user
  // who started the run: what only root may see changes nothing. Where the
  // evidence names no one user or root may not take those rights, nothing
  // is looked up (nothing will be reached either).
  const fs_identity own = current_fs_identity();
  bool looks = !evidence.root || !start.by_another_user;
  bool switched = false;
  if (evidence.root && start.user) switched = looks = set_fs_identity(identity_of(*start.user));
  for (const std::string_view variable : folder_variables()) {
    const std::optional<std::string> folder = absolute_variable(variable);
    if (!folder) continue;
    if (!is_roots_own(variable, *folder)) evidence.names_folders = true;
    if (!looks) continue;
    const std::optional<uid_t> owner = owner_of(*folder);
    if (owner && *owner != 0 && !evidence.foreign_owner) evidence.foreign_owner = owner;
    if (std::string_view(variable) == "HOME" && owner && *owner != 0) {
      // The folder's own owner, not that of a folder above a missing one.
      struct stat st {};
      if (::stat(folder->c_str(), &st) == 0 && st.st_uid != 0) evidence.home_owner = st.st_uid;
    }
  }
  if (switched) set_fs_identity(own);
  return evidence;
}

std::string roots_home() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(0, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/')
    return {};
  return lexical(found->pw_dir);
}

const environment_user* environment_user_in_force() {
  state& s = global();
  std::lock_guard lock(s.mutex);
  decide_locked(s);
  return s.in_force;
}

const run_starter* run_started_by_another_user() {
  state& s = global();
  std::lock_guard lock(s.mutex);
  decide_locked(s);
  return s.starter;
}

std::optional<uid_t> refused_switch_uid() {
  const uid_t uid = global().refused_switch.load();
  if (uid == static_cast<uid_t>(-1)) return std::nullopt;
  return uid;
}

namespace {

std::string refused_switch_text(uid_t uid) {
  return "root may not take the rights of uid " + std::to_string(uid) +
         ", whose files these are: it lacks CAP_SETUID or CAP_SETGID";
}

// REQUIRES: the state's mutex.
std::string no_ones_rights_text(const state& s) {
  return "root takes no one's rights for what the environment names: " +
         (s.in_force != nullptr ? s.in_force->why : std::string("no one user started the run"));
}

}  // namespace

std::string refused_reach_text() {
  if (const std::optional<uid_t> uid = refused_switch_uid()) return refused_switch_text(*uid);
  state& s = global();
  if (!s.refused_no_one.load()) return {};
  std::lock_guard lock(s.mutex);
  return no_ones_rights_text(s);
}

std::string refused_reach_text(std::string_view path) {
  if (!reached_as_environment_user(path)) return {};
  if (const std::optional<uid_t> uid = refused_switch_uid()) return refused_switch_text(*uid);
  state& s = global();
  std::lock_guard lock(s.mutex);
  if (s.in_force == nullptr || s.in_force->identity) return {};
  return no_ones_rights_text(s);
}

namespace {

// Decided as the process starts, from the environment it was given, before
// anything (a test included) can change that environment.
[[maybe_unused]] const bool g_decided_at_start =
    (inherited_descriptors(), environment_user_in_force() != nullptr);

}  // namespace

bool reached_as_environment_user(std::string_view path) {
  state& s = global();
  if (!s.decided.load(std::memory_order_acquire)) environment_user_in_force();
  // Root's own environment and every other user's process: nothing to do.
  if (!s.applies.load(std::memory_order_acquire) || path.empty()) return false;
  // Resolved against the working folder the user started the run in.
  if (path.front() != '/') return true;
  std::shared_ptr<const folder_set> folders;
  {
    std::lock_guard lock(s.mutex);
    folders = s.folders;
  }
  if (!folders) return false;
  const std::string as_written = without_trailing_slashes(path);
  const std::string resolved = lexical(path);
  const auto below = [&](const std::string& folder) {
    return is_below(as_written, folder) || is_below(resolved, folder);
  };
  // A descriptor the user named is the user's, whichever number it has.
  if (std::any_of(folders->environment.begin(), folders->environment.end(),
                  [&](const std::string& folder) {
                    return reached_through(folder) != kPlain && below(folder);
                  }))
    return true;
  for (const std::string& form : {as_written, resolved}) {
    const long through = reached_through(form);
    if (through == kForeign) return true;
    // One the program opened itself reaches its own files.
    if (through >= 0) return is_inherited(static_cast<int>(through));
  }
  if (std::find(folders->files.begin(), folders->files.end(), as_written) != folders->files.end() ||
      std::find(folders->files.begin(), folders->files.end(), resolved) != folders->files.end())
    return true;
  if (std::any_of(folders->own.begin(), folders->own.end(), below)) return false;
  return std::any_of(folders->environment.begin(), folders->environment.end(), below);
}

void note_environment_folder(std::string folder) { note_environment_folder(std::move(folder), {}); }

void note_environment_folder(std::string folder, std::string_view variable) {
  if (folder.empty()) return;
  state& s = global();
  if (!s.decided.load(std::memory_order_acquire)) environment_user_in_force();
  if (!s.applies.load(std::memory_order_acquire) || is_roots_own(variable, folder)) return;
  std::vector<std::string> forms;
  if (folder.front() == '/') {
    forms.push_back(std::move(folder));
  } else {
    // The relative form itself is the user's already; its place is below
    // the working folder.
    std::string cwd(4096, '\0');
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) return;
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    forms.push_back(cwd + "/" + folder);
  }
  std::lock_guard lock(s.mutex);
  if (s.in_force == nullptr) return;
  std::shared_ptr<folder_set> more;
  for (const std::string& form : forms) {
    const std::string as_written = without_trailing_slashes(form);
    if (std::find(s.folders->environment.begin(), s.folders->environment.end(), as_written) !=
        s.folders->environment.end())
      continue;
    if (!more) more = std::make_shared<folder_set>(*s.folders);
    add_both(more->environment, form);
  }
  if (more) s.folders = std::move(more);
}

void note_environment_file(std::string file) {
  if (file.empty()) return;
  state& s = global();
  if (!s.decided.load(std::memory_order_acquire)) environment_user_in_force();
  if (!s.applies.load(std::memory_order_acquire)) return;
  // A relative name is the user's as it stands.
  if (file.front() != '/') return;
  std::lock_guard lock(s.mutex);
  if (s.in_force == nullptr ||
      std::find(s.folders->files.begin(), s.folders->files.end(), file) != s.folders->files.end())
    return;
  auto more = std::make_shared<folder_set>(*s.folders);
  add_both(more->files, file);
  s.folders = std::move(more);
}

void note_own_folder(std::string folder) {
  if (folder.empty() || folder.front() != '/') return;
  state& s = global();
  std::lock_guard lock(s.mutex);
  decide_locked(s);
  const std::string mine = without_trailing_slashes(folder);
  if (std::find(s.folders->own.begin(), s.folders->own.end(), mine) != s.folders->own.end()) return;
  auto more = std::make_shared<folder_set>(*s.folders);
  more->own.push_back(mine);
  s.folders = std::move(more);
}

environment_reach::environment_reach(std::string_view path) {
  if (reached_as_environment_user(path)) enter();
}

environment_reach::environment_reach(bool applies) {
  if (applies && environment_user_in_force() != nullptr) enter();
}

void environment_reach::enter() {
  // An outer reach already switched this thread.
  if (t_switched) return;
  const environment_user* user = environment_user_in_force();
  if (user == nullptr) return;
  if (!user->identity) {
    // The evidence names no one user: nothing is reached on anyone's rights.
    ok_ = false;
    global().refused_no_one.store(true);
    errno = EPERM;
    return;
  }
  const int saved = errno;
  before_ = current_fs_identity();
  if (!set_fs_identity(*user->identity)) {
    ok_ = false;
    global().refused_switch.store(user->identity->uid);
    errno = EPERM;
    return;
  }
  errno = saved;
  switched_ = true;
  t_switched = true;
  previous_own_ = t_own;
  t_own = &before_;
}

environment_reach::~environment_reach() {
  if (!switched_) return;
  const int saved = errno;
  set_fs_identity(before_);
  t_switched = false;
  t_own = previous_own_;
  errno = saved;
}

own_reach::own_reach() {
  if (!t_switched || t_own == nullptr) return;
  const int saved = errno;
  user_ = current_fs_identity();
  if (set_fs_identity(*t_own)) {
    stepped_out_ = true;
    t_switched = false;
  }
  errno = saved;
}

own_reach::~own_reach() {
  if (!stepped_out_) return;
  const int saved = errno;
  set_fs_identity(user_);
  t_switched = true;
  errno = saved;
}

void environment_reach::refused(std::string_view path, int error) const {
  if (!t_switched || (error != EACCES && error != EPERM)) return;
  const int saved = errno;
  state& s = global();
  const auto report = s.reporter.load();
  bool first = false;
  {
    std::lock_guard lock(s.mutex);
    first = s.reported.insert(std::string(path)).second;
  }
  if (first && report != nullptr) report(std::string(path), error);
  errno = saved;
}

bool thread_reaches_as_environment_user() noexcept { return t_switched; }

void set_environment_refusal_reporter(void (*report)(const std::string& path, int error)) {
  global().reporter.store(report);
}

struct scoped_environment_user::saved {
  uid_t refused_switch = static_cast<uid_t>(-1);
  bool refused_no_one = false;
  std::optional<environment_user> user;
  std::optional<run_starter> starter_value;
  const run_starter* starter = nullptr;
  const environment_user* in_force = nullptr;
  std::shared_ptr<const folder_set> folders;
  std::set<std::string> reported;
};

scoped_environment_user::scoped_environment_user(std::optional<environment_user> user)
    : scoped_environment_user(
          user, user ? std::optional<run_starter>(run_starter{user->identity, "the test's user"})
                     : std::nullopt) {}

scoped_environment_user::scoped_environment_user(std::optional<environment_user> user,
                                                 std::optional<run_starter> starter)
    : saved_(new saved) {
  state& s = global();
  std::lock_guard lock(s.mutex);
  decide_locked(s);
  saved_->user = std::move(user);
  saved_->starter_value = std::move(starter);
  saved_->starter = s.starter;
  s.starter = saved_->starter_value ? &*saved_->starter_value : nullptr;
  saved_->in_force = s.in_force;
  saved_->folders = s.folders;
  saved_->reported.swap(s.reported);
  saved_->refused_switch = s.refused_switch.exchange(static_cast<uid_t>(-1));
  saved_->refused_no_one = s.refused_no_one.exchange(false);
  s.in_force = saved_->user ? &*saved_->user : nullptr;
  s.folders = folders_of(s.in_force, {});
  s.applies.store(s.in_force != nullptr, std::memory_order_release);
}

scoped_environment_user::~scoped_environment_user() {
  state& s = global();
  {
    std::lock_guard lock(s.mutex);
    s.starter = saved_->starter;
    s.in_force = saved_->in_force;
    s.folders = saved_->folders;
    s.reported.swap(saved_->reported);
    s.refused_switch.store(saved_->refused_switch);
    s.refused_no_one.store(saved_->refused_no_one);
    s.applies.store(s.in_force != nullptr, std::memory_order_release);
  }
  delete saved_;
}

}  // namespace vrl::platform
