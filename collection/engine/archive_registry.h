// The one way anything puts a file into the support package, and the
// registry of the names already added behind it.
//
// A name is taken (compared without case, in the form the package stores
// it: what is not valid UTF-8 shows as U+FFFD there, so two names differing
// only in such bytes are one) before the add starts and is given back when
// the add put nothing into the package, so a later add of that name can
// still succeed while the package never holds two entries of one name. A
// name is the archive folder followed by the entry name, each kept as
// given: "/" alone separates folders, "\" is a character of a Linux name.
//
// Every source is opened once (SourceFile) and read from that descriptor;
// only regular files are added, so no add ever blocks on a FIFO or acts on
// a device. No add makes a private copy first: the one descriptor already
// reads a file its writer still holds, or one about to be deleted.
//
// Adds on several threads compress at once: each add reads and compresses
// its source without the archive lock (ZipWriter::Prepare) and takes the
// lock only to append the finished entry, so entries go in in the order
// they finish. A large entry streams under the lock when no other add is
// under way or ahead (ArchiveAddsAhead), or when it is stored and
// preparing it would only copy it.
//
// Every add that puts nothing in is logged with its name, source and code,
// and a name refused as taken with both sources. An add that the package's
// disk refuses for lack of space or an I/O error, or that memory it needed
// kept out (its compressor, its buffers, its name's place), is also noted in
// the run (RunContext::NoteUnsaved) under its name in the package, so that
// the run names what the package lacks; so is a file the run itself makes for the
// package (AddOwnFile) that it cannot write into its folder, and one the
// file-size limit refuses, or that no descriptor was left to open.
//
// The archive is the run's (RunContext): AddSourceToArchive and the other
// functions that take a run work on that run's; AddFileToArchive,
// AddCommentFile and CloseAllArchives, whose callers give no run, on the
// run installed now (CurrentRun). The names registry is the process's: a
// process makes one package.
//
// Any thread. The names and archive locks are taken one after another,
// never both at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "collection/engine/run_context.h"
#include "collection/zip/source_file.h"
#include "collection/zip/zip_result.h"
#include "core/files/file_handle.h"

namespace vrl::support_fwk {

// Creates the run's package at `path` (ZipWriter::Create: exclusively,
// never through a link; Zip64 records throughout with `zip64`) and opens it
// for the run's adds. Entries too large for memory spill into the run's
// folder. ZipOk, or why the package could not be created (no archive is
// open then; the last zip writer result says the same).
ZipResult OpenArchive(const RunContext& run, const std::wstring& path, bool zip64);
// The same on the package file `file` that the caller made (empty, open for
// writing), which the archive owns and closes when it ends.
ZipResult OpenArchive(const RunContext& run, files::file_handle file, bool zip64);

// Adds the file at `sourcePath` as `archiveFolder` + `entryName`
// (archiveFolder null or empty: the package root) to the current run's
// package, opened without following a link in its last part. A file still
// written, or about to go, needs no copy: the one descriptor reads it.
// Results:
//   0      added, or the name was already taken (in any letter case)
//   87     the entry name or source is null or empty
//   the source's code (SourceFile::error): 2 missing or not a regular file,
//          3 its folder missing, 5 access denied, 681 a link
//   6      no archive is open
//   206    the name cannot be stored: too long, or a part that is empty,
//          "." or ".."
//   110    the writer could not use the source
//   30     reading the source failed
//   112    the archive's disk has no space left for it (noted in the run)
//   1117   the archive's disk answered an I/O error (noted in the run)
//   223    the package passed the file-size limit (noted in the run)
//   4      no descriptor was left to open the source (noted in the run)
//   8      memory the add needed could not be had (noted in the run)
//   29     writing the archive failed otherwise
std::uint32_t AddFileToArchive(const wchar_t* entryName, const wchar_t* sourcePath,
                               const wchar_t* archiveFolder);

// Whether the package holds a file of that name (in any letter case), or
// one is going in now. Any thread.
bool PackageHolds(std::wstring_view name);

// Who names a file whose add the package's disk refused for lack of space or
// an I/O error: the run, with every file the package lacks so
// (RunContext::UnsavedFiles), or the caller, in a list of its own (the
// user's attachments and screenshots, named with the add's code).
enum class UnsavedNamedBy { run, caller };

// Adds `source`, opened by the caller (a file the listing saw, or one named
// through its link), as `archiveFolder` + `entryName` to the run's package.
// The results of AddFileToArchive; a source that is not open answers its
// own code, 1006 when the listing saw another file.
std::uint32_t AddSourceToArchive(const RunContext& run, const SourceFile& source,
                                 std::wstring_view entryName, std::wstring_view archiveFolder,
                                 UnsavedNamedBy namedBy = UnsavedNamedBy::run);

// Stores `content`, a file the run itself makes for the package (a report,
// a listing, the item tree, the comment), as `archiveFolder` + `entryName`:
// written to a new intermediate file in the run's folder, added, and
// deleted again. The add's result. Where the run's folder has no space left
// for it, answers an I/O error, or a limit (file size, descriptors) refuses
// it, the file is noted in the run as unsaved
// and an exceptions::error with the system's code is thrown ("Unable to
// write '{}' for '{}'"; "Unable to create file '{}'!" when no intermediate
// file can be made; 3 "No temporary folder for '{}'!" outside a run).
std::uint32_t AddOwnFile(const RunContext& run, std::wstring_view entryName,
                         std::wstring_view archiveFolder, std::string_view content);

// The reason a run names a file it could not save for the errno of why: 112
// (no space left: ENOSPC, EDQUOT), 1117 (an I/O error: EIO), 223 (past the
// file-size limit: EFBIG), 4 (no descriptor left: EMFILE, ENFILE) or 8 (no
// memory left: ENOMEM); 0 for any other cause, which only the log tells.
std::uint32_t UnsavedReason(int error) noexcept;
// The same for the Win32 code an errno became (win::error_from_errno), where
// it still tells: 112, 223, 4 and 8 (also for 14), and 89 (a process that
// could not start).
std::uint32_t UnsavedReasonOfCode(std::uint32_t code) noexcept;

// Stores `text` (zero-terminated; the byte-order mark, then the text in
// UTF-8, as given) as "info/comment.txt" (AddOwnFile in the current run).
// The add's result, or the code of why the intermediate file could not be
// written (logged).
std::uint32_t AddCommentFile(const wchar_t* text);

// Ends the current run's archive, after the adds still under way (call it
// after every thread that adds files has ended; it waits for any that has
// not). Returns 0, or the code of an archive that did not end soundly (its
// central directory not written whole, or the file not closed cleanly, as
// on a full disk; logged): such a file is no package.
std::uint32_t CloseAllArchives();
// The same; where it fails, `cause` is the errno of the write that failed
// (a full disk, an I/O error), 0 when the system gave none.
std::uint32_t CloseAllArchives(int& cause);

// While one lives, more adds to the run's package follow on other threads
// (a copyFile item's files shared by workers): no add streams a large entry
// under the archive lock then, where the others would wait behind it; each
// spills instead. Any thread.
class ArchiveAddsAhead {
 public:
  explicit ArchiveAddsAhead(const RunContext& run);
  ~ArchiveAddsAhead();
  ArchiveAddsAhead(const ArchiveAddsAhead&) = delete;
  ArchiveAddsAhead& operator=(const ArchiveAddsAhead&) = delete;

 private:
  const RunContext& run_;
};

}  // namespace vrl::support_fwk
