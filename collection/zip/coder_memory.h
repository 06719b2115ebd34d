// The memory of the coders the zip library runs: zlib's deflate state and
// the LZMA SDK's dictionaries and tables, which those libraries take
// through allocation functions of their caller's (zalloc, ISzAlloc).
//
// It is taken the way operator new takes memory, so that a coder that cannot
// have it fails as any allocation of the program does: where the system
// refuses it, the new handler runs (the program's notes memory that ran
// short, platform/shortages.h, and ends the attempt), and only then does the
// coder see no memory and answer its own "no memory" status. Never throws.
//
// Any thread.
#pragma once

#include <cstddef>

namespace vrl::support_fwk {

// `size` bytes (one byte at least), or null when they could not be had.
void* AllocateCoderMemory(std::size_t size) noexcept;
// Frees what AllocateCoderMemory gave; null does nothing.
void FreeCoderMemory(void* memory) noexcept;

// Makes the `n`-th coder allocation from now on find the system without
// memory for it (the new handler then runs as it would); 0 turns it off.
// Tests only.
void FailCoderAllocationForTesting(unsigned n) noexcept;

}  // namespace vrl::support_fwk
