// File-system helpers of the framework: path pieces, directories, the
// temporary folder and unique names, copy, move, rename and delete, sizes,
// times, whole-file reads and writes, directory walks, and the version
// resource of a file.
//
// Paths are wide strings in the native form ("/" separators). The path-piece
// functions also split at "\", because they see Windows-style paths read from
// product data; everything that touches the disk takes only "/" as a
// separator, since "\" is an ordinary character in a Linux name.
//
// Error reporting follows two styles, as each function says: boolean helpers
// answer false and leave a Win32 code in the thread's last error; the others
// throw vrl::exceptions::error with the Win32 code. Nothing here keeps state;
// every function may be called from any thread.
//
// Files created here in folders other users can write are created
// exclusively and never through a symbolic link; new files that may hold user
// data are private (0600), new directories 0700.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files/file_handle.h"
#include "core/text/text.h"

namespace vrl::environment {
enum class platform : std::int32_t;
}

namespace vrl::files {

// ---- Path pieces --------------------------------------------------------------

// The part after the last "/" or "\"; the whole path when there is none.
std::wstring get_file_name(std::wstring_view path);
// One trailing separator ignored, then the part before the last "/" or "\";
// empty when there is none.
std::wstring get_directory(std::wstring_view path);
// The path without one final "/" or "\".
std::wstring remove_trailing_separator(std::wstring_view path);

// ---- Directories --------------------------------------------------------------

// Creates the directory and its missing parents (0700). An existing
// directory is success; an existing file answers false with
// ERROR_ALREADY_EXISTS (183); other failures leave their code, and errno
// the system's reason. Root walks the path by descriptors: a symbolic link
// is followed only where no one but the owner of its folder may change
// that folder's entries, and then only into a folder of that owner's (any
// folder when the owner is root); others fail with ELOOP. A folder that
// root makes in a folder of another user it makes as that user (owner and
// group of the holding folder, with that user's rights), so that the
// user's own runs can use it and nothing of root's ever changes owner. A
// path that the environment of another user names, whom root runs for
// (platform/environment_user.h), is walked and made with that user's rights
// alone.
bool create_directories(const std::wstring& path);
// create_directories, then the folder opened once (for reading, close on
// exec), so that every later step in it goes through the descriptor and
// none back to its name: root's is the descriptor its walk ended at, which
// nothing renamed or linked in meanwhile changes; another user's is the
// path opened right after it was made, as the system takes it. None on
// failure, with the last error and errno as create_directories leaves them.
platform::unique_fd create_and_open_directory(const std::wstring& path);
// The existing folder opened as create_and_open_directory opens it, making
// nothing: root walks the path by descriptors under the same rule for links
// (ELOOP for a link not followed); another user opens the path as the
// system takes it. None with errno and the last error set (ENOENT when a
// part is missing).
platform::unique_fd open_directory(const std::wstring& path);
// Removes an empty directory. True when the path no longer names a
// directory afterwards (a path that never did is success); false for an
// empty path or when the directory stays.
bool remove_directory(const std::wstring& path);
// create_directories, then a check that the caller may create files in the
// directory. Throws "Unable to create directory '{}'!" or "Unable to open
// directory '{}' for writing!".
void ensure_writable_directory(const std::wstring& path);

// The program's private temporary folder: "caddiwex-<uid>" (0700, owned by
// the user) inside $TMPDIR, else inside /tmp. An unset $TMPDIR, or a folder
// that cannot be made writable there, is a failed candidate; the errors of
// the last candidate reach the caller. A "caddiwex-<uid>" that is a link or
// belongs to someone else is never used, nor touched: a private
// "caddiwex-<uid>-<16 hex digits>" beside it stands in, kept for the
// process. Each process takes the stand-in an earlier one made (the first
// by name that is a directory of the user's, not a link, mode 0700), so
// that later runs find their folder again; only without one is a fresh one
// made. Root takes $TMPDIR only where no one else may change the way to it
// (every folder on it root's, none a link, one that others may write
// sticky): another user's (kept by sudo -E) is a failed candidate, and so
// is one that the user whose environment names it may not reach or write.
// The private folder is the program's own, never that environment's.
std::wstring get_temp_directory();

// Creates a new empty file "<directory>/<prefix><16 hex digits>.<extension>"
// (mode 0600, exclusively, never through a link) and returns its path; a
// name already taken leads to the next random draw. Throws
// vrl::exceptions::error "Unable to create file '{}'!" when the file cannot
// be created for another reason (a missing directory, no permission).
std::wstring make_unique_file_name(const std::wstring& directory, std::wstring_view prefix,
                                   std::wstring_view extension);

// ---- Files --------------------------------------------------------------------

// False when the path does not exist or is a directory (no deletion tried);
// otherwise removes it (a read-only file too) and answers whether that
// worked. A symbolic link is removed itself, never its target.
bool delete_file(const std::wstring& path);

// Copies the content, permission bits (plus the owner's write bit: the copy
// is never read-only) and modification time of `source` into `target`,
// replacing it. The new file is written beside the target under a temporary
// name and renamed into place, so the target is either the old or the
// complete new file, and a link at the target is replaced, never followed.
// One attempt; false with the last error on failure. `stop`, when given, is
// asked before each piece is copied: once it answers true the copy ends,
// the target stays as it was, and the last error is 995.
bool copy_file(const std::wstring& source, const std::wstring& target,
               const std::function<bool()>& stop = {});
// Renames `source` to `target`, replacing a file there; across file systems
// a file is copied (and flushed) and the source deleted. A directory can be
// moved within its file system to a target that does not exist. One attempt.
bool move_file(const std::wstring& source, const std::wstring& target);
// Renames the file open in `handle` to `new_name`: a bare name stays in the
// file's directory, a path moves it there. Without `replace_existing` an
// existing target is never replaced (ERROR_ALREADY_EXISTS); with it a file
// or link there is replaced, a directory never. Fails with
// ERROR_FILE_NOT_FOUND when the handle's path no longer names the open
// file. On success the handle's path is updated. An invalid handle or empty
// name throws vrl::exceptions::error(87).
bool rename_by_handle(file_handle& handle, std::wstring_view new_name,
                      bool replace_existing = false);
// Gives the files open in `a` and `b` each other's names in one step
// (RENAME_EXCHANGE), each name checked first to name its open file, as
// rename_by_handle checks it (ERROR_FILE_NOT_FOUND); the handles' paths
// change places too. False with the last error on failure:
// ERROR_NOT_SUPPORTED where the file system cannot exchange names. An
// invalid handle throws vrl::exceptions::error(87).
bool exchange_by_handle(file_handle& a, file_handle& b);

// Size in bytes (0 for a directory); follows links. Throws "Unable to get
// size of file '{}'!".
std::uint64_t get_file_size(const std::wstring& path);
// Last-write time in whole seconds since 1970-01-01 UTC (truncated toward
// zero). Throws "Failed to get file write time '{}'".
std::int64_t get_file_write_time(const std::wstring& path);
// The birth time where the file system records one, else the earlier of the
// modification and status-change times. Throws "Failed to get file creation
// time".
std::int64_t get_file_creation_time(const std::wstring& path);
// What Windows tells of an open file by its handle: the attribute word,
// the three times and the size.
struct file_information {
  std::uint32_t attributes = 0;     // FILE_ATTRIBUTE_* bits
  std::uint64_t creation_time = 0;  // FILETIME ticks; as get_file_creation_time
  std::uint64_t last_access_time = 0;
  std::uint64_t last_write_time = 0;
  std::uint64_t size = 0;
  // Which file it is, as a listing reports it (find_data).
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};
// The information of the file open in `file`, the hidden bit taken from the
// last part of the handle's path. False with the last error on failure.
bool get_file_information(const file_handle& file, file_information& out);
// True when a was written later than b (100-ns resolution). Throws "Failed
// to get file write time '{}'" with the failing file's path.
bool is_newer_file(const std::wstring& a, const std::wstring& b);

// Writes the whole buffer to `path`, creating missing parent directories.
// The data goes to a new file beside the target that is renamed into place
// (mode 0600 for a new file, the old file's mode when replacing one), so a
// failure leaves the old content. Throws "set_file_content '{}'" when the
// file cannot be created and "set_file_content" when writing fails.
void set_file_content(const std::wstring& path, const void* data, std::size_t size);

// The whole content of an open file, read from offset 0 until all bytes are
// in (cut short only when the file shrinks). Files of 2^31 bytes or more
// throw ERROR_FILE_TOO_LARGE (223) "get_file_content"; other failures
// "get_file_content: GetFileSizeEx" or "get_file_content: ReadFile".
std::vector<std::uint8_t> get_file_content(const file_handle& file);

// Deletes the file it holds (as delete_file does, result ignored) when it
// goes, also during unwinding. The deletion allocates nothing: the system's
// path, and whether the file is reached with the environment user's rights,
// are settled when the path is taken, so memory that runs short by the end
// keeps no file behind. Move-only; one owner.
class temp_file {
 public:
  temp_file() = default;
  // For a file made later under `path` (a tool's output): throws what
  // native_path throws, and nothing is held then.
  explicit temp_file(std::wstring path);
  temp_file(temp_file&& other) noexcept;
  temp_file& operator=(temp_file&& other) noexcept;
  temp_file(const temp_file&) = delete;
  temp_file& operator=(const temp_file&) = delete;
  ~temp_file() { remove(); }

  const std::wstring& path() const noexcept { return path_; }
  // Deletes the file now (when the path is not empty) and forgets it.
  void remove() noexcept;

 private:
  friend temp_file make_temp_file(const std::wstring& directory, std::wstring_view prefix,
                                  std::wstring_view extension);
  temp_file(std::wstring path, std::string native, bool asEnvironmentUser) noexcept;

  std::wstring path_;
  std::string native_;
  bool asEnvironmentUser_ = false;
};

// A new file as make_unique_file_name makes it, held: where its holder
// cannot be made (memory ran short), the file is deleted again before the
// exception leaves.
temp_file make_temp_file(const std::wstring& directory, std::wstring_view prefix,
                         std::wstring_view extension);

// ---- Version resources --------------------------------------------------------

// The values of one translation of a version resource; empty when missing.
struct file_version_info {
  std::uint16_t language = 0;
  std::uint16_t code_page = 0;
  std::wstring company_name;
  std::wstring product_name;
  std::wstring product_version;
  std::wstring file_description;
  std::wstring file_version;
  std::wstring original_filename;
  std::wstring internal_name;
  std::wstring legal_copyright;
  std::wstring legal_trademarks;
  std::wstring comments;
  std::wstring private_build;
  std::wstring special_build;
  std::wstring product_id;
};

// The fixed file version of a PE file's version resource (for the running
// program's own file: its embedded version block). A name ending in ".sys"
// (any case) is read from a temporary copy that is removed afterwards. Every
// failure is a vrl::exceptions::error "get_version: '{}'" (code -1) with the
// cause nested (std::throw_with_nested). `stop`: as for copy_file, for the
// copy of a ".sys" file.
file_version get_file_version(const std::wstring& path, const std::function<bool()>& stop = {});
// One record per entry of "\VarFileInfo\Translation", in order. Throws
// "GetFileVersionInfoSizeW '{}'", "GetFileVersionInfoW '{}'" or
// "VerQueryValueW '{}'" with the Win32 code.
std::vector<file_version_info> get_file_version_info(const std::wstring& path);

// ---- Directory walks ----------------------------------------------------------

// One listed entry, in the shape of the Windows find data.
struct find_data {
  std::uint32_t attributes = 0;     // FILE_ATTRIBUTE_* bits
  std::uint64_t creation_time = 0;  // FILETIME ticks (100 ns since 1601)
  std::uint64_t last_access_time = 0;
  std::uint64_t last_write_time = 0;
  std::uint32_t size_high = 0;  // 0 for directories and links
  std::uint32_t size_low = 0;
  std::wstring name;
  // The entry itself (a link, not its target), so that what is opened later
  // can be checked to be what was listed.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  std::uint64_t size() const noexcept { return (std::uint64_t{size_high} << 32) | size_low; }
};

// Receives the directory being listed and one entry of it.
using enum_callback = std::function<void(const std::wstring& directory, const find_data& entry)>;

// One entry of a detailed listing.
struct FileEntry {
  std::wstring path;
  std::uint64_t size = ~std::uint64_t{0};  // all ones when it could not be read
  std::uint32_t attributes = 0;
  file_version version;
  environment::platform platform{};  // 0 when not read
  std::uint64_t device = 0;          // as find_data's
  std::uint64_t inode = 0;
};

namespace detail {

// Lists `directory`. Not recursive: the entries matching `mask`
// (match_mask), directories included unless `skip_directories`. Recursive:
// every entry is listed, those matching the ";"-list `mask` (match_spec) are
// reported, and every sub-directory is entered depth first, right after it
// was reported (or passed over). "." and ".." never appear. Symbolic links
// are reported as entries with FILE_ATTRIBUTE_REPARSE_POINT and never
// entered; a directory that is already on the path being walked (a bind
// mount of an ancestor) is not entered again. Nothing is opened but
// directories. A directory with no matching entry ends quietly; a directory
// that cannot be listed, here or below, throws "Unable to enumerate
// directory '{}'!" (with the search pattern) and ends the whole walk.
void enum_directory_impl(const std::wstring& directory, std::wstring_view mask,
                         const enum_callback& callback, bool recursive, bool skip_directories);
// Receives a sub-directory that could not be opened and its Win32 code.
using unreadable_callback = std::function<void(const std::wstring& path, std::uint32_t code)>;
// The same walk, except that a sub-directory that cannot be opened goes to
// `unreadable` and is passed over (a program collects what its user can
// read); the top directory's failure still throws.
void enum_directory_impl(const std::wstring& directory, std::wstring_view mask,
                         const enum_callback& callback, bool recursive, bool skip_directories,
                         const unreadable_callback& unreadable);

// Makes the walks fail to open the directories for which `fault` answers an
// errno value (0: open normally); null removes it. Tests only: the file
// modes that would refuse a listing do not refuse root.
void set_open_directory_fault_ForTesting(std::function<int(const std::wstring& path)> fault);

// Called by root's walk of create_directories right before it makes the
// missing folder `name` in the folder open in `parent`; null removes it.
// Tests only: another run making the same folder at that moment.
void set_before_make_directory_ForTesting(
    std::function<void(int parent, const std::string& name)> hook);
// Called with the native path when root's walk of create_directories or
// create_and_open_directory has ended at the folder, before anything else
// is done with it; null removes it. Tests only: another user renaming or
// linking the folder's name at that moment.
void set_after_walk_ForTesting(std::function<void(const std::string& native)> hook);

}  // namespace detail

// join_path(directory, name) of each reported entry; a walk error ends the
// listing and what was collected so far is returned.
std::vector<std::wstring> enum_directory(const std::wstring& directory, std::wstring_view mask,
                                         bool recursive, bool skip_directories);
// The entries with size, attributes and, for names ending in ".dll", ".exe"
// or ".sys" (exact case), version and platform; failures of those per-entry
// queries leave their defaults. An empty directory gives no entries; one
// trailing separator is dropped. Walk errors reach the caller; with
// `unreadable`, sub-directories that cannot be opened go to it instead.
// `stop`, when given, is asked for each entry and while a version is read:
// once it answers true the listing ends with ERROR_OPERATION_ABORTED (995).
std::vector<FileEntry> enum_directory_detailed(std::wstring directory, std::wstring_view mask,
                                               bool recursive, bool skip_directories,
                                               const detail::unreadable_callback& unreadable = {},
                                               const std::function<bool()>& stop = {});
// The sum of the sizes of the matching files (directories and links count
// nothing). Walk errors reach the caller. Saturates at INT64_MAX.
std::int64_t get_directory_size(const std::wstring& directory, std::wstring_view mask,
                                bool recursive);

}  // namespace vrl::files
