/*
 * Turns zip result codes into their log texts and keeps the last writer result for each thread.
 * ZipResultText maps each code through a switch, with a fixed text for any value it does not list.
 * format_zip_message first replaces ZipLastWriterResult with the calling thread's stored code,
 * then copies the text into the caller's buffer and returns the text's full length.
 * SetLastZipWriterResult and LastZipWriterResult write and read a thread_local value, so each
 * thread sees only the codes it set itself, starting from ZipOk.
 */
#include "collection/zip/zip_result.h"

#include <algorithm>
#include <cstring>

namespace vrl::support_fwk {

namespace {

// thread_local: every thread starts at ZipOk and sees only its own writes.
thread_local ZipResult last_writer_result = ZipOk;

}  // namespace

std::string_view ZipResultText(ZipResult code) noexcept {
  // Unlisted values, ZipLastWriterResult among them, fall to default.
  switch (code) {
    case ZipOk:
      return "Success";
    case ZipDuplicateHandleFailed:
      return "Culdn't duplicate handle";
    case ZipOpenFailed:
      return "Couldn't create/open file";
    case ZipNoMemory:
      return "Failed to allocate memory";
    case ZipWriteFailed:
      return "Error writing to file";
    case ZipNotFound:
      return "File not found in the zipfile";
    case ZipMoreData:
      return "Still more data to unzip";
    case ZipCorrupt:
      return "Zipfile is corrupt or not a zipfile";
    case ZipReadFailed:
      return "Error reading file";
    case ZipBadArguments:
      return "Caller: faulty arguments";
    case ZipNotInMemory:
      return "Caller: can only get memory of a memory zipfile";
    case ZipMemoryTooSmall:
      return "Caller: not enough space allocated for memory zipfile";
    case ZipPreviousError:
      return "Caller: there was a previous error";
    case ZipEnded:
      return "Caller: additions to the zip have already been ended";
    case ZipSizeMismatch:
      return "Zip-bug: the anticipated size turned out wrong";
    case ZipPartlyUnzipped:
      return "Caller: the file had already been partially unzipped";
    case ZipMixedModes:
      return "Caller: mixing creation and opening of zip";
    case ZipNotInitialised:
      return "Zip-bug: internal initialisation not completed";
    case ZipSeekFailed:
      return "Zip-bug: trying to seek the unseekable";
    case ZipChangeRefused:
      return "Zip-bug: tried to change mind, but not allowed";
    case ZipFlateFailed:
      return "Zip-bug: an internal error during flation";
    default:
      return "unknown zip result code";
  }
}

std::size_t format_zip_message(ZipResult code, char* buffer) noexcept {
  // Must be resolved before the lookup, because ZipResultText has no case for it.
  if (code == ZipLastWriterResult) code = last_writer_result;
  const std::string_view text = ZipResultText(code);
  if (buffer != nullptr) {
    // 127 text bytes plus the terminator fill a 128-byte buffer; a 200-character text would copy
    // 127 and still return 200, so callers can tell it was cut.
    const std::size_t n = std::min<std::size_t>(text.size(), 127);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  // The full length is returned even for a null buffer, so a caller can ask for the length alone.
  return text.size();
}

ZipResult LastZipWriterResult() noexcept { return last_writer_result; }
void SetLastZipWriterResult(ZipResult code) noexcept { last_writer_result = code; }

}  // namespace vrl::support_fwk
