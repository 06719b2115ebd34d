// Result codes of the engine's zip library and their texts.
//
// Every call of the zip writer (and of the reader beside it) answers one of
// these codes. The texts are part of the package's log ("ZIP error: ..."),
// so they stand as the library has always spelled them, typos included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vrl::support_fwk {

using ZipResult = std::uint32_t;

inline constexpr ZipResult ZipOk = 0;
inline constexpr ZipResult ZipDuplicateHandleFailed = 0x100;
inline constexpr ZipResult ZipOpenFailed = 0x200;
inline constexpr ZipResult ZipNoMemory = 0x300;
inline constexpr ZipResult ZipWriteFailed = 0x400;
inline constexpr ZipResult ZipNotFound = 0x500;
inline constexpr ZipResult ZipMoreData = 0x600;
inline constexpr ZipResult ZipCorrupt = 0x700;
inline constexpr ZipResult ZipReadFailed = 0x800;
inline constexpr ZipResult ZipBadArguments = 0x10000;
inline constexpr ZipResult ZipNotInMemory = 0x20000;
inline constexpr ZipResult ZipMemoryTooSmall = 0x30000;
inline constexpr ZipResult ZipPreviousError = 0x40000;
inline constexpr ZipResult ZipEnded = 0x50000;
inline constexpr ZipResult ZipSizeMismatch = 0x60000;
inline constexpr ZipResult ZipPartlyUnzipped = 0x70000;
inline constexpr ZipResult ZipMixedModes = 0x80000;
inline constexpr ZipResult ZipNotInitialised = 0x1000000;
inline constexpr ZipResult ZipSeekFailed = 0x2000000;
inline constexpr ZipResult ZipChangeRefused = 0x4000000;
inline constexpr ZipResult ZipFlateFailed = 0x5000000;

// Stands for the calling thread's last writer result in format_zip_message.
inline constexpr ZipResult ZipLastWriterResult = 1;

// The text of a code; "unknown zip result code" for any other value
// (ZipLastWriterResult included: resolve it first).
std::string_view ZipResultText(ZipResult code) noexcept;

// Copies the code's text, at most 127 characters and a terminating zero,
// into `buffer` (null, or room for 128 bytes) and returns the text's full
// length. ZipLastWriterResult reads the calling thread's last writer result.
std::size_t format_zip_message(ZipResult code, char* buffer) noexcept;

// The result of the calling thread's last create_zip, zip_add_file or
// close_zip. Per thread, since item threads add files one after another
// under the archive lock and each logs its own result.
ZipResult LastZipWriterResult() noexcept;
void SetLastZipWriterResult(ZipResult code) noexcept;

}  // namespace vrl::support_fwk
