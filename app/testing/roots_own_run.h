// Whether the programs a root test starts can run as root's own: where the
// test process has a login uid of another user (a session that user opened,
// then su or sudo), every root run it starts counts as started by that user,
// whatever its environment (platform/environment_user.h), and the cases of
// root's own runs cannot be had.
#pragma once

#include <fstream>

namespace vrl::testing {

inline bool RootsOwnRunsCanBeHad() {
  std::ifstream in("/proc/self/loginuid");
  unsigned long uid = 4294967295ul;
  in >> uid;
  return uid == 0 || uid == 4294967295ul;
}

}  // namespace vrl::testing
