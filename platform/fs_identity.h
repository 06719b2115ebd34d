// The file-system identity of the calling thread: the user, group and
// supplementary groups the kernel checks a path against (fsuid, fsgid and
// the group list). Header-only, so that the packed autostart lister, which
// links no library of ours, switches it the same way.
//
// Only the calling thread changes: fsuid and fsgid are a thread's own, and
// the group list is set by the system call itself (glibc's setgroups() would
// hand it to every thread of the process). A thread whose fsuid leaves 0
// loses the file-system capabilities (CAP_DAC_OVERRIDE and the rest) from
// its effective set, and gets them back when its fsuid returns to 0; it
// keeps CAP_SETUID and CAP_SETGID, so it can always switch back. An fsuid
// does not survive execve: a child gets its own.
//
// A switch that the kernel refuses (no CAP_SETUID or CAP_SETGID) leaves the
// thread as it was and answers false with errno EPERM: the caller must then
// not do on its own rights what it meant to do on the user's.
#pragma once

#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/gcc_restrict.h"

namespace vrl::platform {

struct fs_identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups

  friend bool operator==(const fs_identity&, const fs_identity&) = default;
};

// The calling thread's file-system identity.
inline fs_identity current_fs_identity() {
  fs_identity now;
  // An invalid id changes nothing and answers the one in force.
  now.uid = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
  now.gid = static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
  const long count = ::syscall(SYS_getgroups, 0, nullptr);
  if (count > 0) {
    now.groups.resize(static_cast<std::size_t>(count));
    const long got = ::syscall(SYS_getgroups, count, now.groups.data());
    now.groups.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  return now;
}

// Makes `to` the calling thread's file-system identity. False with errno
// EPERM, and the thread as it was, when the kernel refuses a part of it.
inline bool set_fs_identity(const fs_identity& to) {
  const fs_identity before = current_fs_identity();
  // Groups first: the switch of fsuid away from 0 keeps CAP_SETGID, but
  // the order costs nothing.
  if (::syscall(SYS_setgroups, to.groups.size(), to.groups.data()) != 0) {
    errno = EPERM;
    return false;
  }
  ::setfsgid(to.gid);
  ::setfsuid(to.uid);
  if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == to.uid &&
      static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == to.gid)
    return true;
  ::setfsuid(before.uid);
  ::setfsgid(before.gid);
  ::syscall(SYS_setgroups, before.groups.size(), before.groups.data());
  errno = EPERM;
  return false;
}

// "<uid>:<gid>[:<group>,<group>...]", as the program hands an identity to
// a packed tool on its command line.
inline std::string fs_identity_text(const fs_identity& who) {
  std::string text = std::to_string(who.uid) + ":" + std::to_string(who.gid);
  for (std::size_t i = 0; i < who.groups.size(); ++i) {
    // GCC 12 takes the inlined copy for an overlapping one (gcc_restrict.h).
    VRL_GCC12_RESTRICT_OFF
    text += (i == 0 ? ":" : ",") + std::to_string(who.groups[i]);
    VRL_GCC12_RESTRICT_ON
  }
  return text;
}

// The identity a text of fs_identity_text names; false for anything else.
inline bool parse_fs_identity(const std::string& text, fs_identity& out) {
  fs_identity parsed;
  std::size_t at = 0;
  const auto number = [&](unsigned long& value) {
    if (at >= text.size() || text[at] < '0' || text[at] > '9') return false;
    value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      value = value * 10 + static_cast<unsigned long>(text[at++] - '0');
      // (uid_t)-1 is no id.
      if (value >= 0xFFFFFFFFul) return false;
    }
    return true;
  };
  unsigned long value = 0;
  if (!number(value)) return false;
  parsed.uid = static_cast<uid_t>(value);
  if (at >= text.size() || text[at++] != ':' || !number(value)) return false;
  parsed.gid = static_cast<gid_t>(value);
  if (at < text.size()) {
    if (text[at++] != ':') return false;
    for (;;) {
      if (!number(value)) return false;
      parsed.groups.push_back(static_cast<gid_t>(value));
      if (at == text.size()) break;
      if (text[at++] != ',') return false;
    }
  }
  out = std::move(parsed);
  return true;
}

}  // namespace vrl::platform
