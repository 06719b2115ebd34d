// Runvale: lists what starts automatically on this machine, for the support
// package. The program carries it packed among its resources and runs it as
//   runvale /quiet /save <report path>
// Without "/save" it writes nothing and exits with 2; a report that cannot
// be written exits with 1, or with 3 when its disk has no space left for it
// (ENOSPC, EDQUOT), 4 on an I/O error (EIO), 5 past the file-size limit
// (EFBIG) and 6 without a descriptor left (EMFILE, ENFILE), so that the
// program can name why its report is missing. The report is a new file (0600): a name that
// exists, a link included, is never opened, so the tool writes nothing but
// the file it made.
//
// The report is UTF-8 with LF line ends, one entry per line, five fields
// separated by tabs: kind, "enabled" or "disabled", the file the entry was
// found in, its name, and its command. Kinds:
//   xdg      XDG autostart entries (system and user); Hidden=true or
//            X-GNOME-Autostart-enabled=false make an entry disabled
//   systemd  units enabled through *.wants and *.requires links (system and
//            user); the command is the unit's ExecStart
//   cron     @reboot lines of /etc/crontab, /etc/cron.d and the user's
//            crontab when it can be read
//   rc.local an executable /etc/rc.local
// Tabs and line breaks inside a field become blanks. The user's folders are
// read from $HOME. Links to files are read through; links to folders are
// never entered, FIFOs and devices never opened.
//
// "/prefix <folder>": the system folders are read below it. The program
// hands it the prefix of its test builds (platform/host_paths.h), so that
// tests scan a fixture tree; nothing of the environment moves them, since
// the program may run as root in a user's environment.
//
// "/asuser <uid>:<gid>[:<group>,...]" (root running with another user's
// environment, platform/environment_user.h): the user's folders below $HOME,
// and whatever their entries lead to, are read with those rights, so that
// what that user may not read is left out; the system's keep root's. Where
// the switch is refused, the user's folders are left out.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/folder_names.h"
#include "platform/fs_identity.h"

namespace {

struct Entry {
  std::string kind;
  bool enabled = true;
  std::string source;
  std::string name;
  std::string command;
};

// The prefix of the system folders ("/prefix"); empty: none.
std::string g_prefix;

std::string home() {
  if (const char* value = std::getenv("HOME"); value != nullptr && *value != '\0') return value;
  if (const passwd* user = ::getpwuid(::getuid()); user != nullptr && user->pw_dir != nullptr)
    return user->pw_dir;
  return {};
}

std::string userName() {
  if (const passwd* user = ::getpwuid(::getuid()); user != nullptr && user->pw_name != nullptr)
    return user->pw_name;
  return {};
}

bool isRegularFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool isDirectory(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The lines of a regular file, also behind a link (autostart entries often
// are links into /usr/share). Opened without blocking and checked once
// open, so a FIFO or a device is never read.
std::vector<std::string> linesOf(const std::string& path) {
  std::vector<std::string> lines;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return lines;
  struct stat info {};
  std::string text;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    char block[8192];
    for (ssize_t n; (n = ::read(fd, block, sizeof block)) > 0;)
      text.append(block, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Keys of the "[Desktop Entry]" group (or "[Service]" of a unit), the
// first value of each.
std::string valueOf(const std::vector<std::string>& lines, const std::string& group,
                    const std::string& key) {
  bool inGroup = false;
  for (const std::string& raw : lines) {
    const std::string line = trim(raw);
    if (!line.empty() && line.front() == '[') {
      inGroup = line == "[" + group + "]";
      continue;
    }
    if (!inGroup) continue;
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos && trim(line.substr(0, equals)) == key)
      return trim(line.substr(equals + 1));
  }
  return {};
}

bool isTrue(const std::string& value) {
  std::string lower = value;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "true";
}

void listXdg(const std::string& folder, std::vector<Entry>& out) {
  for (const std::string& name : vrl::platform::sorted_folder_names(folder)) {
    if (!endsWith(name, ".desktop")) continue;
    const std::string path = folder + "/" + name;
    const std::vector<std::string> lines = linesOf(path);
    if (lines.empty()) continue;
    Entry entry{"xdg", true, path, valueOf(lines, "Desktop Entry", "Name"),
                valueOf(lines, "Desktop Entry", "Exec")};
    if (entry.name.empty()) entry.name = name;
    const std::string enabled = valueOf(lines, "Desktop Entry", "X-GNOME-Autostart-enabled");
    if (isTrue(valueOf(lines, "Desktop Entry", "Hidden")) || (!enabled.empty() && !isTrue(enabled)))
      entry.enabled = false;
    out.push_back(std::move(entry));
  }
}

// The unit file a link names: its target read below the prefix when the
// target is absolute, else beside the link.
std::string unitFileOf(const std::string& link, const std::string& folder) {
  char target[4096];
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  if (length <= 0) return link;
  const std::string text(target, static_cast<std::size_t>(length));
  return text.front() == '/' ? g_prefix + text : folder + "/" + text;
}

void listSystemd(const std::string& folder, std::vector<Entry>& out) {
  for (const std::string& group : vrl::platform::sorted_folder_names(folder)) {
    if (!endsWith(group, ".wants") && !endsWith(group, ".requires")) continue;
    const std::string groupPath = folder + "/" + group;
    if (!isDirectory(groupPath)) continue;
    for (const std::string& unit : vrl::platform::sorted_folder_names(groupPath)) {
      const std::string path = groupPath + "/" + unit;
      const std::string file = unitFileOf(path, groupPath);
      out.push_back({"systemd", true, path, unit, valueOf(linesOf(file), "Service", "ExecStart")});
    }
  }
}

// "@reboot [user] command" lines; `withUser` for the system tables.
void listCron(const std::string& path, bool withUser, std::vector<Entry>& out) {
  for (const std::string& raw : linesOf(path)) {
    const std::string line = trim(raw);
    if (line.rfind("@reboot", 0) != 0) continue;
    std::istringstream fields(line.substr(7));
    std::string user;
    if (withUser) fields >> user;
    std::string command;
    std::getline(fields, command);
    out.push_back({"cron", true, path, withUser ? "@reboot " + user : "@reboot", trim(command)});
  }
}

std::string field(std::string text) {
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
  return text;
}

// Runs `list` on the user's folders: with the rights of `asUser` when
// given (nothing when they cannot be taken), else with the process's own.
template <typename List>
void asUser(const vrl::platform::fs_identity* asUser, List list) {
  if (asUser == nullptr) {
    list();
    return;
  }
  const vrl::platform::fs_identity own = vrl::platform::current_fs_identity();
  if (!vrl::platform::set_fs_identity(*asUser)) return;
  list();
  vrl::platform::set_fs_identity(own);
}

std::vector<Entry> listAll(const vrl::platform::fs_identity* user_rights) {
  std::vector<Entry> entries;
  const std::string& root = g_prefix;
  const std::string user = home();
  listXdg(root + "/etc/xdg/autostart", entries);
  if (!user.empty()) asUser(user_rights, [&] { listXdg(user + "/.config/autostart", entries); });
  listSystemd(root + "/etc/systemd/system", entries);
  listSystemd(root + "/etc/systemd/user", entries);
  if (!user.empty())
    asUser(user_rights, [&] { listSystemd(user + "/.config/systemd/user", entries); });
  listCron(root + "/etc/crontab", true, entries);
  for (const std::string& name : vrl::platform::sorted_folder_names(root + "/etc/cron.d"))
    if (name.front() != '.') listCron(root + "/etc/cron.d/" + name, true, entries);
  if (const std::string name = userName(); !name.empty())
    listCron(root + "/var/spool/cron/crontabs/" + name, false, entries);
  const std::string rcLocal = root + "/etc/rc.local";
  if (isRegularFile(rcLocal) && ::access(rcLocal.c_str(), X_OK) == 0)
    entries.push_back({"rc.local", true, rcLocal, "rc.local", rcLocal});
  return entries;
}

// The exit code of a report that could not be written for `error`.
int failure(int error) {
  if (error == ENOSPC || error == EDQUOT) return 3;
  if (error == EFBIG) return 5;
  if (error == EMFILE || error == ENFILE) return 6;
  return error == EIO ? 4 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* save = nullptr;
  vrl::platform::fs_identity rights;
  bool withRights = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "/save") == 0 && i + 1 < argc) save = argv[++i];
    if (std::strcmp(argv[i], "/prefix") == 0 && i + 1 < argc) g_prefix = argv[++i];
    // One that does not parse leaves the user's folders out.
    if (std::strcmp(argv[i], "/asuser") == 0 && i + 1 < argc) {
      withRights = true;
      if (!vrl::platform::parse_fs_identity(argv[++i], rights)) rights.uid = rights.gid = ~0u;
    }
  }
  if (save == nullptr) return 2;
  std::string report;
  for (const Entry& e : listAll(withRights ? &rights : nullptr)) {
    report += field(e.kind) + '\t' + (e.enabled ? "enabled" : "disabled") + '\t' + field(e.source) +
              '\t' + field(e.name) + '\t' + field(e.command) + '\n';
  }
  const int out =
      ::open(save, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (out < 0) return failure(errno);
  bool written = true;
  int error = 0;
  for (std::size_t done = 0; written && done < report.size();) {
    const ssize_t n = ::write(out, report.data() + done, report.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written)
      done += static_cast<std::size_t>(n);
    else
      error = n < 0 ? errno : EIO;
  }
  if (::close(out) != 0 && written) {
    written = false;
    error = errno;
  }
  // Half a report would pass for a whole one.
  if (!written) ::unlink(save);
  return written ? 0 : failure(error);
}
