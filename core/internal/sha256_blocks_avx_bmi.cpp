// SHA-256 blocks with an AVX message schedule and BMI1/BMI2 (ANDN, RORX) in
// the rounds.
#define VRL_SHA256_TARGET "avx,bmi,bmi2"
#define VRL_SHA256_ROUTINE sha256_blocks_avx_bmi
#include "core/internal/sha256_blocks_vector.inc"
