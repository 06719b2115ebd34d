// File names as a Linux disk holds them (bytes, UTF-8 or not), each with the
// text a line of what was left out names it by: silent mode's record, the
// wizard's list, and what its copy pastes. Shared by the tests of each, so
// that all of them are held to the same text.
#pragma once

#include <string>
#include <vector>

namespace vrl::testing {

struct LeftOutName {
  const char* what;
  std::string bytes;    // the name on the disk
  std::string printed;  // in UTF-8, as the program's text holds it
};

inline std::vector<LeftOutName> LeftOutNames() {
  // A path of 4,096 bytes: two-byte letters, and a last byte of one.
  std::string longPath = "/";
  while (longPath.size() + 2 < 4096) longPath += "\u00E9";
  longPath += std::string(4096 - longPath.size(), 'x');
  return {
      // A byte that is no UTF-8 is one replacement mark, U+FFFD.
      {"a Latin-1 name", "/var/log/caf\xE9.log", "/var/log/caf\uFFFD.log"},
      {"bytes that start no character among others that do", "/data/\xC3(\xFF-\u00FC.txt",
       "/data/\uFFFD(\uFFFD-\u00FC.txt"},
      {"a tab", "/tmp/a\tb.log", "/tmp/a\tb.log"},
      {"a line break", "/tmp/two\nlines.log", "/tmp/two\nlines.log"},
      {"a combining mark", "/tmp/e\u0301cole.log", "/tmp/e\u0301cole.log"},
      {"CJK", "/tmp/\u65E5\u672C\u8A9E.log", "/tmp/\u65E5\u672C\u8A9E.log"},
      {"an emoji", "/tmp/\U0001F600.log", "/tmp/\U0001F600.log"},
      {"a path of 4,096 bytes", longPath, longPath},
      // Direction controls and right-to-left letters: the text keeps them.
      {"a right-to-left override", "/tmp/rlo-\u202Egol.exe", "/tmp/rlo-\u202Egol.exe"},
      {"a right-to-left embedding left open", "/tmp/\u202Bembedded.log", "/tmp/\u202Bembedded.log"},
      {"an isolate's end, then an override", "/tmp/x\u2069\u202Ecod.exe",
       "/tmp/x\u2069\u202Ecod.exe"},
      {"a right-to-left isolate left open", "/tmp/\u2067open.log", "/tmp/\u2067open.log"},
      {"an override after a line break", "/tmp/two\n\u202Esenil.log", "/tmp/two\n\u202Esenil.log"},
      {"Hebrew", "/tmp/\u05E9\u05DC\u05D5\u05DD.log", "/tmp/\u05E9\u05DC\u05D5\u05DD.log"},
      {"Hebrew after a line break", "/tmp/a\n\u05D0.log", "/tmp/a\n\u05D0.log"},
  };
}

}  // namespace vrl::testing
