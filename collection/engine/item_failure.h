// Why work of the run ended without the files it makes, in the terms the run
// names a missing file with (RunContext::NoteUnsaved): what ran short, or an
// error the work does not expect.
//
// The collectors' own errors (exceptions::error) say that a source is not
// there or may not be read, which a plain run meets too; the log alone tells
// them. Anything else that ends work is told: memory or a limit that ran
// short, and any error of another kind (a library's, a broken promise of the
// program's own), which a plain run never meets.
#pragma once

#include <cstdint>
#include <exception>

#include "platform/shortages.h"

namespace vrl::support_fwk {

// The reason for a failure that ended work: 8 memory ran short (also an
// error of code 8 or 14, an ENOMEM system_error, as a thread start refused
// for memory throws one), 89 the limit of processes and threads kept a
// thread or a process from starting (an EAGAIN system_error, an error of
// code 89), 4 the limit of open files, 574 an error the work does not
// expect; 0 for the collectors' other own errors. A code is also read from
// the HRESULT that carries it. Notes what ran short where its source did
// not (platform/shortages.h).
std::uint32_t ReasonOfFailure(const std::exception_ptr& failure) noexcept;

// The reason for what a piece of work met while it ran (a scope's counts):
// memory before processes before descriptors; 0 for nothing.
std::uint32_t ReasonOfShortages(const platform::shortage_counts& met) noexcept;

}  // namespace vrl::support_fwk
