/*
 * Formats a printf-style format into a std::string by parsing each conversion itself and handing
 * only one conversion at a time to the C library's snprintf. Flags, width and precision are
 * collected into `spec`, the size prefix into a size_prefix value, and then the argument is pulled
 * from the va_list with the type that prefix and conversion name. Integers are widened to long
 * long or unsigned long long and always printed with "ll", so the native length never has to match
 * the caller's prefix. Wide characters and strings are turned into UTF-8 first and printed as
 * narrow ones. Anything unrecognised ends in refuse, which throws error 87.
 */
#include "core/text/printf_format.h"

#include <wchar.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string_view>

#include "core/exceptions.h"
#include "platform/unicode.h"

namespace vrl {
namespace {

// `wide_only` comes from "w", which is accepted only by the character and string conversions;
// `i32` reads the same as no prefix.
enum class size_prefix { none, hh, h, l, ll, size, i32, wide_only, long_double };

// Appends one conversion formatted by the C library. `spec` is "%" plus the
// flags, width and precision; `tail` the native length and conversion letter.
template <typename T>
void append_native(std::string& out, const std::string& spec, const char* tail, T value) {
  const std::string native = spec + tail;
  // Most conversions fit here; only a longer result takes the second pass.
  char small[128];
  int n = std::snprintf(small, sizeof small, native.c_str(), value);
  if (n < 0) throw exceptions::error(87, "printf conversion failed");
  if (static_cast<std::size_t>(n) < sizeof small) {
    out.append(small, static_cast<std::size_t>(n));
    return;
  }
  const std::size_t at = out.size();
  // The extra byte gives snprintf room for its terminating NUL; the following resize drops it
  // again.
  out.resize(at + static_cast<std::size_t>(n) + 1);
  std::snprintf(out.data() + at, static_cast<std::size_t>(n) + 1, native.c_str(), value);
  out.resize(at + static_cast<std::size_t>(n));
}

// `at` points at the "%" that started the conversion, so the reported offset is that of the whole
// conversion; a missing conversion letter is shown as "?".
[[noreturn]] void refuse(const char* format, const char* at, char conversion) {
  if (conversion == 'n') throw exceptions::error(87, "printf conversion '%n' is refused");
  throw exceptions::error(87, "Unsupported printf conversion '{}' at offset {}",
                          std::string(1, conversion == '\0' ? '?' : conversion),
                          static_cast<long>(at - format));
}

std::string wide_text(const wchar_t* s, bool has_precision, int precision) {
  if (s == nullptr) return "(null)";
  // The precision limits wide characters read, before conversion, so "%.2ls" of three two-byte
  // characters yields two characters, four bytes.
  const std::size_t n =
      has_precision ? ::wcsnlen(s, static_cast<std::size_t>(precision)) : std::wcslen(s);
  return unicode::wide_to_utf8(std::wstring_view(s, n));
}

}  // namespace

std::string vsprintf_to_string(const char* format, va_list args) {
  std::string out;
  if (format == nullptr) return out;
  // Working on a copy leaves the caller's va_list unread; the guard ends the copy on every exit,
  // including a throw from refuse.
  va_list ap;
  va_copy(ap, args);
  struct va_guard {
    va_list& ap;
    ~va_guard() { va_end(ap); }
  } guard{ap};

  const char* p = format;
  while (*p != '\0') {
    if (*p != '%') {
      const char* run = p;
      while (*p != '\0' && *p != '%') ++p;
      // Literal text up to the next "%" is copied in one piece.
      out.append(run, static_cast<std::size_t>(p - run));
      continue;
    }
    const char* start = p++;
    if (*p == '%') {
      out.push_back('%');
      ++p;
      continue;
    }

    std::string spec = "%";
    while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0') spec.push_back(*p++);
    if (*p == '*') {
      // A "*" width is read from the arguments; a negative one becomes a "-" in the spec, which
      // snprintf reads as left-justify with that width.
      spec += std::to_string(va_arg(ap, int));
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') spec.push_back(*p++);
    }
    bool has_precision = false;
    int precision = 0;
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        precision = va_arg(ap, int);
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') {
          // Digits past this bound are still skipped but no longer added, so the precision cannot
          // overflow int.
          if (precision < 100000000) precision = precision * 10 + (*p - '0');
          ++p;
        }
      }
      // A negative precision counts as none.
      if (precision >= 0) {
        has_precision = true;
        spec += '.' + std::to_string(precision);
      }
    }

    size_prefix size = size_prefix::none;
    bool wide_marker = false, narrow_marker = false;
    // The three-character Windows prefixes are tested first so that "I64" and "I32" are not taken
    // as a bare "I" followed by digits.
    if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
      size = size_prefix::ll;
      p += 3;
    } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
      size = size_prefix::i32;
      p += 3;
    } else if (p[0] == 'l' && p[1] == 'l') {
      size = size_prefix::ll;
      p += 2;
    } else if (p[0] == 'h' && p[1] == 'h') {
      size = size_prefix::hh;
      p += 2;
    } else {
      switch (*p) {
        case 'I':
        case 'z':
        case 't':
          size = size_prefix::size;
          ++p;
          break;
        case 'j':
          size = size_prefix::ll;
          ++p;
          break;
        case 'l':
          size = size_prefix::l;
          // "l" also marks "%lc" and "%ls" as wide, while on integers it stays the native long.
          wide_marker = true;
          ++p;
          break;
        case 'w':
          size = size_prefix::wide_only;
          wide_marker = true;
          ++p;
          break;
        case 'h':
          size = size_prefix::h;
          // "h" makes "%hS" and "%hC" narrow, undoing the wide default of the upper-case letters.
          narrow_marker = true;
          ++p;
          break;
        case 'L':
          size = size_prefix::long_double;
          ++p;
          break;
        default:
          break;
      }
    }

    const char conversion = *p;
    // A "%" at the end of the format has no conversion letter and is refused.
    if (conversion == '\0') refuse(format, start, '\0');
    ++p;
    switch (conversion) {
      case 'd':
      case 'i': {
        long long v;
        switch (size) {
          case size_prefix::l:
            v = va_arg(ap, long);
            break;
          case size_prefix::ll:
            v = va_arg(ap, long long);
            break;
          case size_prefix::size:
            v = va_arg(ap, std::ptrdiff_t);
            break;
          case size_prefix::h:
            // Short and char arguments arrive promoted to int, so they are read as int and cut
            // back; 70000 with "%hd" prints 4464 as snprintf does.
            v = static_cast<short>(va_arg(ap, int));
            break;
          case size_prefix::hh:
            v = static_cast<signed char>(va_arg(ap, int));
            break;
          case size_prefix::none:
          case size_prefix::i32:
            v = va_arg(ap, int);
            break;
          default:
            refuse(format, start, conversion);
        }
        // Every signed integer prints with "lld", having been widened to long long above.
        append_native(out, spec, "lld", v);
        break;
      }
      case 'o':
      case 'u':
      case 'x':
      case 'X': {
        unsigned long long v;
        switch (size) {
          case size_prefix::l:
            v = va_arg(ap, unsigned long);
            break;
          case size_prefix::ll:
            v = va_arg(ap, unsigned long long);
            break;
          case size_prefix::size:
            v = va_arg(ap, std::size_t);
            break;
          case size_prefix::h:
            v = static_cast<unsigned short>(va_arg(ap, unsigned));
            break;
          case size_prefix::hh:
            v = static_cast<unsigned char>(va_arg(ap, unsigned));
            break;
          case size_prefix::none:
          case size_prefix::i32:
            v = va_arg(ap, unsigned);
            break;
          default:
            refuse(format, start, conversion);
        }
        // The tail is built at run time because the conversion letter varies; it keeps o, u, x or
        // X.
        const char tail[] = {'l', 'l', conversion, '\0'};
        append_native(out, spec, tail, v);
        break;
      }
      case 'a':
      case 'A':
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G': {
        if (size == size_prefix::long_double) {
          const char tail[] = {'L', conversion, '\0'};
          append_native(out, spec, tail, va_arg(ap, long double));
        } else if (size == size_prefix::none || size == size_prefix::l) {
          const char tail[] = {conversion, '\0'};
          append_native(out, spec, tail, va_arg(ap, double));
        } else {
          refuse(format, start, conversion);
        }
        break;
      }
      case 'p':
        if (size != size_prefix::none) refuse(format, start, conversion);
        append_native(out, spec, "p", va_arg(ap, void*));
        break;
      case 'c':
      case 'C': {
        // Upper-case C and S are wide unless "h" was given; lower-case c and s are wide only with
        // "l" or "w".
        const bool wide = conversion == 'C' ? !narrow_marker : wide_marker;
        if (wide) {
          std::string text;
          // The character becomes UTF-8 and is printed as a string so that multi-byte output
          // passes through.
          unicode::append_utf8(text, static_cast<char32_t>(va_arg(ap, wint_t)));
          append_native(out, spec, "s", text.c_str());
        } else {
          append_native(out, spec, "c", va_arg(ap, int));
        }
        break;
      }
      case 's':
      case 'S': {
        const bool wide = conversion == 'S' ? !narrow_marker : wide_marker;
        if (wide) {
          const std::string text = wide_text(va_arg(ap, const wchar_t*), has_precision, precision);
          // The precision already counted characters, not bytes.
          std::string bare = spec;
          // The precision was already applied to wide characters, so it is removed here; leaving
          // it would cut the UTF-8 by bytes.
          if (has_precision) bare.erase(bare.rfind('.'));
          append_native(out, bare, "s", text.c_str());
        } else {
          const char* s = va_arg(ap, const char*);
          append_native(out, spec, "s", s != nullptr ? s : "(null)");
        }
        break;
      }
      default:
        refuse(format, start, conversion);
    }
  }
  return out;
}

void sprintf_to_string(std::string& target, const char* format, ...) {
  va_list args;
  va_start(args, format);
  try {
    // `target` is assigned only after the whole format succeeds, so a refused format leaves it as
    // it was; the catch ends `args` before rethrowing.
    target = vsprintf_to_string(format, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
}

}  // namespace vrl
