// Stand-in for COM's per-thread initialisation (CoInitializeEx and
// CoUninitialize). Linux has no COM; the few callers that scope it keep the
// same bookkeeping: each thread counts its initialisations and remembers the
// concurrency mode of the first, so that nesting and mode clashes answer as
// they would on Windows. State is thread-local: call from any thread.
#pragma once

#include <cstdint>

#include "platform/win32.h"

namespace vrl::platform {

// S_OK for the thread's first initialisation, S_FALSE for a nested one in
// the same mode, RPC_E_CHANGED_MODE (nothing counted) for the other mode.
win::HRESULT co_initialize_ex(std::uint32_t flags) noexcept;

// Undoes one successful co_initialize_ex of this thread; does nothing when
// the thread has none left.
void co_uninitialize() noexcept;

// How many successful initialisations the calling thread holds.
unsigned co_initialize_count() noexcept;

}  // namespace vrl::platform
