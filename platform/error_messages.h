// Texts of failures. The message text of a Win32 error code, in place of
// the system's message table: one table of our own holding the codes the
// collectors store as values (write tests, registry and file results).
// English, one line, no line end. And what the user reads when a folder or
// the package cannot be made or used (path_failure), worded from a table
// of sentences in English or, through a translator, in the wizard's
// language. Read-only; any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32.h"

namespace vrl::win {

// The text for `code`, or null when the table has none.
const char* error_message_text(DWORD code) noexcept;

}  // namespace vrl::win

namespace vrl::platform {

// The system's description of `error` (an errno value) in English, whatever
// the locale: "Permission denied"; "error <n>" for a value it has none for.
// EPERM after a reach of the environment's was refused says why
// (refused_reach_text). Any thread.
std::string errno_text(int error);

// A file or folder of the user's that a run could not make or use, kept as
// what it is rather than as words, so that each reader says it in its own
// language: which sentence, the path, the package's file name where the
// sentence names it, and the system's reason (an errno value).
struct path_failure {
  enum class sentence {
    make_work_folder,         // 'Cannot make the work folder "<path>": <reason>.'
    write_work_folder,        // 'Cannot write in the work folder "<path>": <reason>.'
    open_package_folder,      // 'Cannot open the package's folder "<path>": <reason>.'
    package_replaced,         // the package at <path> is no longer the file the run made
    package_folder_missing,   // the package's folder <path> does not exist
    package_folder_unusable,  // no descriptor of the package's folder: <reason>
    use_package_folder,       // the package's folder <path> cannot be opened or read
    package_exists,           // a file <name> is there already
    create_package,           // the package <name> cannot be created in <path>
    lock_package,             // the package <name> cannot be locked in <path>
    write_package,            // the package <name> cannot be written whole or named in <path>
    package_names_taken,      // every temporary name drawn for <name> was taken
    make_run_folder,          // 'Cannot make the run's folder in "<path>": <reason>.'
    reach_run_folder,         // the run's folder in <path> is not reached through /proc
    reach_package_folder,     // the package's folder <path> is not reached through /proc
    use_temporary_folder,     // the temporary folder <path> cannot be opened or read
    temporary_not_private,    // the temporary folder <path> is another's or open to others
    run_folder_not_private,   // a folder made in <path> does not stay private
    run_folder_not_locked,    // a folder made in <path> cannot be locked or made private
    no_private_folder,        // the package's folder <path> cannot hold the run's folder,
                              // and the temporary folder cannot be had: <reason>
  };
  sentence what = sentence::make_work_folder;
  std::string path;  // native
  std::string name;  // the package's file name
  int error = 0;     // errno
};

// The English texts that path_failure_text() passes through its translator:
// each sentence's frame and the reasons it words itself.
std::vector<const char*> path_failure_texts();

// `failure` in one sentence: a frame with "%s" for the package's name, the
// path and the reason, in the order the frame holds them, each English text
// first passed through `translate` (none: English). The path is shown whole
// (bytes that are not UTF-8 as U+FFFD). The reason of a common errno value
// is a text of our own, the same as the system's English one; any other is
// the system's English text. English example: 'Cannot make the work folder
// "/home/u/.local/share/VorelSupport": Permission denied.'. Any thread.
std::string path_failure_text(const path_failure& failure,
                              const std::function<std::string(const char*)>& translate = {});

}  // namespace vrl::platform
