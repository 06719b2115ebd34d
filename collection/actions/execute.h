// The plan's "execute" action: runs a command and puts what it produces into
// the package, recording the item as a leaf of the item tree.
//
// A command line is split into arguments first (quotes group, no shell),
// then placeholders are replaced and variables expanded inside each
// argument, so a value with blanks stays one argument. The program must be
// named by an absolute path: nothing is looked up in $PATH.
//   "%IDR_BIN_<name>%"  a tool packed among the resources, unpacked into a
//                       sealed memory file and run as /proc/self/fd/N: no
//                       file on disk, nothing for noexec mounts to refuse;
//                       root with another user's environment adds
//                       "/asuser <uid>:<gid>[:<groups>]", whose rights the
//                       tool reads that user's folders with; a test
//                       program's folder prefix (platform/host_paths.h)
//                       adds "/prefix <folder>"
//   "%OutputFilePath%"  the name of a new file in the run's temporary
//                       folder, which is the tool's working directory; the
//                       tool creates it and it then goes into the package;
//                       an extension written right after it moves onto the
//                       name
// Every run gets /dev/null as input and error output, a time limit (five
// minutes unless set) and the run's cancel flag; when either ends it the
// whole process group is killed and reaped. "hide" means nothing here.
//
// The folder, archive and cancel are the current run's (CurrentRun). Any
// thread; runs share nothing but the archive.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "collection/engine/item_tree.h"
#include "collection/engine/xml_node.h"
#include "core/files/file_handle.h"

namespace vrl::support_fwk {

class DispatchTables;

// The packed tools by name: "IDR_BIN_RUNVALE" is BIN 210. Zero for a name
// that is not in the table.
std::uint16_t ResourceIdString(std::wstring_view name) noexcept;

// A packed tool unpacked into a sealed, read-only memory file; path()
// ("/proc/self/fd/N") runs it while the object lives.
class UnpackedTool {
 public:
  UnpackedTool() = default;
  explicit UnpackedTool(files::file_handle file) : file_(std::move(file)) {}
  const std::wstring& path() const noexcept { return file_.path(); }

 private:
  files::file_handle file_;
};

namespace Files {

// Replaces every "%IDR_BIN_<name>%" of the first name found with the
// unpacked tool's path. Throws "Files::extractResource bin prefix not
// found", "... end of bin prefix not found", 1814 for a name not in the
// table (nothing is run), and the loading and unpacking errors.
UnpackedTool extractResource(std::vector<std::wstring>& arguments);

// Replaces every "%OutputFilePath%" with a new unused name in the run's
// temporary folder and answers its path there (the tool must run in that
// folder). Throws "Files::createOutputFilePath placeholder not found", and
// 3 outside a generation (no temporary folder).
std::wstring createOutputFilePath(std::vector<std::wstring>& arguments);

}  // namespace Files

// The limit of every run; tests shorten it. Any thread.
void SetExecuteTimeLimit(std::chrono::milliseconds limit);
std::chrono::milliseconds ExecuteTimeLimit();

// The runners; each answers the add's result (0 when the output went into
// the package) and sets the leaf's value only then. Errors are thrown.
// The tool's output file under archiveFilePath (its folder part and name,
// split at the last "\" or "/").
std::uint32_t ExecuteAndArchiveOutputFile(const std::wstring& commandLine,
                                          const std::wstring& archiveFilePath, cLeaf& leaf);
// The command's standard output under archiveFilePath; no placeholders.
std::uint32_t ExecuteAndArchiveStdout(const std::wstring& commandLine,
                                      const std::wstring& archiveFilePath, cLeaf& leaf);
// The first 4095 bytes of the command's standard output as the leaf's text;
// the pipe is closed after them. No expansion, no placeholders.
std::uint32_t ExecuteToLeaf(const std::wstring& commandLine, cLeaf& leaf);

// The action in its two halves, so that the interpreter builds the leaf on
// its own thread and runs the command on a worker. The leaf: short
// description the command line as written, status 0 (the folder's status
// set to 0 too).
std::unique_ptr<cLeaf> MakeExecuteLeaf(const XmlNode& item, cNode* folder);
// The runner chosen by "archiveFilePath" and ">", setting `leaf`'s value. A
// runner's error is logged and leaves the leaf without a value; only
// exceptions::fatal passes. Any thread.
void RunExecuteItem(const XmlNode& item, cLeaf& leaf);
// Both at once, the run before it returns.
std::unique_ptr<cNode> ExecuteAction(const XmlNode& item, cNode* folder);

// Registers the action "execute": the leaf on the interpreter's thread,
// the command on one of the processor's workers.
void RegisterExecuteAction(DispatchTables& tables);

}  // namespace vrl::support_fwk
