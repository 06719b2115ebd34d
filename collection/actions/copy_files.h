// The plan's "copyFile" action: selects files by folder, masks, wildcard
// patterns, age and count, and adds each under a folder of the package that
// mirrors its source folder (/etc/hosts goes in as etc/hosts).
//
// Only regular files are selected, FIFOs and devices never opened. A walk
// neither follows nor adds symbolic links, and each file it listed is opened
// once, without following a link, and added only when it is still the file
// listed (device and inode); one that changed is logged and left out. A
// file the item names itself (no wildcard in its folder or name, no
// subfolders) is opened through its link, as a user would expect of
// /etc/os-release, and goes in under the name the item gives. A subfolder
// the user cannot read is logged and passed over; a missing or unreadable
// top folder ends the call before anything is added. Any thread; several
// calls may run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "collection/engine/xml_node.h"

namespace vrl::support_fwk {

class DispatchTables;
class XmlProcessor;

// "*" matches any run of characters ("/" included), "?" one character other
// than "."; letters compare without case; the whole text must match.
bool MatchesWildcard(std::wstring_view pattern, std::wstring_view text) noexcept;

// The package folder that mirrors an absolute source folder: the folder
// without its leading "/", with one "/" at its end; "/" itself is the
// package root (empty).
std::wstring MirrorFolder(std::wstring_view folder);

// True when the file at `path` was last written more than `maxAgeDays` days
// before `now` (100-ns units since 1970-01-01 UTC). Saturates instead of
// overflowing. Throws "Failed to get file write time '{}'".
bool IsOlderThanMaxAge(std::int32_t maxAgeDays, std::int64_t now, const std::wstring& path);
// The same for a file last written at `writtenSeconds` (since 1970).
bool IsOlderThanMaxAge(std::int32_t maxAgeDays, std::int64_t now, std::int64_t writtenSeconds);

// The two counts of an item, as its attributes hold them: leading blanks, a
// sign and decimal digits; what follows is ignored. newestCount: no digits
// gives 0, out of range the nearest limit. maxAge: nothing without digits
// or out of range.
std::int32_t ParseNewestCount(std::wstring_view text) noexcept;
std::optional<std::int32_t> ParseMaxAge(std::wstring_view text) noexcept;

namespace Files {

inline constexpr std::int32_t kNoCountLimit = 2147483647;
inline constexpr std::int32_t kNoAgeLimit = -2147483648;

// `from` is expanded (plan and environment variables) and doubled "/"
// collapsed; it must then be absolute (3 otherwise). With `mask` (";"-list)
// `from` is the folder; without one, its last part is the mask. A wildcard in the folder part
// selects every file below the folder before the wildcard whose whole path matches. `exclude`
// patterns drop matching paths; a maxAge of 0 or more drops older files; a
// newestCount keeps that many most recently written; both go by the times
// the listing read. Throws on expansion and listing failures; what adding
// meets is handled (and logged) per file. With `workers` the files are
// read and compressed on the calling thread and on that many of the
// processor's workers as there are further processors to run on, largest
// first, and go into the package as they finish; without, one after
// another in selection order. The files go into the package of the
// workers' run, without workers into the current run's.
void copyFiles(const std::wstring& from, bool includeSubfolders,
               const std::optional<std::wstring>& mask, const std::optional<std::wstring>& exclude,
               std::int32_t newestCount, std::int32_t maxAge, XmlProcessor* workers = nullptr);

// A path the user gave (an extra log path), absolute, taken literally:
// never expanded, and a "*" or "?" in a folder's name is part of the name.
// A folder (through a link too) gives the regular files directly in it; a
// final name with "*" or "?" is a mask over the regular files directly in
// its folder; any other path names one file, opened through its link.
// Throws as copyFiles does for a missing folder or a relative path, and
// with the open's code for a named file that cannot be opened; `workers`:
// as for copyFiles.
void copyUserPath(const std::wstring& path, XmlProcessor* workers = nullptr);

}  // namespace Files

// The action: reads the item's attributes and copies. A maxAge that cannot
// be read is logged as engine error 13 and nothing is added; an item
// without "from" is a plan error (120). `workers`: as for copyFiles.
void CopyFileAction(const XmlNode& item, XmlProcessor* workers = nullptr);

// Registers the action "copyFile" (on a worker, the processor's workers
// sharing an item's files) and the copy of the extra log paths.
void RegisterCopyFileAction(DispatchTables& tables);

}  // namespace vrl::support_fwk
