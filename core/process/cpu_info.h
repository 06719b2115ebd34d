// What the processor reports about itself through CPUID: vendor, family and
// model, brand text and the L2 cache. A plain value; build one where it is
// needed. The hash engine's feature detection is its own (core/internal).
#pragma once

#include <cstdint>
#include <functional>

namespace vrl::environment {

struct cpuid_registers {
  std::uint32_t eax = 0;
  std::uint32_t ebx = 0;
  std::uint32_t ecx = 0;
  std::uint32_t edx = 0;
};

// Executes CPUID for a leaf (sub-leaf 0). On processors without CPUID every
// register is 0.
using cpuid_function = std::function<cpuid_registers(std::uint32_t leaf)>;
cpuid_registers native_cpuid(std::uint32_t leaf) noexcept;

struct cpu_info {
  // Fills the record from the processor; never fails.
  cpu_info();
  // Fills it from `cpuid` (tests describe a processor).
  explicit cpu_info(const cpuid_function& cpuid);

  char vendor[32] = {};  // 12 characters, zero-padded
  std::uint32_t max_basic_leaf = 0;
  std::uint32_t stepping = 0;
  std::uint32_t model = 0;
  std::uint32_t extended_model = 0;
  std::uint32_t family = 0;
  std::uint32_t extended_family = 0;
  std::uint32_t processor_type = 0;
  std::uint32_t brand_index = 0;
  std::uint32_t clflush_line_size = 0;  // bytes
  std::uint32_t apic_id = 0;
  std::uint32_t max_extended_leaf = 0;
  char brand[64] = {};  // 48 characters, zero-padded
  std::uint32_t l2_line_size = 0;
  std::uint32_t l2_associativity = 0;
  std::uint32_t l2_size_kb = 0;
};

}  // namespace vrl::environment
