// Linked into a copy of the program for its tests: from the start, every
// allocation that succeeds leaves ENOMEM in errno, as glibc's do under a
// limit of memory when a thread cannot reserve an arena of its own
// (platform/testing/stale_errno.h). Nothing else changes.
#include "platform/testing/stale_errno.h"

namespace {

const vrl::platform::testing::allocations_leave_enomem g_everywhere;

}  // namespace
