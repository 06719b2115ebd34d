#include "collection/actions/copy_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cwctype>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collection/actions/file_list.h"
#include "collection/engine/archive_registry.h"
#include "collection/engine/dispatch_tables.h"
#include "collection/engine/log_source.h"
#include "collection/engine/plan_variables.h"
#include "collection/engine/run_context.h"
#include "collection/engine/xml_processor.h"
#include "collection/zip/source_file.h"
#include "core/exceptions.h"
#include "core/files/files.h"
#include "core/files/wildcard.h"
#include "core/text/text.h"
#include "platform/environment_user.h"
#include "platform/unicode.h"
#include "platform/win32.h"

namespace vrl::support_fwk {
namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kTicksPerDay = 86'400 * kTicksPerSecond;
// FILETIME ticks between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kUnixEpochTicks = 116'444'736'000'000'000;

std::wstring childPath(const std::wstring& folder, std::wstring_view name) {
  std::wstring path = folder;
  if (path.empty() || path.back() != L'/') path += L'/';
  path += name;
  return path;
}

// The files an item selected. One item may select a whole tree, so each
// file is kept compactly: its name in native bytes and its folder by index.
class Selection {
 public:
  struct File {
    std::uint32_t folder;
    std::uint32_t named;  // index of its source among the named ones, or kNotNamed
    std::size_t nameOffset;
    std::size_t nameLength;
    std::int64_t writeTime;  // 100-ns ticks since 1970, as listed
    std::uint64_t size;      // as listed
    FileIdentity identity;   // what the listing saw
  };
  static constexpr std::uint32_t kNotNamed = UINT32_MAX;

  // A file a listing reported from `directory`.
  void addListed(const std::wstring& directory, const files::find_data& entry) {
    add(directory, entry.name, kNotNamed,
        static_cast<std::int64_t>(entry.last_write_time) - kUnixEpochTicks, entry.size(),
        {entry.device, entry.inode});
  }
  // A file the item names itself, already open through its link.
  void addNamed(const std::wstring& directory, const std::wstring& name, SourceFile source) {
    const files::file_information& info = source.information();
    add(directory, name, static_cast<std::uint32_t>(named_.size()),
        static_cast<std::int64_t>(info.last_write_time) - kUnixEpochTicks, info.size,
        source.identity());
    named_.push_back(std::move(source));
  }
  // The listings are over: the lookup of folders goes.
  void listed() { std::unordered_map<std::wstring, std::uint32_t>().swap(folderIndexes_); }

  std::vector<File>& files() noexcept { return files_; }
  const std::wstring& folderOf(const File& file) const { return folders_[file.folder]; }
  std::wstring nameOf(const File& file) const {
    return files::wide_path(std::string_view(names_).substr(file.nameOffset, file.nameLength));
  }
  std::wstring pathOf(const File& file) const { return childPath(folderOf(file), nameOf(file)); }
  const SourceFile* namedSource(const File& file) const {
    return file.named == kNotNamed ? nullptr : &named_[file.named];
  }
  // Whose rights open the listed files (see SourceFile::NamedBy).
  SourceFile::NamedBy namedBy() const noexcept { return namedBy_; }
  void setNamedBy(SourceFile::NamedBy by) noexcept { namedBy_ = by; }

 private:
  void add(const std::wstring& directory, const std::wstring& name, std::uint32_t named,
           std::int64_t writeTime, std::uint64_t size, FileIdentity identity) {
    const auto [at, added] =
        folderIndexes_.try_emplace(directory, static_cast<std::uint32_t>(folders_.size()));
    if (added) folders_.push_back(directory);
    const std::string native = files::native_path(name);
    files_.push_back({at->second, named, names_.size(), native.size(), writeTime, size, identity});
    names_ += native;
  }

  std::vector<File> files_;
  std::string names_;
  std::vector<std::wstring> folders_;
  std::unordered_map<std::wstring, std::uint32_t> folderIndexes_;
  std::vector<SourceFile> named_;
  SourceFile::NamedBy namedBy_ = SourceFile::NamedBy::plan;
};

std::int64_t saturatedProduct(std::int64_t a, std::int64_t b) {
  std::int64_t product = 0;
  if (!__builtin_mul_overflow(a, b, &product)) return product;
  return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
}

std::int64_t saturatedDifference(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? INT64_MAX : INT64_MIN;
}

bool isRegularFile(const files::find_data& entry) {
  // Links, FIFOs, sockets and devices carry one of these bits.
  return (entry.attributes & (win::FILE_ATTRIBUTE_DIRECTORY | win::FILE_ATTRIBUTE_REPARSE_POINT |
                              win::FILE_ATTRIBUTE_SYSTEM)) == 0;
}

// The regular files of a walk whose whole path `keep` accepts (empty: all),
// with a log line for each subfolder passed over.
void listFiles(Selection& selection, const std::wstring& folder, std::wstring_view mask,
               bool recursive, const std::function<bool(const std::wstring&)>& keep = {}) {
  files::detail::enum_directory_impl(
      folder, mask,
      [&](const std::wstring& directory, const files::find_data& entry) {
        if (!isRegularFile(entry)) return;
        if (keep && !keep(childPath(directory, entry.name))) return;
        selection.addListed(directory, entry);
      },
      recursive, true, PassOverUnreadableFolders("copyFile"));
}

// The file `name` of `folder`, which the item names without a wildcard:
// opened through a link (/etc/os-release is one), under the item's name.
// Nothing when there is no such file or it is no regular file; a missing
// folder throws as a listing of it would.
void openNamed(Selection& selection, const std::wstring& folder, const std::wstring& name) {
  const std::wstring path = childPath(folder, name);
  SourceFile source = SourceFile::Open(path, SourceFile::LastLink::followed);
  if (!source) {
    const std::uint32_t code = source.error();
    if (code == win::ERROR_PATH_NOT_FOUND)
      throw exceptions::error(static_cast<int>(code), "Unable to enumerate directory '{}'!", path);
    const bool absent = code == win::ERROR_FILE_NOT_FOUND || code == win::ERROR_INVALID_FUNCTION;
    log::write_formatted(absent ? log::level::info : log::level::warning, engine_log_source,
                         "copyFile '{}': not collected ({})", unicode::wide_to_utf8(path), code);
    return;
  }
  selection.addNamed(folder, name, std::move(source));
}

std::wstring collapseSlashes(std::wstring path) {
  std::wstring out;
  out.reserve(path.size());
  for (const wchar_t c : path)
    if (c != L'/' || out.empty() || out.back() != L'/') out += c;
  return out;
}

// The part before the last "/" ("/" itself for a file in the root), and
// the part after it. "\" is an ordinary character in a Linux name.
std::pair<std::wstring, std::wstring> splitPath(const std::wstring& path) {
  const std::size_t slash = path.rfind(L'/');
  if (slash == std::wstring::npos) return {L"", path};
  return {slash == 0 ? L"/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Leading blanks, a sign and digits; the value clamped to 32 bits.
std::optional<std::int32_t> parseLeadingInteger(std::wstring_view text, bool& inRange) {
  std::size_t at = 0;
  while (at < text.size() && std::iswspace(static_cast<wint_t>(text[at]))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == L'+' || text[at] == L'-')) negative = text[at++] == L'-';
  if (at >= text.size() || text[at] < L'0' || text[at] > L'9') return std::nullopt;
  constexpr std::int64_t kBeyond = std::int64_t{INT32_MAX} + 2;  // out of range either way
  std::int64_t value = 0;
  inRange = true;
  for (; at < text.size() && text[at] >= L'0' && text[at] <= L'9'; ++at)
    value = std::min(value * 10 + (text[at] - L'0'), kBeyond);
  if (negative) value = -value;
  if (value > INT32_MAX) {
    inRange = false;
    return INT32_MAX;
  }
  if (value < INT32_MIN) {
    inRange = false;
    return INT32_MIN;
  }
  return static_cast<std::int32_t>(value);
}

// Each listed file is opened here, once, and must be the file listed.
void addToPackage(const RunContext& run, const Selection& selection, const Selection::File& file) {
  const SourceFile::NamedBy by = selection.namedBy();
  const std::wstring archiveFolder = MirrorFolder(selection.folderOf(file));
  const std::wstring name = selection.nameOf(file);
  if (const SourceFile* named = selection.namedSource(file)) {
    AddSourceToArchive(run, *named, name, archiveFolder);
    return;
  }
  AddSourceToArchive(run,
                     SourceFile::Open(childPath(selection.folderOf(file), name),
                                      SourceFile::LastLink::refused, &file.identity, by),
                     name, archiveFolder);
}

// Adds the files left in the selection to the package of the workers' run
// (without workers, the current run's): see copyFiles for `workers`.
void addChosen(Selection& selection, XmlProcessor* workers) {
  const RunContext& run = workers != nullptr ? workers->run() : CurrentRun();
  std::vector<Selection::File>& chosen = selection.files();
  const std::size_t helpers = workers != nullptr ? XmlProcessor::ProcessorHelpers() : 0;
  if (helpers == 0 || chosen.size() < 2) {
    for (const Selection::File& file : chosen) addToPackage(run, selection, file);
    return;
  }
  // The files are read and compressed on several workers at once. The
  // largest go first, so that no long one starts last while the others
  // wait for it.
  std::stable_sort(
      chosen.begin(), chosen.end(),
      [](const Selection::File& a, const Selection::File& b) { return a.size > b.size; });
  const ArchiveAddsAhead ahead(run);
  workers->RunShared(chosen.size(), helpers,
                     [&](std::size_t i) { addToPackage(run, selection, chosen[i]); });
}

}  // namespace

std::wstring MirrorFolder(std::wstring_view folder) {
  if (!folder.empty() && folder.front() == L'/') folder.remove_prefix(1);
  std::wstring mirror(folder);
  if (!mirror.empty() && mirror.back() != L'/') mirror += L'/';
  return mirror;
}

bool MatchesWildcard(std::wstring_view pattern, std::wstring_view text) noexcept {
  return files::match_path_pattern(text, pattern);
}

bool IsOlderThanMaxAge(std::int32_t maxAgeDays, std::int64_t now, const std::wstring& path) {
  return IsOlderThanMaxAge(maxAgeDays, now, files::get_file_write_time(path));
}

bool IsOlderThanMaxAge(std::int32_t maxAgeDays, std::int64_t now, std::int64_t writtenSeconds) {
  const std::int64_t age =
      saturatedDifference(now, saturatedProduct(writtenSeconds, kTicksPerSecond));
  return age > saturatedProduct(maxAgeDays, kTicksPerDay);
}

std::int32_t ParseNewestCount(std::wstring_view text) noexcept {
  bool inRange = false;
  return parseLeadingInteger(text, inRange).value_or(0);
}

std::optional<std::int32_t> ParseMaxAge(std::wstring_view text) noexcept {
  bool inRange = false;
  const std::optional<std::int32_t> value = parseLeadingInteger(text, inRange);
  if (!value || !inRange) return std::nullopt;
  return value;
}

void Files::copyFiles(const std::wstring& from, bool includeSubfolders,
                      const std::optional<std::wstring>& mask,
                      const std::optional<std::wstring>& exclude, std::int32_t newestCount,
                      std::int32_t maxAge, XmlProcessor* workers) {
  const std::wstring expanded = collapseSlashes(Environment::instance()->expandPath(from.c_str()));
  // A relative path (a variable that expanded to nothing, say) would read
  // the working folder.
  if (expanded.empty() || expanded.front() != L'/')
    throw exceptions::error(static_cast<int>(win::ERROR_PATH_NOT_FOUND),
                            "copyFile: '{}' is not an absolute path", expanded);
  std::wstring folder;
  std::vector<std::wstring> masks;
  if (mask) {
    folder = expanded;
    masks = split_string(*mask, L";", false, true);
  } else {
    auto [directory, name] = splitPath(expanded);
    folder = std::move(directory);
    masks.push_back(std::move(name));
  }

  Selection selection;
  const std::size_t wildcard = folder.find_first_of(L"*?");
  if (wildcard == std::wstring::npos) {
    for (const std::wstring& one : masks) {
      log::log_stream(log::level::info, engine_log_source)
          << "copyFile '" << childPath(folder, one) << "'";
      if (!includeSubfolders && one.find_first_of(L"*?") == std::wstring::npos) {
        openNamed(selection, folder, one);
        continue;
      }
      listFiles(selection, folder, one, includeSubfolders);
    }
  } else {
    const std::size_t slash = folder.rfind(L'/', wildcard);
    const std::wstring base = slash == std::wstring::npos ? folder
                              : slash == 0                ? std::wstring(L"/")
                                                          : folder.substr(0, slash);
    log::log_stream(log::level::info, engine_log_source) << "copyFile '" << folder << "'";
    // With a mask each listed path is matched against folder and mask.
    std::vector<std::wstring> patterns;
    if (mask) {
      for (const std::wstring& one : masks) patterns.push_back(childPath(folder, one));
    } else {
      patterns.push_back(expanded);
    }
    listFiles(selection, base, L"*", true, [&](const std::wstring& path) {
      return std::any_of(patterns.begin(), patterns.end(),
                         [&](const std::wstring& p) { return MatchesWildcard(p, path); });
    });
  }
  selection.listed();
  std::vector<Selection::File>& chosen = selection.files();

  if (exclude) {
    const std::vector<std::wstring> patterns = split_string(*exclude, L";", false, true);
    std::erase_if(chosen, [&](const Selection::File& file) {
      const std::wstring path = selection.pathOf(file);
      return std::any_of(patterns.begin(), patterns.end(),
                         [&](const std::wstring& p) { return MatchesWildcard(p, path); });
    });
  }

  if (maxAge >= 0) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count() /
                             100;
    // The time the listing read: a file rotated away since then still has one.
    std::erase_if(chosen, [&](const Selection::File& file) {
      return IsOlderThanMaxAge(maxAge, now, file.writeTime / kTicksPerSecond);
    });
  }

  if (static_cast<std::uint32_t>(newestCount) <= chosen.size()) {
    std::stable_sort(chosen.begin(), chosen.end(),
                     [](const Selection::File& a, const Selection::File& b) {
                       return a.writeTime > b.writeTime;
                     });
    chosen.resize(static_cast<std::uint32_t>(newestCount));
  }

  addChosen(selection, workers);
}

void Files::copyUserPath(const std::wstring& path, XmlProcessor* workers) {
  // Taken as it is: no variables, and "*" or "?" in a folder's name is
  // part of that name.
  const std::wstring absolute = collapseSlashes(path);
  if (absolute.empty() || absolute.front() != L'/')
    throw exceptions::error(static_cast<int>(win::ERROR_PATH_NOT_FOUND),
                            "copyFile: '{}' is not an absolute path", absolute);
  Selection selection;
  selection.setNamedBy(SourceFile::NamedBy::user);
  {
    // Root that another user started lists what that user named with that
    // user's rights; the package is written outside this scope, as root.
    const platform::environment_reach reach(true);
    struct stat st {};
    if (!reach.ok()) {
      throw exceptions::error(static_cast<int>(win::ERROR_ACCESS_DENIED),
                              "copyFile '{}': not collected", absolute);
    } else if (::stat(files::native_path(absolute).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // A folder gives its own regular files, not those below it.
      log::log_stream(log::level::info, engine_log_source)
          << "copyFile '" << childPath(absolute, L"*") << "'";
      listFiles(selection, absolute, L"*", false);
    } else {
      const auto [folder, name] = splitPath(absolute);
      log::log_stream(log::level::info, engine_log_source) << "copyFile '" << absolute << "'";
      if (name.find_first_of(L"*?") == std::wstring::npos) {
        // The user named this file: one that cannot be opened is a failure
        // of the path, which the run reports.
        SourceFile source = SourceFile::Open(absolute, SourceFile::LastLink::followed, nullptr,
                                             SourceFile::NamedBy::user);
        if (!source)
          throw exceptions::error(static_cast<int>(source.error()), "copyFile '{}': not collected",
                                  absolute);
        selection.addNamed(folder, name, std::move(source));
      } else {
        listFiles(selection, folder, name, false);
      }
    }
  }
  selection.listed();
  addChosen(selection, workers);
}

void CopyFileAction(const XmlNode& item, XmlProcessor* workers) {
  const std::wstring* from = item.getAttribute(L"from");
  if (from == nullptr) throw exceptions::error(120, "XmlProcessor::copyFileAction");
  const std::wstring* subfolders = item.getAttribute(L"includeSubfolders");
  const std::wstring* mask = item.getAttribute(L"mask");
  const std::wstring* exclude = item.getAttribute(L"exclude");
  const std::wstring* newest = item.getAttribute(L"newestCount");
  const std::wstring* age = item.getAttribute(L"maxAge");

  std::int32_t maxAge = Files::kNoAgeLimit;
  if (age != nullptr) {
    const std::optional<std::int32_t> parsed = ParseMaxAge(*age);
    if (!parsed) throw exceptions::error(13, "copyFile: maxAge '{}' is no number of days", *age);
    maxAge = *parsed;
  }
  Files::copyFiles(*from, subfolders != nullptr && nocase::iequals(*subfolders, L"true"),
                   mask ? std::optional<std::wstring>(*mask) : std::nullopt,
                   exclude ? std::optional<std::wstring>(*exclude) : std::nullopt,
                   newest != nullptr ? ParseNewestCount(*newest) : Files::kNoCountLimit, maxAge,
                   workers);
}

void RegisterCopyFileAction(DispatchTables& tables) {
  tables.AddAction(
      L"copyFile", true,
      [](XmlProcessor& processor, const XmlNode& item, cNode*) -> std::unique_ptr<cNode> {
        CopyFileAction(item, &processor);
        return nullptr;
      });
  tables.SetUserPathCopy(
      [](const std::wstring& path, XmlProcessor& workers) { Files::copyUserPath(path, &workers); });
}

}  // namespace vrl::support_fwk
