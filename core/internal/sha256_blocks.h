// The SHA-256 block routines under vrl::root::sha256: five implementations of
// the FIPS 180-4 compression over whole 64-byte blocks, one per instruction
// set, and the rule that picks one for a context from the feature words.
//
// Each routine takes any number of whole blocks, so callers hand over input
// in place and copy only partial blocks. Calling a routine whose instructions
// the processor lacks raises SIGILL: only call what sha256_select_routine
// returns for the detected features (or what a test checked beforehand).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/internal/cpu_features.h"

namespace vrl::root::detail {

// Compresses n whole 64-byte blocks of data into state (H0..H7).
using sha256_block_routine = void (*)(std::uint32_t state[8], const std::uint8_t* data,
                                      std::size_t n);

// The standard round constants, shared by the vector routines and the
// portable digest; 64-byte aligned for the vector loads.
alignas(64) extern const std::uint32_t sha256_round_constants[64];
extern const std::uint32_t sha256_initial_state[8];

void sha256_blocks_x86(std::uint32_t state[8], const std::uint8_t* data, std::size_t n);
void sha256_blocks_ssse3(std::uint32_t state[8], const std::uint8_t* data, std::size_t n);
void sha256_blocks_avx(std::uint32_t state[8], const std::uint8_t* data, std::size_t n);
void sha256_blocks_avx_bmi(std::uint32_t state[8], const std::uint8_t* data, std::size_t n);
void sha256_blocks_shaext(std::uint32_t state[8], const std::uint8_t* data, std::size_t n);

// The routine for a context on a processor with these feature words.
sha256_block_routine sha256_select_routine(const cpu_features& features) noexcept;

}  // namespace vrl::root::detail
