// The one way anything puts a file into the support package, and the
// registries behind it: the names already added, and the private copies
// made for copy-first adds with their folders.
//
// A name is taken (compared without case) before the add starts and is
// given back when the add put nothing into the package, so a later add of
// that name can still succeed while the package never holds two entries of
// one name. Only regular files are added (a link to one counts); anything
// else is refused before it is opened, so no add ever blocks on a FIFO or a
// device.
//
// Any thread. The names, folders, copies and archive locks are taken one
// after another, never two at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vrl::support_fwk {

// Adds `source` as `archiveFolder` + `entryName` (archiveFolder null or
// empty: the package root; "\" and "/" both separate folders). With
// `copyFirst` a private copy is added and deleted again, for files their
// writer still holds. Results:
//   0      added, or the name was already taken (in any letter case)
//   87     the temporary folder, entry name or source is null or empty
//   2      the source is missing or not a regular file
//   3      copy first with an entry name holding a folder part
//   6      no archive is open
//   206    the name is too long for the archive (logged)
//   110    the writer could not open the source (logged)
//   30     reading the source failed (logged)
//   29     writing the archive failed (logged)
//   the last error of a failed copy folder or copy
std::uint32_t AddFileToArchive(const wchar_t* temporaryFolder, const wchar_t* entryName,
                               const wchar_t* sourcePath, const wchar_t* archiveFolder,
                               bool copyFirst);

// Stores `text` (the byte-order mark, then the text in UTF-8, as given) as
// "info/comment.txt" through a temporary file in the run's temporary
// folder. `length` is not used. The add's result, or the last error when
// the temporary file cannot be written.
std::uint32_t AddCommentFile(const wchar_t* text, std::size_t length);

// Ends the open archive, then deletes the registered copies and removes
// their folders. Call after every thread that adds files has ended. Returns
// 0, or the code of an archive that did not end soundly (its central
// directory not written whole, or the file not closed cleanly, as on a full
// disk; logged): such a file is no package.
std::uint32_t CloseAllArchives();

// Forgets every added name, which otherwise stay for the process. Tests
// only; not while adds run.
void ForgetArchiveNamesForTesting();

// Replaces the copy of copy-first adds (files::copy_file); an empty
// function restores it. The replacement answers false with the last error
// set. Tests only; not while adds run.
void SetFileCopierForTesting(
    std::function<bool(const std::wstring& source, const std::wstring& target)> copier);

}  // namespace vrl::support_fwk
