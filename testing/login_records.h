// The login manager's records for a test, as sd-login reads them
// (platform/login_records.h): a folder of the test's own bound over
// /run/systemd, holding a file per session in sessions/ as logind 252
// writes them (with the FIFO logind keeps beside each) and a file per
// account in users/ with its lists of sessions, and a file bound over a
// process's /proc/<pid>/cgroup that puts the process in a user's session.
// For the mounts of a mount namespace of the test's own
// (run_in_private_mounts, run_in_private_network, or
// run_with_login_records below): the machine's own records stay as they
// are. Needs root. Plain system calls, as a forked child needs.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/netns.h"

namespace vrl::testing {

namespace internal {
inline bool write_whole(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && written;
}

// The value of `key` in the record at `path`; empty where it has none.
inline std::string value_in(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  return {};
}

// `list` (ids separated by blanks) with `id` after the rest.
inline std::string with(std::string list, const std::string& id) {
  return list.empty() ? id : list + " " + id;
}
}  // namespace internal

// `folder` (made where missing, with an empty sessions/ and users/ in it)
// in place of /run/systemd; where the machine has no /run/systemd, a tmpfs
// in place of /run holds it.
inline bool serve_login_records(const std::string& folder) {
  const std::string sessions = folder + "/sessions";
  const std::string users = folder + "/users";
  if ((::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) ||
      (::mkdir(sessions.c_str(), 0755) != 0 && errno != EEXIST) ||
      (::mkdir(users.c_str(), 0755) != 0 && errno != EEXIST))
    return false;
  struct stat st {};
  if (::stat("/run/systemd", &st) != 0 && (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 ||
                                           ::mkdir("/run/systemd", 0755) != 0))
    return false;
  return ::mount(folder.c_str(), "/run/systemd", nullptr, MS_BIND, nullptr) == 0;
}

// The record of the session `id` of `uid` in `folder` (served or to be
// served), with `display` as its display, and the session in `uid`'s lists
// of sessions; a session without a display (a text console's) where it is
// empty. `state` is logind's: "active", "online" (not in the foreground),
// "closing" (logged out, processes of it left). The display's text stands
// in the record as logind writes what the session's owner set
// (SetDisplay): a line break in it starts a line of the owner's.
inline bool write_login_session(const std::string& folder, const std::string& id, uid_t uid,
                                const std::string& display, const std::string& state = "active") {
  const std::string path = folder + "/sessions/" + id;
  const std::string account = std::to_string(uid);
  std::string record = "# This is private data. Do not parse.\nUID=" + account + "\nUSER=user" +
                       account + "\nACTIVE=" + (state == "active" ? "1" : "0") +
                       "\nIS_DISPLAY=1\nSTATE=" + state + "\nREMOTE=0\n";
  record += display.empty() ? "TYPE=tty\nCLASS=user\n" : "TYPE=x11\nCLASS=user\n";
  record += "SCOPE=session-" + id + ".scope\nFIFO=/run/systemd/sessions/" + id + ".ref\n";
  if (!display.empty()) record += "SEAT=seat0\nDISPLAY=" + display + "\n";
  record +=
      "SERVICE=lightdm\nVTNR=7\nLEADER=4242\nREALTIME=1765900000000000\n"
      "MONOTONIC=100000000\n";
  // The account's own file, whose lists logind writes from its state.
  const std::string user = folder + "/users/" + account;
  std::string sessions = internal::value_in(user, "SESSIONS");
  std::string active = internal::value_in(user, "ACTIVE_SESSIONS");
  std::string online = internal::value_in(user, "ONLINE_SESSIONS");
  sessions = internal::with(sessions, id);
  if (state == "active") active = internal::with(active, id);
  if (state != "closing") online = internal::with(online, id);
  std::ostringstream file;
  file << "# This is private data. Do not parse.\nNAME=user" << account
       << "\nSTATE=" << (active.empty() ? (online.empty() ? "closing" : "online") : "active")
       << "\nSTOPPING=no\nRUNTIME=/run/user/" << account << "\nSLICE=user-" << account
       << ".slice\nSERVICE=user@" << account << ".service\nREALTIME=1765900000000000"
       << "\nMONOTONIC=100000000\nSESSIONS=" << sessions
       << "\nSEATS=seat0\nACTIVE_SESSIONS=" << active << "\nONLINE_SESSIONS=" << online
       << "\nACTIVE_SEATS=seat0\nONLINE_SEATS=seat0\n";
  return internal::write_whole(path, record) &&
         (::mkfifo((path + ".ref").c_str(), 0600) == 0 || errno == EEXIST) &&
         internal::write_whole(user, file.str());
}

// The record of the session `id` in `folder` once its owner set `display`
// as its display (TakeControl, then SetDisplay): logind writes the text as
// it stands, a line break in it starting a line of the owner's.
inline bool set_login_session_display(const std::string& folder, const std::string& id,
                                      const std::string& display) {
  const std::string path = folder + "/sessions/" + id;
  std::ifstream in(path);
  std::string record;
  bool set = false;
  for (std::string line; std::getline(in, line);) {
    if (!set && line.starts_with("DISPLAY=")) {
      line = "DISPLAY=" + display;
      set = true;
    }
    record += line + "\n";
  }
  return set && internal::write_whole(path, record);
}

// The process `pid` in the session `id` of `uid`, as its control group
// shows it (whichever hierarchy sd-login reads: systemd's own of cgroup v1,
// or v2's), through `file`, which is written and bound over its
// /proc/<pid>/cgroup. sd-login tells the hierarchies apart by what is
// mounted at /sys/fs/cgroup, and reads nothing where that is none (as in a
// /sys of a network namespace's own): cgroup v2's is mounted there then.
inline bool put_in_login_session(pid_t pid, uid_t uid, const std::string& id,
                                 const std::string& file) {
  struct statfs mounted {};
  if (::statfs("/sys/fs/cgroup", &mounted) != 0 ||
      (mounted.f_type == SYSFS_MAGIC &&
       ::mount("cgroup2", "/sys/fs/cgroup", "cgroup2", 0, nullptr) != 0))
    return false;
  const std::string path =
      "/user.slice/user-" + std::to_string(uid) + ".slice/session-" + id + ".scope\n";
  return internal::write_whole(file, "1:name=systemd:" + path + "0::" + path) &&
         ::mount(file.c_str(), ("/proc/" + std::to_string(pid) + "/cgroup").c_str(), nullptr,
                 MS_BIND, nullptr) == 0;
}

struct RecordsRun {
  bool ran = false;
  std::string why;  // with !ran
  int exit_code = -1;
  std::vector<std::string> lines;
};

// Runs `body` in a mount namespace of the test's own (run_in_private_mounts)
// where `scratch`/records serves as the login records and `mounts` made what
// else the test needs there: the lines `body` answered, which reach the test
// through the file `scratch`/answers. With `ownProcesses`, in a pid
// namespace of its own too, where `body` is pid 1 and root may read every
// process's descriptors. Not `ran`, with `why`, where the namespace could
// not be made.
inline RecordsRun run_with_login_records(const std::string& scratch,
                                         const std::function<bool()>& mounts,
                                         const std::function<std::vector<std::string>()>& body,
                                         bool ownProcesses = false) {
  const std::string answers = scratch + "/answers";
  ::unlink(answers.c_str());
  const IsolatedRun run =
      run_in_private_mounts([&] { return serve_login_records(scratch + "/records") && mounts(); },
                            [&] {
                              std::ofstream out(answers);
                              for (const std::string& line : body()) out << line << "\n";
                              return out.flush() ? 0 : 1;
                            },
                            ownProcesses);
  RecordsRun result{run.ran, run.why, run.exit_code, {}};
  std::ifstream in(answers);
  for (std::string line; std::getline(in, line);) result.lines.push_back(line);
  return result;
}

}  // namespace vrl::testing
