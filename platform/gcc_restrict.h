// GCC 12 reports -Wrestrict falsely for the memcpy inside libstdc++'s
// string functions where it inlines them into ours (a string assigned a
// literal, one added to a literal, a part replaced): it misreads the
// lengths of the inlined copy, and no two of those strings ever overlap
// (GCC's bug 105329). VRL_GCC12_RESTRICT_OFF and VRL_GCC12_RESTRICT_ON
// silence that warning for the statements between them, on GCC 12 alone;
// other compilers see nothing.
#pragma once

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#define VRL_GCC12_RESTRICT_OFF \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define VRL_GCC12_RESTRICT_ON _Pragma("GCC diagnostic pop")
#else
#define VRL_GCC12_RESTRICT_OFF
#define VRL_GCC12_RESTRICT_ON
#endif
