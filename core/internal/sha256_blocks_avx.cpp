// SHA-256 blocks with the message schedule in VEX-encoded AVX instructions.
#define VRL_SHA256_TARGET "avx"
#define VRL_SHA256_ROUTINE sha256_blocks_avx
#include "core/internal/sha256_blocks_vector.inc"
