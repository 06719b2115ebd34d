// The steps of GenerateSupportPackage (support_engine.h) that are not plan
// items: the item tree of "info", the extra log files, the full dump, the
// statistics file, the listing of the product's user-interface files, and
// the attachments and screenshots.
//
// GenerateSupportPackage makes the run (RunContext) and installs it; each
// step works in the current run (CurrentRun): its folder, its archive, its
// cancel. Intermediate files get fresh names ("vrl<16 hex digits>.tmp")
// made exclusively in the run's folder and are deleted after their add; the
// entry names are fixed. The steps run on the generating thread, one after
// another.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "collection/engine/support_engine.h"
#include "collection/engine/xml_node.h"

namespace vrl::support_fwk {

class RunContext;

// Runs the plan root's "info" category into a new item tree whose root is
// described by the host name, then (unless cancelled) saves the tree and
// adds it as "xmltree.xml". 0.
std::uint32_t GenerateInfo(const XmlNode& planRoot, bool silent);

// Runs the "logs" category, then copies each extra log path (made absolute;
// a file, through a link too; a folder's own regular files, not those of
// its subfolders; or a folder's files matching a final wildcard name) as a
// copyFile item without limits would. A path that cannot be listed is
// logged and the next follows. 0.
// An extra log path that gives nothing (a named file that cannot be opened,
// a folder that cannot be listed) is logged and named in `unadded` when
// given.
std::uint32_t GenerateLogs(const XmlNode& planRoot, const std::vector<std::wstring>& logPaths,
                           std::vector<UnaddedFile>* unadded = nullptr);

// Runs the "minidumps" category.
void GenerateMinidumps(const XmlNode& planRoot);

// The crash-dump file named by the value "DumpFile" of HKLM
// "System\CurrentControlSet\Control\CrashControl" (REG_SZ or REG_EXPAND_SZ, unexpanded): 0,
// or the store's code (2 while no store holds the value), 1629 for another
// type. No length limit.
std::uint32_t GetFullDumpPath(std::wstring& path);
// Adds the expanded dump file as "FullMemoryDump.dmp"; the code of
// GetFullDumpPath or of the add (2: no such file).
std::uint32_t GenerateFullDump();

// Writes the statistics file and adds it as "EmUpdateStats.txt". 0.
std::uint32_t GenerateEmUpdateStats();

// Lists every file below the product program folder's "resources" and
// "gui_resources", then "libcef.dll" and "Skelvane.dll" of that folder, as
// "path - <SHA-1 in lower-case hex>" lines (UTF-8, CR LF; "Computing hash
// failed." for a file that cannot be read or is empty), added as
// "Resources/UiResources.txt"; adds $XDG_CONFIG_HOME/VOREL Software/Vorel/
// log/cef_log.txt as "Resources/cef_log.txt" when it exists. A folder that
// cannot be listed adds no lines; without a product program folder nothing
// is read and the listing is empty (logged). 0.
std::uint32_t GenerateUIResources();
// The listing's text for the run's product program folder; a cancel of the
// run leaves the files unread ("Computing hash failed.").
std::string UiResourcesListing(const RunContext& run);

// Adds the files under "attachments/" and "screenshots/" by their file
// names, through a link where the user chose one. A second file of a name already used in its
// folder is stored as "name (2).ext" (then 3, ...); the same path given twice is added once. A
// failure for one path is logged, named in `unadded` (when given) and the next follows.
void AddAttachmentsAndScreenshots(const std::vector<std::wstring>& attachments,
                                  const std::vector<std::wstring>& screenshots,
                                  UnaddedFiles* unadded = nullptr);

}  // namespace vrl::support_fwk
