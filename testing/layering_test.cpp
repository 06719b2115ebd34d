// The layering of the tree, read from the README's table of folders and
// libraries (section "Layout"), checked against every production file: its
// project includes reach only the libraries its row names under "may
// include", all of them above it; an internal/ header is included only from
// the folder that holds it; a test hook (a function whose name ends in
// ForTesting) is called only from tests and testing/ folders; and test hooks
// have that one spelling everywhere. Production files are the .h, .cpp, .c
// and .inc files outside bench/, fuzz/, testing/ folders and *_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/testing/source_dir.h"

namespace vrl::testing {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- the table

struct LayerRow {
  std::string folder;                 // "netenv/monitor/"
  std::string library;                // "vrl_netmon"; a program's name for a program
  std::vector<std::string> includes;  // libraries, or single headers ("a/b.h")
};

std::vector<std::string> Cells(std::string_view line) {
  std::vector<std::string> cells;
  std::size_t start = line.find('|');
  while (start != std::string_view::npos) {
    const std::size_t end = line.find('|', start + 1);
    if (end == std::string_view::npos) break;
    cells.emplace_back(line.substr(start + 1, end - start - 1));
    start = end;
  }
  return cells;
}

std::vector<std::string> Quoted(const std::string& cell) {
  std::vector<std::string> tokens;
  static const std::regex quoted("`([^`]+)`");
  for (std::sregex_iterator it(cell.begin(), cell.end(), quoted), end; it != end; ++it)
    tokens.push_back((*it)[1]);
  return tokens;
}

std::string Trimmed(std::string text) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
  return text;
}

// The table whose header names the columns "folder", "library" and "may
// include", in its order; empty when there is none. Each row's folder and
// library are the first `quoted` word of their cells.
std::vector<LayerRow> ReadLayerTable(std::string_view readme) {
  std::vector<LayerRow> rows;
  std::istringstream in{std::string(readme)};
  std::optional<std::size_t> folder, library, includes;
  bool inTable = false;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != '|') {
      if (inTable) break;
      continue;
    }
    const std::vector<std::string> cells = Cells(line);
    if (!inTable) {
      for (std::size_t i = 0; i < cells.size(); ++i) {
        const std::string name = Trimmed(cells[i]);
        if (name == "folder") folder = i;
        if (name == "library") library = i;
        if (name == "may include") includes = i;
      }
      inTable = folder && library && includes;
      if (!inTable) folder = library = includes = std::nullopt;
      continue;
    }
    if (line.rfind("|---", 0) == 0) continue;
    const std::size_t needed = std::max({*folder, *library, *includes});
    if (cells.size() <= needed) {
      ADD_FAILURE() << "a row of the layering table lacks cells: " << line;
      continue;
    }
    const std::vector<std::string> folderWords = Quoted(cells[*folder]);
    const std::vector<std::string> libraryWords = Quoted(cells[*library]);
    if (folderWords.empty() || libraryWords.empty()) {
      ADD_FAILURE() << "a row of the layering table names no folder or library: " << line;
      continue;
    }
    rows.push_back({folderWords[0], libraryWords[0], Quoted(cells[*includes])});
  }
  return rows;
}

// The row of the longest folder that holds `path`, or null.
const LayerRow* RowOf(const std::vector<LayerRow>& rows, std::string_view path) {
  const LayerRow* best = nullptr;
  for (const LayerRow& row : rows) {
    if (path.substr(0, row.folder.size()) == row.folder &&
        (best == nullptr || row.folder.size() > best->folder.size()))
      best = &row;
  }
  return best;
}

// ------------------------------------------------------------ the source files

bool IsTestPath(std::string_view path) {
  const auto under = [&](std::string_view folder) {
    return path.substr(0, folder.size()) == folder;
  };
  if (under("testing/") || under("bench/") || under("fuzz/") || under("build/")) return true;
  if (path.find("/testing/") != std::string_view::npos) return true;
  return path.size() > 9 && path.substr(path.size() - 9) == "_test.cpp";
}

bool IsSource(const fs::path& file) {
  const std::string ext = file.extension().string();
  return ext == ".h" || ext == ".cpp" || ext == ".c" || ext == ".inc";
}

// Every source file of the tree by its path below the root (build folders,
// hidden folders and the folders of other trees left out), in name order.
std::vector<std::string> SourceFiles(const fs::path& root) {
  std::vector<std::string> found;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name.rfind("build", 0) == 0 || name[0] == '.')) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && IsSource(it->path()))
      found.push_back(fs::relative(it->path(), root).generic_string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text with comments and the contents of string and character literals
// blanked (lines kept), so that only code is searched.
std::string CodeOnly(std::string_view text) {
  std::string out(text);
  const auto blank = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && i < out.size(); ++i)
      if (out[i] != '\n') out[i] = ' ';
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      const std::size_t end = std::min(text.find('\n', i), text.size());
      blank(i, end);
      i = end;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const std::size_t close = text.find("*/", i + 2);
      const std::size_t end = close == std::string_view::npos ? text.size() : close + 2;
      blank(i, end);
      i = end;
    } else if (c == 'R' && i + 1 < text.size() && text[i + 1] == '"' &&
               (i == 0 ||
                !(std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_'))) {
      const std::size_t open = text.find('(', i + 2);
      if (open == std::string_view::npos) break;
      const std::string close = ")" + std::string(text.substr(i + 2, open - i - 2)) + "\"";
      const std::size_t at = text.find(close, open);
      const std::size_t end = at == std::string_view::npos ? text.size() : at + close.size();
      blank(i + 2, end - 1);
      i = end;
    } else if (c == '"' ||
               (c == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(text[i - 1]))))) {
      // A quote after a hex digit is a digit separator (1'000), not a literal.
      std::size_t j = i + 1;
      while (j < text.size() && text[j] != c && text[j] != '\n') j += text[j] == '\\' ? 2 : 1;
      blank(i + 1, j);
      i = j + 1;
    } else {
      ++i;
    }
  }
  return out;
}

std::size_t LineAt(std::string_view text, std::size_t offset) {
  return 1 + static_cast<std::size_t>(std::count(
                 text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

// --------------------------------------------------------------- the includes

struct Include {
  std::size_t line;
  std::string path;
};

// The files a source includes by a path with a folder ("a/b.h", <a/b.h>).
std::vector<Include> IncludesOf(std::string_view text) {
  std::vector<Include> found;
  static const std::regex include(R"re(^\s*#\s*include\s*[<"]([^">]+/[^">]+)[">])re");
  std::istringstream in{std::string(text)};
  std::size_t number = 0;
  std::smatch match;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.find("include") == std::string::npos) continue;
    if (std::regex_search(line, match, include)) found.push_back({number, match[1]});
  }
  return found;
}

// What is wrong with `file` including `header` (empty: nothing). Only paths
// that start with a folder of the tree (`topFolders`) are the project's.
std::string IncludeBreach(const std::vector<LayerRow>& rows,
                          const std::set<std::string>& topFolders, const std::string& file,
                          const std::string& header) {
  const std::string top = header.substr(0, header.find('/'));
  if (topFolders.count(top) == 0) return {};  // a system header
  const LayerRow* from = RowOf(rows, file);
  if (from == nullptr) return "its folder has no row in the layering table";
  if (IsTestPath(header)) return "a test fixture in a production file";
  const LayerRow* to = RowOf(rows, header);
  if (to == nullptr) return "the header's folder has no row in the layering table";
  if (const std::size_t at = header.find("internal/");
      at != std::string::npos && (at == 0 || header[at - 1] == '/')) {
    const std::string owner = header.substr(0, at);
    if (file.rfind(owner, 0) != 0 || to != from)
      return "an internal/ header of " + owner + " outside that folder";
  }
  if (to == from) return {};
  const auto& allowed = from->includes;
  if (std::find(allowed.begin(), allowed.end(), to->library) != allowed.end()) return {};
  if (std::find(allowed.begin(), allowed.end(), header) != allowed.end()) return {};
  return from->folder + " may not include " + to->library;
}

// ------------------------------------------------------------- the test hooks

constexpr std::string_view kHookSuffix = "ForTesting";

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Whether a name marks itself as for tests, in any spelling ("ForTesting",
// "for_testing", "ForTest", "forTests", ...).
bool MarksTests(std::string_view word) {
  constexpr std::string_view key = "fortest";
  for (std::size_t i = 0; i < word.size(); ++i) {
    std::size_t k = 0;
    for (std::size_t j = i; j < word.size() && k < key.size(); ++j) {
      if (word[j] == '_' && k > 0) continue;
      if (std::tolower(static_cast<unsigned char>(word[j])) != key[k]) break;
      ++k;
    }
    if (k == key.size()) return true;
  }
  return false;
}

// Calls found(start, end) for each name (word) in `code`.
template <typename Found>
void ForEachWord(std::string_view code, Found found) {
  for (std::size_t i = 0; i < code.size();) {
    if (!IsWordChar(code[i]) || std::isdigit(static_cast<unsigned char>(code[i])) != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < code.size() && IsWordChar(code[end])) ++end;
    found(i, end);
    i = end;
  }
}

// The offset of the parenthesis that closes the one at `open`, or npos.
std::size_t Closing(std::string_view code, std::size_t open, char up, char down) {
  int depth = 0;
  for (std::size_t i = open; i < code.size(); ++i) {
    if (code[i] == up) ++depth;
    if (code[i] == down && --depth == 0) return i;
  }
  return std::string_view::npos;
}

std::size_t SkipBlanksBack(std::string_view code, std::size_t end) {
  while (end > 0 && std::isspace(static_cast<unsigned char>(code[end - 1]))) --end;
  return end;
}

// Whether the name that starts at `start` is declared or defined there (a
// type or a declaration's keyword before it, its qualifiers skipped) rather
// than called.
bool IsDeclaredAt(std::string_view code, std::size_t start) {
  std::size_t end = SkipBlanksBack(code, start);
  // Qualifiers: Class::name, ns::Class<T>::name.
  while (end >= 2 && code[end - 1] == ':' && code[end - 2] == ':') {
    end = SkipBlanksBack(code, end - 2);
    if (end > 0 && code[end - 1] == '>') {
      int depth = 0;
      while (end > 0) {
        const char c = code[--end];
        if (c == '>') ++depth;
        if (c == '<' && --depth == 0) break;
      }
      end = SkipBlanksBack(code, end);
    }
    while (end > 0 && IsWordChar(code[end - 1])) --end;
    end = SkipBlanksBack(code, end);
  }
  if (end == 0) return false;
  const char before = code[end - 1];
  if (IsWordChar(before)) {
    std::size_t word = end;
    while (word > 0 && IsWordChar(code[word - 1])) --word;
    static const std::set<std::string_view> callers = {
        "return", "co_return", "co_await", "co_yield", "throw", "else", "do",
        "case",   "new",       "delete",   "sizeof",   "not",   "and",  "or"};
    return callers.count(code.substr(word, end - word)) == 0;
  }
  if (before == '*' || before == '&') return !(end >= 2 && code[end - 2] == '&');
  if (before == '>') return !(end >= 2 && code[end - 2] == '-');
  return before == '~';
}

struct HookUse {
  std::size_t line;
  std::string name;
};

// The calls of test hooks (whatever their spelling) in `code` (comments and
// literals blanked) that are not inside a hook's own body: a hook may
// forward to another.
std::vector<HookUse> HookCallsOutsideHooks(std::string_view code) {
  struct Found {
    std::size_t start;
    std::string name;
    bool declared;
  };
  std::vector<Found> uses;
  std::vector<std::pair<std::size_t, std::size_t>> bodies;
  ForEachWord(code, [&](std::size_t start, std::size_t end) {
    if (!MarksTests(code.substr(start, end - start))) return;
    std::size_t open = end;
    while (open < code.size() && std::isspace(static_cast<unsigned char>(code[open]))) ++open;
    if (open >= code.size() || code[open] != '(') return;  // not a call or a function
    const bool declared = IsDeclaredAt(code, start);
    uses.push_back({start, std::string(code.substr(start, end - start)), declared});
    if (!declared) return;
    std::size_t next = Closing(code, open, '(', ')');
    while (next != std::string_view::npos && next + 1 < code.size() &&
           std::string_view("{;=,)").find(code[next + 1]) == std::string_view::npos)
      ++next;
    if (next != std::string_view::npos && next + 1 < code.size() && code[next + 1] == '{') {
      const std::size_t close = Closing(code, next + 1, '{', '}');
      if (close != std::string_view::npos) bodies.emplace_back(next + 1, close);
    }
  });
  std::vector<HookUse> calls;
  for (const Found& use : uses) {
    if (use.declared) continue;
    const bool inHook = std::any_of(bodies.begin(), bodies.end(), [&](const auto& body) {
      return body.first < use.start && use.start < body.second;
    });
    if (!inHook) calls.push_back({LineAt(code, use.start), use.name});
  }
  return calls;
}

// Names that mark something as for tests in another spelling than the
// ForTesting suffix (for_testing, ForTest, forTesting, ...).
std::vector<HookUse> OtherHookSpellings(std::string_view code) {
  std::vector<HookUse> found;
  ForEachWord(code, [&](std::size_t start, std::size_t end) {
    const std::string_view word = code.substr(start, end - start);
    const bool suffixed = word.size() > kHookSuffix.size() &&
                          word.substr(word.size() - kHookSuffix.size()) == kHookSuffix;
    if (MarksTests(word) && !suffixed) found.push_back({LineAt(code, start), std::string(word)});
  });
  return found;
}

// ------------------------------------------------------------ the tree's state

struct Tree {
  fs::path root = source_dir();
  std::vector<LayerRow> rows = ReadLayerTable(ReadFile(root / "README.md"));
  std::vector<std::string> files = SourceFiles(root);
  std::set<std::string> topFolders = [this] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root))
      if (entry.is_directory()) names.insert(entry.path().filename().string());
    return names;
  }();

  std::vector<std::string> productionFiles() const {
    std::vector<std::string> out;
    std::copy_if(files.begin(), files.end(), std::back_inserter(out),
                 [](const std::string& f) { return !IsTestPath(f); });
    return out;
  }
};

const Tree& TheTree() {
  static const Tree tree;
  return tree;
}

// ------------------------------------------------------ the checks themselves

TEST(LayerTable, ReadsFoldersLibrariesAndWhatTheyMayIncludeInOrder) {
  const std::vector<LayerRow> rows = ReadLayerTable(
      "Some text.\n\n| folder | library | namespace | may include |\n|---|---|---|---|\n"
      "| `base/` | `lib_base` | `x` | nothing |\n"
      "| `mid/` (with `deep/`) | `lib_mid` | `x` | `lib_base` |\n"
      "| `top/` | the program `prog` | `x` | `lib_mid`, `base/one.h` |\n"
      "\n| folder | what it holds |\n|---|---|\n| `other/` | not a layer |\n");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].folder, "base/");
  EXPECT_EQ(rows[0].library, "lib_base");
  EXPECT_TRUE(rows[0].includes.empty());
  EXPECT_EQ(rows[1].folder, "mid/");
  EXPECT_EQ(rows[1].includes, std::vector<std::string>{"lib_base"});
  EXPECT_EQ(rows[2].library, "prog");
  EXPECT_EQ(rows[2].includes, (std::vector<std::string>{"lib_mid", "base/one.h"}));
}

TEST(LayerTable, JudgesIncludesByTheRowsOfBothFiles) {
  const std::vector<LayerRow> rows = {
      {"base/", "lib_base", {}},
      {"mid/", "lib_mid", {"lib_base"}},
      {"mid/sub/", "lib_sub", {"lib_base", "lib_mid"}},
      {"top/", "lib_top", {"lib_base", "mid/face.h"}},
  };
  const std::set<std::string> top = {"base", "mid", "top", "testing", "odd"};
  const struct {
    const char* file;
    const char* header;
    bool allowed;
  } cases[] = {
      {"mid/a.cpp", "base/b.h", true},
      {"mid/a.cpp", "mid/sub/b.h", false},  // a library below
      {"base/a.cpp", "mid/b.h", false},     // upwards
      {"mid/sub/a.cpp", "mid/b.h", true},
      {"top/a.cpp", "mid/face.h", true},  // the one header allowed
      {"top/a.cpp", "mid/other.h", false},
      {"top/a.cpp", "mid/sub/b.h", false},  // not the library of that folder
      {"mid/a.cpp", "mid/internal/b.h", true},
      {"mid/x/a.cpp", "mid/internal/b.h", true},     // a subfolder of the owner, same library
      {"mid/sub/a.cpp", "mid/internal/b.h", false},  // another library below the owner
      {"top/a.cpp", "base/internal/b.h", false},
      {"mid/a.cpp", "base/testing/fake.h", false},
      {"mid/a.cpp", "sys/types.h", true},  // not a folder of the tree
      {"odd/a.cpp", "base/b.h", false},    // a folder without a row
  };
  for (const auto& c : cases) {
    const std::string breach = IncludeBreach(rows, top, c.file, c.header);
    EXPECT_EQ(breach.empty(), c.allowed) << c.file << " -> " << c.header << ": " << breach;
  }
}

TEST(HookScan, TellsCallsFromDeclarationsDefinitionsAndForwardingHooks) {
  const struct {
    const char* code;
    std::vector<std::string> calls;
  } cases[] = {
      {"void set_x_ForTesting(int v);", {}},
      {"static void SetXForTesting(int v) noexcept;", {}},
      {"std::vector<int> a::b<int>::pending_ForTesting() const { return {}; }", {}},
      {"int* PtrForTesting();\nconst Foo& RefForTesting() const;", {}},
      {"thing::sizes\nthing::sizes_ForTesting() const {\n  return sizes_;\n}", {}},
      {"void hook_ForTesting() { other_.hook_ForTesting(); ns::PlainForTesting(); }", {}},
      {"void run() {\n  route.set_timeout_ForTesting(5);\n}", {"set_timeout_ForTesting"}},
      {"void run() { route.set_timeout_for_testing(5); }", {"set_timeout_for_testing"}},
      {"void run() { p->FlushForTesting(); }", {"FlushForTesting"}},
      {"void run() { ns::ResetForTesting(); }", {"ResetForTesting"}},
      {"int run() { return CountForTesting(); }", {"CountForTesting"}},
      {"bool run() { return a && ReadyForTesting(); }", {"ReadyForTesting"}},
      {"void run() { x = Make<int>::NewForTesting(1); }", {"NewForTesting"}},
      {"void run() { keep(g_limitForTesting.load()); }", {}},  // a variable, not a call
      {"void run() {\n  // ResetForTesting();\n}", {}},        // comments were blanked
  };
  for (const auto& c : cases) {
    std::vector<std::string> calls;
    for (const HookUse& use : HookCallsOutsideHooks(CodeOnly(c.code))) calls.push_back(use.name);
    EXPECT_EQ(calls, c.calls) << c.code;
  }
}

TEST(HookScan, FindsOtherSpellingsOfTestHooksButNotInCommentsOrTexts) {
  const std::string code = CodeOnly(
      "void flush_for_testing();\nint cacheForTest();\nvoid set_ForTests();\n"
      "const int forTesting = 1;\nvoid reset_ForTesting();\nvoid ResetForTesting();\n"
      "// old_for_testing\nconst char* s = \"x_for_testing\";\nconst auto r = "
      "R\"(y_for_testing)\";\n"
      "#include \"platform/testing/registry_testing.h\"\nnamespace testing {}\n");
  std::vector<std::string> names;
  for (const HookUse& use : OtherHookSpellings(code)) names.push_back(use.name);
  EXPECT_EQ(names, (std::vector<std::string>{"flush_for_testing", "cacheForTest", "set_ForTests",
                                             "forTesting"}));
}

TEST(Layering, TheTableCoversTheLibrariesAndEachMayIncludeOnlyWhatLiesAboveIt) {
  const Tree& tree = TheTree();
  ASSERT_FALSE(tree.rows.empty()) << "no layering table in README.md";
  std::vector<std::string> wrong;
  for (std::size_t i = 0; i < tree.rows.size(); ++i) {
    const LayerRow& row = tree.rows[i];
    if (!fs::is_directory(tree.root / row.folder)) wrong.push_back(row.folder + ": no such folder");
    for (const std::string& name : row.includes) {
      std::optional<std::size_t> at;
      for (std::size_t j = 0; j < tree.rows.size(); ++j) {
        if (tree.rows[j].library == name) at = j;
      }
      if (!at && name.find('/') != std::string::npos) {
        if (!fs::is_regular_file(tree.root / name)) wrong.push_back(row.folder + ": no " + name);
        if (const LayerRow* owner = RowOf(tree.rows, name))
          at = static_cast<std::size_t>(owner - tree.rows.data());
      }
      if (!at)
        wrong.push_back(row.folder + ": " + name + " is no library of the table");
      else if (*at >= i)
        wrong.push_back(row.folder + ": " + name + " is not above it");
    }
  }
  EXPECT_EQ(wrong, std::vector<std::string>{});
}

TEST(Layering, EveryProductionFileLiesInAFolderOfTheTable) {
  const Tree& tree = TheTree();
  std::vector<std::string> outside;
  std::size_t production = 0;
  for (const std::string& file : tree.productionFiles()) {
    ++production;
    if (RowOf(tree.rows, file) == nullptr) outside.push_back(file);
  }
  EXPECT_GT(production, 0u);
  EXPECT_EQ(outside, std::vector<std::string>{});
}

TEST(Layering, ProductionIncludesFollowTheTableAndKeepInternalHeadersWithTheirFolder) {
  const Tree& tree = TheTree();
  std::vector<std::string> breaches;
  for (const std::string& file : tree.productionFiles()) {
    for (const Include& include : IncludesOf(ReadFile(tree.root / file))) {
      const std::string why = IncludeBreach(tree.rows, tree.topFolders, file, include.path);
      if (!why.empty())
        breaches.push_back(file + ":" + std::to_string(include.line) + ": " + include.path + ": " +
                           why);
    }
  }
  EXPECT_EQ(breaches, std::vector<std::string>{});
}

TEST(Layering, TestHooksAreCalledOnlyFromTests) {
  const Tree& tree = TheTree();
  std::vector<std::string> calls;
  for (const std::string& file : tree.productionFiles()) {
    for (const HookUse& use : HookCallsOutsideHooks(CodeOnly(ReadFile(tree.root / file))))
      calls.push_back(file + ":" + std::to_string(use.line) + ": " + use.name);
  }
  EXPECT_EQ(calls, std::vector<std::string>{});
}

TEST(Layering, TestHooksAreSpeltOneWay) {
  const Tree& tree = TheTree();
  std::vector<std::string> names;
  for (const std::string& file : tree.files) {
    for (const HookUse& use : OtherHookSpellings(CodeOnly(ReadFile(tree.root / file))))
      names.push_back(file + ":" + std::to_string(use.line) + ": " + use.name);
  }
  EXPECT_EQ(names, std::vector<std::string>{});
}

}  // namespace
}  // namespace vrl::testing
