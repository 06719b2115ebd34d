// The plan's "enumerate" action: a folder tree as "filelist.txt" (sizes,
// versions, digests), the subfolders of a folder as "dirlist.txt", or a
// registry key with everything below it as a ".reg" export. Each report is
// written to a temporary file, added under a package folder that mirrors
// its source, and deleted.
//
// A path that is not an existing folder, and "/" itself, produce no report
// and no error. Expansion errors and a top folder that cannot be listed end
// the item; a subfolder the user cannot read is logged and passed over, the
// report lists the rest. Reports are written in the run's temporary folder.
// Any thread; several calls may run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "collection/engine/xml_node.h"
#include "platform/registry.h"

namespace vrl::support_fwk {

class DispatchTables;

// The entry the archive check looks for in the backup folders' archives.
inline constexpr wchar_t kBackupManifestName[] = L"manifest.json";

namespace Files {

// "filelist.txt" of the folder `path` (expanded, made absolute), every
// file at every depth matching one of the ";"-separated masks ("*" when
// none). An expanded path shorter than 4 characters lists nothing. With brand 4, a path holding
// "BackupStorage" is followed by an archive check of its files.
void enumerateFiles(const std::wstring& path, const std::optional<std::wstring>& mask);

}  // namespace Files

namespace Dirs {

// "dirlist.txt": the full paths of the folder's subfolders (of every depth
// with `includeSubfolders`, each right before those below it), one per
// line, CR LF between lines. Links are not folders here.
void enumerate(const std::wstring& path, bool includeSubfolders);

}  // namespace Dirs

// The key (or the key of the value) named by `path`, exported from each
// view it exists in: both views for keys under a "software" key of the
// machine's hives, the default view otherwise. Where memory to look for the
// key was short, registry_error 8 (core/registry/registry.h).
void EnumerateRegistry(const std::wstring& path);

// One export of `keyPath` below `hive` in `view` (0, KEY_WOW64_64KEY or
// KEY_WOW64_32KEY) as Registry/<hive name>/<key's parent>/<last>.reg, the
// 32-bit view's machine keys under "Wow6432Node". An unknown hive throws
// "keyPath". The temporary file is deleted whatever happens. An export that
// memory, a limit or an unexpected error kept from being made is named in
// the run (RunContext::NoteUnsaved) before the failure goes on.
void ExportRegistryKey(win::HKEY hive, const std::wstring& keyPath, std::uint32_t view);

// Logs, for every regular file below `folder`, whether it is a zip archive
// holding an entry named exactly `entryName`. Adds nothing, never fails.
void CheckZipFile(const std::wstring& folder, const std::wstring& entryName);

// The action: dispatches on "source" ("files", "dirs" or "registry",
// exactly); any other value is logged as plan error 120.
void EnumerateAction(const XmlNode& item);

// Registers the action "enumerate" (on a worker).
void RegisterEnumerateAction(DispatchTables& tables);

}  // namespace vrl::support_fwk
