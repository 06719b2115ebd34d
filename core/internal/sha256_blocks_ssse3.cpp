// SHA-256 blocks with the message schedule in SSSE3 (XMM) registers.
#define VRL_SHA256_TARGET "ssse3"
#define VRL_SHA256_ROUTINE sha256_blocks_ssse3
#include "core/internal/sha256_blocks_vector.inc"
