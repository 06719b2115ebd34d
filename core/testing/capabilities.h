// Test helper for root tests: a process that gives up capabilities, as a
// container's root does, so that the kernel refuses what they allow. Only
// system calls (safe in a child forked from a process with threads).
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <initializer_list>

namespace vrl::testing {

// Takes `capabilities` out of the calling process's effective, permitted
// and inheritable sets for good; false when the kernel refuses.
inline bool drop_capabilities(std::initializer_list<int> capabilities) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (const int capability : capabilities) {
    const unsigned bit = 1u << (capability % 32);
    data[capability / 32].effective &= ~bit;
    data[capability / 32].permitted &= ~bit;
    data[capability / 32].inheritable &= ~bit;
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace vrl::testing
