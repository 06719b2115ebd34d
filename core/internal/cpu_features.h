// Processor features as the hash engine sees them: two feature words, filled
// once per process by detect_cpu_features and read-only afterwards.
//
// Detection runs CPUID and XGETBV and then executes each feature's
// instructions on fixed data (a probe) under a fault guard, so a feature the
// processor reports but the OS or a hypervisor does not honour is dropped
// instead of killing the process later. The processor is reached through a
// cpu_backend so tests can describe synthetic processors.
#pragma once

#include <cstdint>

namespace vrl::root::detail {

struct cpu_features {
  std::uint32_t word1 = 0;
  std::uint32_t word2 = 0;
  friend bool operator==(const cpu_features&, const cpu_features&) = default;
};

// Word 1.
namespace feature {
inline constexpr std::uint32_t fpu = 0x1;
inline constexpr std::uint32_t mmx = 0x2;
inline constexpr std::uint32_t sse = 0x4;
inline constexpr std::uint32_t sse2 = 0x8;
inline constexpr std::uint32_t sse3 = 0x10;
inline constexpr std::uint32_t ssse3 = 0x20;
inline constexpr std::uint32_t sse41 = 0x40;
inline constexpr std::uint32_t sse42 = 0x80;
inline constexpr std::uint32_t aes = 0x100;
inline constexpr std::uint32_t pclmulqdq = 0x200;
inline constexpr std::uint32_t avx = 0x400;
inline constexpr std::uint32_t xop = 0x800;
inline constexpr std::uint32_t avx2 = 0x1000;
inline constexpr std::uint32_t bmi1 = 0x2000;
inline constexpr std::uint32_t bmi2 = 0x4000;
inline constexpr std::uint32_t popcnt = 0x8000;
inline constexpr std::uint32_t adx = 0x10000;
inline constexpr std::uint32_t rdrand = 0x20000;
inline constexpr std::uint32_t sha = 0x40000;
inline constexpr std::uint32_t avx512f = 0x100000;
inline constexpr std::uint32_t avx512bw = 0x200000;
inline constexpr std::uint32_t avx512dq = 0x400000;
inline constexpr std::uint32_t avx512vl = 0x800000;
inline constexpr std::uint32_t avx512vbmi = 0x1000000;
inline constexpr std::uint32_t avx512cd = 0x2000000;
inline constexpr std::uint32_t avx512vbmi2 = 0x4000000;
inline constexpr std::uint32_t avx512ifma = 0x8000000;
inline constexpr std::uint32_t avx512_all = 0xFF00000;
inline constexpr std::uint32_t padlock_hash = 0x10000000;
inline constexpr std::uint32_t padlock_rng = 0x20000000;
inline constexpr std::uint32_t padlock_crypt = 0x80000000;
inline constexpr std::uint32_t padlock_all = padlock_hash | padlock_rng | padlock_crypt;
}  // namespace feature

// Word 2.
namespace feature2 {
// Intel family-6 models whose AVX routine beats SSSE3 without BMI2.
inline constexpr std::uint32_t intel_avx_model = 0x200;
// The PadLock hash engine hashes whole blocks without padding.
inline constexpr std::uint32_t padlock_whole_blocks = 0x10000000;
}  // namespace feature2

struct cpuid_regs {
  std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// What a probe of one feature's instructions showed.
enum class probe_outcome { passed, wrong, faulted };

// Features that have a probe.
enum class probe_kind {
  mmx,
  sse2,
  ssse3,
  sse41,
  sse42,
  popcnt,
  pclmulqdq,
  aes,
  avx,
  xop,
  bmi1,
  bmi2,
  adx,
  rdrand,
  avx2,
  sha,
  avx512f,
  avx512bw,
  avx512dq,
  avx512vl,
  avx512cd,
  avx512vbmi,
};

class padlock_ops;

// The processor seen by detection. Every call must contain its own faults:
// a fault is reported through the result, never raised.
class cpu_backend {
 public:
  virtual ~cpu_backend() = default;
  // Bit 21 of EFLAGS can be toggled.
  virtual bool has_cpuid() = 0;
  // Runs CPUID; false when it faulted.
  virtual bool cpuid(std::uint32_t leaf, std::uint32_t subleaf, cpuid_regs& out) = 0;
  // Runs XGETBV of register 0; false when it faulted.
  virtual bool xgetbv0(std::uint64_t& out) = 0;
  // Runs the probe of one feature.
  virtual probe_outcome probe(probe_kind kind) = 0;
  // Executes EMMS (after a failed MMX probe left the FPU in MMX state).
  virtual void emms() = 0;
  // The PadLock operations the hash-engine and crypt-engine checks run.
  virtual const padlock_ops& padlock() = 0;
  // Runs fn(argument) under the fault guard; false when it faulted.
  virtual bool guarded(void (*fn)(void*), void* argument) = 0;
};

// The backend that executes the real instructions.
cpu_backend& native_cpu_backend();

// Fills the feature words. Never fails: a fault or a wrong probe result only
// removes features.
cpu_features detect_cpu_features(cpu_backend& backend);
cpu_features detect_cpu_features();

// The PadLock bits of both words, for the processor with this leaf-1 EAX.
cpu_features detect_padlock(cpu_backend& backend, std::uint32_t signature);

}  // namespace vrl::root::detail
