/*
 * Maps Windows error codes to their English text, and builds the English or translated sentence
 * shown when a work folder, package or temporary folder cannot be made or used. Each frame pairs a
 * sentence kind with a template whose "%s" slots are filled in the order its fill letters give.
 * Each reason gives fixed English words for an errno value so that the translator can replace
 * them. Both errno_text and path_failure_text add the environment user's refused-reach explanation
 * when the error is EPERM and that explanation is non-empty.
 */
#include "platform/error_messages.h"

#include <errno.h>
#include <string.h>

#include "platform/environment_user.h"
#include "platform/unicode.h"

namespace vrl::win {

namespace {

struct message {
  DWORD code;
  const char* text;
};

// Searched linearly; a code missing from this table has no text.
constexpr message kMessages[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_NO_MORE_FILES, "There are no more files."},
    {ERROR_WRITE_PROTECT, "The media is write protected."},
    {ERROR_NOT_READY, "The device is not ready."},
    {ERROR_WRITE_FAULT, "The system cannot write to the specified device."},
    {ERROR_SHARING_VIOLATION,
     "The process cannot access the file because it is being used by another process."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_FILE_TOO_LARGE, "The file size exceeds the limit allowed and cannot be saved."},
    {ERROR_OPERATION_ABORTED,
     "The I/O operation has been aborted because of either a thread exit or an application "
     "request."},
    {ERROR_REGISTRY_IO_FAILED, "An I/O operation initiated by the registry failed unrecoverably."},
    {ERROR_KEY_DELETED,
     "Illegal operation attempted on a registry key that has been marked for "
     "deletion."},
    {ERROR_CHILD_MUST_BE_VOLATILE, "Cannot create a stable subkey under a volatile parent key."},
    {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service."},
    {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
    {ERROR_IO_DEVICE, "The request could not be performed because of an I/O device error."},
};

}  // namespace

// Returns the first matching entry's text, or nullptr for any code not in the table, so callers
// must handle null.
const char* error_message_text(DWORD code) noexcept {
  for (const message& m : kMessages)
    if (m.code == code) return m.text;
  return nullptr;
}

}  // namespace vrl::win

namespace vrl::platform {

namespace {

using sentence = path_failure::sentence;

// What fills each "%s" of a frame, in order: N the package's name, P the
// path, R the reason.
struct frame {
  sentence what;
  const char* text;
  // One letter per "%s" of text, used left to right: for example "NPR" fills the package's name,
  // then the path, then the reason.
  const char* fills;
};

// Each text should have as many "%s" as its fills string has letters; a "%s" beyond the last
// letter is copied out literally.
constexpr frame kFrames[] = {
    {sentence::make_work_folder, "Cannot make the work folder \"%s\": %s.", "PR"},
    {sentence::write_work_folder, "Cannot write in the work folder \"%s\": %s.", "PR"},
    {sentence::open_package_folder, "Cannot open the package's folder \"%s\": %s.", "PR"},
    {sentence::package_replaced,
     "The package '%s' is no longer the file this run made; nothing was sent", "P"},
    {sentence::package_folder_missing, "The package's folder '%s' does not exist", "P"},
    {sentence::package_folder_unusable, "The package's folder cannot be used: %s", "R"},
    {sentence::use_package_folder, "Unable to use the package's folder '%s': %s", "PR"},
    {sentence::package_exists, "The package '%s' exists", "N"},
    {sentence::create_package, "The package '%s' cannot be created in the folder \"%s\": %s.",
     "NPR"},
    {sentence::lock_package, "The package '%s' cannot be locked in the folder \"%s\": %s.", "NPR"},
    {sentence::write_package, "The package '%s' cannot be written in the folder \"%s\": %s.",
     "NPR"},
    {sentence::package_names_taken, "Every name drawn for the package '%s' was taken", "N"},
    {sentence::make_run_folder, "Cannot make the run's folder in \"%s\": %s.", "PR"},
    {sentence::reach_run_folder,
     "The run's folder cannot be reached through /proc/self/fd in '%s': %s", "PR"},
    {sentence::reach_package_folder,
     "The package's folder \"%s\" cannot be reached through /proc/self/fd: %s.", "PR"},
    {sentence::use_temporary_folder, "Unable to use the temporary folder '%s': %s", "PR"},
    {sentence::temporary_not_private, "The temporary folder '%s' is not private", "P"},
    {sentence::run_folder_not_private, "The run's folder cannot be private in '%s'", "P"},
    {sentence::run_folder_not_locked, "The run's folder cannot be private in '%s': %s", "PR"},
    {sentence::no_private_folder,
     "No private folder for the run: the package's folder '%s' cannot hold one, and the "
     "temporary folder cannot be used: %s",
     "PR"},
};

struct reason {
  int error;
  const char* text;  // the system's own English description
};

// The reasons a user meets where a folder or the package cannot be made or
// used: worded here, so that they can be translated.
constexpr reason kReasons[] = {
    {EACCES, "Permission denied"},
    {EPERM, "Operation not permitted"},
    {EROFS, "Read-only file system"},
    {ENOSPC, "No space left on device"},
    {EDQUOT, "Disk quota exceeded"},
    {ENOENT, "No such file or directory"},
    {ENOTDIR, "Not a directory"},
    {EIO, "Input/output error"},
    {ENOLCK, "No locks available"},
    {ELOOP, "Too many levels of symbolic links"},
    {EEXIST, "File exists"},
    {EMFILE, "Too many open files"},
    {ENFILE, "Too many open files in system"},
    {ENAMETOOLONG, "File name too long"},
    {EOPNOTSUPP, "Operation not supported"},
    {ESTALE, "Stale file handle"},
};

}  // namespace

// strerrordesc_np gives the English description whatever the locale, and null for an unknown
// error, which becomes "error N". For EPERM the result can read "Operation not permitted (root
// takes no one's rights ...: why)".
std::string errno_text(int error) {
  const char* text = ::strerrordesc_np(error);
  std::string said = text != nullptr ? text : "error " + std::to_string(error);
  // The kernel's refusal of the user's rights, not of the path.
  if (error == EPERM)
    if (const std::string why = refused_reach_text(); !why.empty()) said += " (" + why + ")";
  return said;
}

// Frames first, then reasons, in table order: these are exactly the English strings
// path_failure_text may pass to translate.
std::vector<const char*> path_failure_texts() {
  std::vector<const char*> texts;
  for (const frame& f : kFrames) texts.push_back(f.text);
  for (const reason& r : kReasons) texts.push_back(r.text);
  return texts;
}

// Returns an empty string when no frame has the failure's kind. If two frames shared a kind, the
// loop would keep the last one.
std::string path_failure_text(const path_failure& failure,
                              const std::function<std::string(const char*)>& translate) {
  // With no translate function, the English text is used as it stands.
  const auto words = [&](const char* english) {
    return translate ? translate(english) : std::string(english);
  };
  const frame* found = nullptr;
  for (const frame& f : kFrames)
    if (f.what == failure.what) found = &f;
  if (found == nullptr) return {};
  const std::string format = words(found->text);
  std::string why;
  // A reason comes from the table through translate; an errno not listed falls back to errno_text,
  // which is never translated.
  for (const reason& r : kReasons)
    if (r.error == failure.error) why = words(r.text);
  if (why.empty()) why = errno_text(failure.error);
  // The refusal of the user's rights, not of the path.
  if (const std::string refusal = failure.error == EPERM ? refused_reach_text() : std::string();
      !refusal.empty() && why.find(refusal) == std::string::npos)
    why += " (" + refusal + ")";
  // Native path bytes are shown as UTF-8 after passing through the wide-string conversion.
  const auto shown = [](const std::string& native) {
    return unicode::wide_to_utf8(unicode::path_to_wide(native));
  };
  // Each "%s" takes the next value; what the values hold is never read as a
  // conversion.
  std::string out;
  // Substitution is driven by the format after translation, so a translation's "%s" slots take the
  // fill letters in the same order as the English. Example: use_package_folder with path "/x" and
  // EACCES gives "Unable to use the package's folder '/x': Permission denied".
  const char* next = found->fills;
  for (std::size_t i = 0; i < format.size(); ++i) {
    // A "%" not followed by "s", or a "%s" once the fill letters are used up, is copied through
    // one character at a time.
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's' && *next != '\0') {
      const char fill = *next++;
      // Any letter other than N or P takes the reason.
      out += fill == 'N' ? shown(failure.name) : fill == 'P' ? shown(failure.path) : why;
      // Skips the "s" of the "%s" just replaced.
      ++i;
      continue;
    }
    out += format[i];
  }
  return out;
}

}  // namespace vrl::platform
