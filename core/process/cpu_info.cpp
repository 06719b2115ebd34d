/*
 * Fills cpu_info from CPUID leaves through an injectable function. native_cpuid uses the compiler
 * intrinsic on x86 and returns zeros elsewhere. Leaf 0 gives the vendor and the highest basic
 * leaf, and leaf 1 is read only when that value allows it. Extended leaves are read only up to the
 * maximum reported by leaf 0x80000000.
 */
#include "core/process/cpu_info.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace vrl::environment {

namespace {

// Extracts count bits starting at low, for example bits(0x12345678, 4, 8) == 0x67. Callers here
// pass count of at most 16.
std::uint32_t bits(std::uint32_t value, unsigned low, unsigned count) {
  return (value >> low) & ((1u << count) - 1);
}

}  // namespace

cpuid_registers native_cpuid(std::uint32_t leaf) noexcept {
  cpuid_registers r;
#if defined(__x86_64__) || defined(__i386__)
  __cpuid_count(leaf, 0, r.eax, r.ebx, r.ecx, r.edx);
#else
  (void)leaf;
#endif
  return r;
}

cpu_info::cpu_info() : cpu_info(cpuid_function(&native_cpuid)) {}

cpu_info::cpu_info(const cpuid_function& cpuid) {
  const cpuid_registers leaf0 = cpuid(0);
  max_basic_leaf = leaf0.eax;
  // The vendor text is stored in EBX, EDX, ECX order, not in register-name order.
  std::memcpy(vendor, &leaf0.ebx, 4);
  std::memcpy(vendor + 4, &leaf0.edx, 4);
  std::memcpy(vendor + 8, &leaf0.ecx, 4);
  if (max_basic_leaf >= 1) {
    const cpuid_registers leaf1 = cpuid(1);
    stepping = bits(leaf1.eax, 0, 4);
    model = bits(leaf1.eax, 4, 4);
    extended_model = bits(leaf1.eax, 16, 4);
    family = bits(leaf1.eax, 8, 4);
    extended_family = bits(leaf1.eax, 20, 8);
    processor_type = bits(leaf1.eax, 12, 2);
    brand_index = bits(leaf1.ebx, 0, 8);
    // The field counts 8-byte units, so a raw 8 becomes 64 bytes.
    clflush_line_size = bits(leaf1.ebx, 8, 8) * 8;
    apic_id = bits(leaf1.ebx, 24, 8);
  }
  max_extended_leaf = cpuid(0x80000000).eax;
  // Each leaf gives 16 bytes, so three leaves fill 48 brand bytes. The loop stops at the first
  // leaf beyond the maximum, leaving the remaining bytes zero.
  for (std::uint32_t i = 0; i < 3; ++i) {
    const std::uint32_t leaf = 0x80000002 + i;
    if (leaf > max_extended_leaf) break;
    const cpuid_registers r = cpuid(leaf);
    const std::uint32_t words[4] = {r.eax, r.ebx, r.ecx, r.edx};
    std::memcpy(brand + 16 * i, words, 16);
  }
  if (0x80000006 <= max_extended_leaf) {
    const std::uint32_t ecx = cpuid(0x80000006).ecx;
    l2_line_size = bits(ecx, 0, 8);
    l2_associativity = bits(ecx, 12, 4);
    l2_size_kb = bits(ecx, 16, 16);
  }
}

}  // namespace vrl::environment
