// The calling thread's last error, as the Windows "last error" the C-style
// readers and helpers leave their reason in, and the one translation of
// errno (and resolver) codes into the codes Windows reports.
#pragma once

#include "platform/win32.h"

namespace vrl::win {

DWORD get_last_error() noexcept;
void set_last_error(DWORD code) noexcept;

// Win32 code for an errno value; ERROR_GEN_FAILURE for one without a match.
// EMFILE, ENFILE and ENOMEM are also noted as what ran short
// (platform/shortages.h): a run that met them may lack more than it named.
DWORD error_from_errno(int err) noexcept;

// Sets the last error from errno and returns it.
//
// errno is the failed call's only right after it: an allocation that
// succeeds may leave ENOMEM there (glibc's, under a limit of memory, when a
// thread cannot reserve an arena of its own), and so may anything else that
// calls into the C library. Take it before anything else runs, and into a
// local before a throw, whose exception is allocated before its arguments
// are evaluated; never on a path that did not fail.
DWORD set_last_error_from_errno() noexcept;

// Winsock code for an errno value, and for a getaddrinfo() EAI_* result
// (EAI_SYSTEM is read through errno).
int wsa_error_from_errno(int err) noexcept;
int wsa_error_from_eai(int eai, int err) noexcept;

}  // namespace vrl::win
