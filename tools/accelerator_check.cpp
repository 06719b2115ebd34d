// Build-time tool: checks that no window of the wizard shows the same
// Alt-key accelerator twice in a message catalog, which msgfmt's own
// --check-accelerators cannot see (it looks at one message at a time).
//
//   vrl_accelerator_check <windows file> <catalog.po>...
//
// The windows file lists, block by block, the texts one window shows at the
// same time: a line "[name]" opens a block, each further line is a message id
// exactly as the program passes it (a line starting with "#" is a comment).
// For every catalog and every block, the accelerators of what the window
// would show (the translation; the English text when the message is
// untranslated or fuzzy, as gettext then answers) must differ, letters
// compared without case as GTK matches them. The English texts are checked
// too. A message id of a block that a catalog does not hold is an error as
// well: the list has drifted from the program.
//
// Exit status 0, or 1 with one line per problem on standard error.
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/unicode.h"

namespace {

struct Window {
  std::string name;
  int line = 0;
  std::vector<std::string> texts;
};

struct Message {
  std::string translation;  // empty when untranslated or fuzzy
};

std::vector<Window> ReadWindows(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<Window> windows;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      windows.push_back(Window{line.substr(1, line.size() - 2), number, {}});
    } else if (windows.empty()) {
      throw std::runtime_error(path + ":" + std::to_string(number) + ": text outside a window");
    } else {
      windows.back().texts.push_back(line);
    }
  }
  return windows;
}

// The C string of a quoted .po line ("..." with \" \\ \n \t escapes).
std::string Unquote(const std::string& text, const std::string& where) {
  const std::size_t open = text.find('"');
  const std::size_t close = text.rfind('"');
  if (open == std::string::npos || close <= open) throw std::runtime_error(where + ": no string");
  std::string out;
  for (std::size_t i = open + 1; i < close; ++i) {
    if (text[i] != '\\' || i + 1 == close) {
      out += text[i];
      continue;
    }
    const char escaped = text[++i];
    out += escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped;
  }
  return out;
}

// The messages of a catalog by id; the header (empty id) is left out.
std::map<std::string, Message> ReadCatalog(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::map<std::string, Message> messages;
  std::string id, translation, line;
  std::string* current = nullptr;
  bool fuzzy = false;
  bool haveEntry = false;
  const auto finish = [&] {
    if (haveEntry && !id.empty()) messages[id] = Message{fuzzy ? std::string() : translation};
    id.clear();
    translation.clear();
    current = nullptr;
    fuzzy = false;
    haveEntry = false;
  };
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string where = path + ":" + std::to_string(number);
    if (line.empty()) {
      finish();
    } else if (line.starts_with("#,")) {
      fuzzy |= line.find("fuzzy") != std::string::npos;
    } else if (line[0] == '#') {
      continue;
    } else if (line.starts_with("msgid ")) {
      if (haveEntry) finish();
      haveEntry = true;
      id = Unquote(line, where);
      current = &id;
    } else if (line.starts_with("msgstr ")) {
      translation = Unquote(line, where);
      current = &translation;
    } else if (line[0] == '"' && current != nullptr) {
      *current += Unquote(line, where);
    } else {
      throw std::runtime_error(where + ": not understood: " + line);
    }
  }
  finish();
  return messages;
}

// The accelerator of a label as GTK gets it from the toolkit: the character
// after the first "&" that is not "&&", in lower case; 0 when none.
wchar_t Accelerator(const std::string& label) {
  const std::wstring wide = vrl::unicode::utf8_to_wide(label);
  for (std::size_t i = 0; i + 1 < wide.size(); ++i) {
    if (wide[i] != L'&') continue;
    if (wide[i + 1] == L'&') {
      ++i;
      continue;
    }
    return vrl::unicode::to_lower(wide[i + 1]);
  }
  return 0;
}

std::string Utf8(wchar_t c) { return vrl::unicode::wide_to_utf8(std::wstring(1, c)); }

// Reports each pair of `shown` texts of `window` that share an accelerator.
int CheckWindow(const std::string& catalog, const Window& window,
                const std::vector<std::string>& shown) {
  int problems = 0;
  std::map<wchar_t, std::string> taken;
  for (const std::string& text : shown) {
    const wchar_t key = Accelerator(text);
    if (key == 0) continue;
    auto [at, added] = taken.emplace(key, text);
    if (added) continue;
    std::fprintf(
        stderr, "%s: in the window \"%s\", \"%s\" and \"%s\" both use the accelerator %s\n",
        catalog.c_str(), window.name.c_str(), at->second.c_str(), text.c_str(), Utf8(key).c_str());
    ++problems;
  }
  return problems;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: vrl_accelerator_check <windows file> <catalog.po>...\n", stderr);
    return 1;
  }
  try {
    const std::vector<Window> windows = ReadWindows(argv[1]);
    int problems = 0;
    for (const Window& window : windows) problems += CheckWindow(argv[1], window, window.texts);
    for (int i = 2; i < argc; ++i) {
      const std::map<std::string, Message> messages = ReadCatalog(argv[i]);
      for (const Window& window : windows) {
        std::vector<std::string> shown;
        for (const std::string& text : window.texts) {
          const auto found = messages.find(text);
          if (found == messages.end()) {
            std::fprintf(stderr, "%s: no message \"%s\" of the window \"%s\" (%s:%d)\n", argv[i],
                         text.c_str(), window.name.c_str(), argv[1], window.line);
            ++problems;
            continue;
          }
          shown.push_back(found->second.translation.empty() ? text : found->second.translation);
        }
        problems += CheckWindow(argv[i], window, shown);
      }
    }
    return problems == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vrl_accelerator_check: %s\n", e.what());
    return 1;
  }
}
