/*
 * Builds file lists of a folder tree and their text. gather walks the tree with
 * files::enum_directory_detailed and turns each entry into a FileListEntry. In the digest variant
 * it also stores a link's target or a regular file's SHA-256. ListFilesWithDigests initialises the
 * hash engine before gathering; ListFiles gathers without it. WriteFileList renders rows as
 * semicolon-separated UTF-8 lines and reads each file's creation and write times at that moment.
 * The walk and every digest poll the run's cancel through engineCancelled.
 */
#include "collection/actions/file_list.h"

#include <cinttypes>
#include <cstdio>

#include "collection/engine/log_source.h"
#include "collection/engine/run_context.h"
#include "collection/zip/source_file.h"
#include "core/digest/hash.h"
#include "core/exceptions.h"
#include "core/files/file_handle.h"
#include "core/files/files.h"
#include "core/files/reparse.h"
#include "platform/unicode.h"
#include "platform/win32.h"

namespace vrl::support_fwk {
namespace {

bool endsWith(std::wstring_view text, std::wstring_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

FileListEntry rowOf(files::FileEntry&& entry) {
  FileListEntry row;
  row.path = std::move(entry.path);
  // The listing marks an unreadable size with all bits set; that value becomes -1 instead of being
  // cast to a signed number.
  row.size = entry.size == ~std::uint64_t{0} ? -1 : static_cast<std::int64_t>(entry.size);
  row.attributes = entry.attributes;
  row.version = entry.version;
  row.platform = entry.platform;
  return row;
}

// The current run's cancel: a file list of a large tree, or a digest of a
// large file, ends as soon as it comes.
bool engineCancelled() { return CurrentRun().Cancelled(); }

// The digest of the regular file the listing saw, opened without following
// a link.
void addDigest(FileListEntry& row, const FileIdentity& listed) {
  // The identity from the walk lets Open refuse a file whose device and inode no longer match.
  // LastLink::refused keeps a link placed at the path from being followed.
  const SourceFile file = SourceFile::Open(row.path, SourceFile::LastLink::refused, &listed);
  if (!file) return;  // gone, or replaced since it was listed
  root::sha256 hash;
  // The buffer is sized by the hash (32 bytes for SHA-256) and reaches the row only after hashing
  // succeeds.
  std::vector<std::uint8_t> digest(hash.digest_size());
  try {
    // engineCancelled is polled between the pieces read, so a cancel surfaces here as an
    // exception.
    root::digest::hash_file(hash, file.handle(), digest.data(), engineCancelled);
  } catch (const exceptions::error& e) {
    // A file that shrank or failed to read, as a mapped view's fault.
    if (e.code() == static_cast<int>(win::STATUS_IN_PAGE_ERROR)) return;
    // Every other error, a cancel among them, ends the whole listing.
    throw;
  }
  row.digest = std::move(digest);
}

void addTarget(FileListEntry& row) {
  try {
    // reparse_point mode opens the link itself, not what it points at; any error below leaves
    // reparseTarget empty.
    const files::file_handle link = files::open_file(row.path, files::open_mode::reparse_point);
    if (files::is_reparse_point(link)) row.reparseTarget = files::get_reparse_target(link);
  } catch (const exceptions::error&) {
  }
}

// Links, FIFOs, sockets and devices carry one of these bits.
constexpr std::uint32_t kNotRegular =
    win::FILE_ATTRIBUTE_DIRECTORY | win::FILE_ATTRIBUTE_REPARSE_POINT | win::FILE_ATTRIBUTE_SYSTEM;

// Rows come back in the order the walk yields them; without digests each row holds only what the
// listing itself read.
std::vector<FileListEntry> gather(const std::wstring& folder, std::wstring_view mask,
                                  bool withDigests) {
  std::vector<FileListEntry> rows;
  for (files::FileEntry& entry : files::enum_directory_detailed(
           folder, mask, true, true, PassOverUnreadableFolders("file list"), engineCancelled)) {
    // Identity and attributes are copied out first, because rowOf moves the entry's path away.
    const FileIdentity listed{entry.device, entry.inode};
    const std::uint32_t attributes = entry.attributes;
    FileListEntry row = rowOf(std::move(entry));
    // A reparse point gets only its target, and a file with no kNotRegular bit gets a digest. A
    // directory or system-flagged entry gets neither, so it is never opened.
    if (withDigests) {
      if ((attributes & win::FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        addTarget(row);
      else if ((attributes & kNotRegular) == 0)
        addDigest(row, listed);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

// The lambda keeps the pointer `who`, so the string must outlive the callback; a literal does.
files::detail::unreadable_callback PassOverUnreadableFolders(const char* who) {
  return [who](const std::wstring& path, std::uint32_t code) {
    log::log_stream(log::level::warning, engine_log_source)
        << who << ": folder '" << path << "' cannot be read (" << code << "), passed over";
  };
}

std::vector<FileListEntry> ListFiles(const std::wstring& folder, std::wstring_view mask) {
  return gather(folder, mask, false);
}

std::vector<FileListEntry> ListFilesWithDigests(const std::wstring& folder,
                                                std::wstring_view mask) {
  // Initialises the hash engine before any digest is taken.
  root::detail::hash_engine_init(true);
  return gather(folder, mask, true);
}

std::string BytesToHexString(const std::vector<std::uint8_t>& bytes) {
  // Each byte gives its high and low nibble, e.g. 0xAB gives "a" then "b".
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 0xF];
  }
  return text;
}

std::string WriteFileList(const std::vector<FileListEntry>& rows) {
  // The text always starts with the UTF-8 byte-order mark, so no rows give the mark alone.
  std::string text = "\xEF\xBB\xBF";
  bool first = true;
  for (const FileListEntry& row : rows) {
    std::string line = unicode::wide_to_utf8(row.path);
    line += ';' + std::to_string(row.size) + ';';
    const files::file_version& v = row.version;
    // An all-zero version leaves the column empty. The buffer fits four 5-digit parts, 3 dots and
    // the NUL: 24.
    if (v.major != 0 || v.minor != 0 || v.build != 0 || v.revision != 0) {
      char version[24];
      std::snprintf(version, sizeof version, "%hu.%hu.%hu.%hu", v.major, v.minor, v.build,
                    v.revision);
      line += version;
    }
    line += ';';
    // The suffix test is case-sensitive, so "Program.DLL" gets no platform column; a failing
    // platform_name also leaves it empty.
    if (endsWith(row.path, L".dll") || endsWith(row.path, L".exe")) {
      try {
        line += unicode::wide_to_utf8(environment::platform_name(row.platform));
      } catch (const exceptions::error&) {
      }
    }
    line +=
        ';' + BytesToHexString(row.digest) + ';' + unicode::wide_to_utf8(row.reparseTarget) + ';';
    // If the creation time fails, neither time is written; if only the write time fails, the
    // creation time is followed by a ';' that the next line strips.
    try {
      line += std::to_string(files::get_file_creation_time(row.path)) + ';';
      line += std::to_string(files::get_file_write_time(row.path));
    } catch (const exceptions::error&) {
    }
    while (!line.empty() && line.back() == ';') line.pop_back();
    // CR LF only separates lines, so none follows the last.
    if (!first) text += "\r\n";
    first = false;
    text += line;
  }
  return text;
}

}  // namespace vrl::support_fwk
