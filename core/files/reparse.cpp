/*
 * Builds and reads Windows-style reparse data buffers on Linux, where only a symbolic link counts
 * as a reparse point. get_reparse_data reads the link text with readlinkat on the open descriptor,
 * converts it to UTF-16LE and lays it out as a symlink buffer whose substitute and print names are
 * the same bytes. reparse_target_of goes the other way: it takes the substitute name from either
 * the symlink or the mount-point layout after bounds checks. get_reparse_target chains the two,
 * while is_reparse_point asks fstat instead. Each failure sets the Windows last error and throws
 * exceptions::error with the same code.
 */
#include "core/files/reparse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/exceptions.h"
#include "core/files/file_handle.h"
#include "core/text/text.h"
#include "platform/last_error.h"
#include "platform/unicode.h"

namespace vrl::files {

namespace {

// Tag (4 bytes), data length (2) and two reserved bytes; the data length stored at offset 4 counts
// only what follows these 8 bytes.
constexpr std::size_t header_size = 8;
// Offset from the buffer start where mount-point names begin: 8 header bytes plus four 16-bit
// offset and length fields.
constexpr std::size_t mount_point_names = 16;  // after four 16-bit name fields
// Symlink names begin 4 bytes later, after the flags word at offset 16.
constexpr std::size_t symlink_names = 20;      // and a 32-bit flags field
constexpr std::uint32_t symlink_flag_relative = 1;

// Little-endian 16-bit read with no bounds check; the caller must keep at + 1 inside the vector.
std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// Writes the low `bytes` bytes of value in little-endian order; the vector must already reach at +
// bytes.
void put(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Sets the last error before throwing, so code that reads the Windows last error sees the same
// code as the exception.
[[noreturn]] void invalid() {
  win::set_last_error(win::ERROR_INVALID_REPARSE_DATA);
  throw exceptions::error(static_cast<int>(win::ERROR_INVALID_REPARSE_DATA),
                          "Invalid reparse data buffer!");
}

}  // namespace

// A buffer shorter than 4 bytes reads as tag 0; reparse_target_of then reports it as invalid data
// rather than as an unknown tag.
std::uint32_t reparse_data_buffer::tag() const noexcept {
  if (bytes.size() < 4) return 0;
  return bytes[0] | (std::uint32_t{bytes[1]} << 8) | (std::uint32_t{bytes[2]} << 16) |
         (std::uint32_t{bytes[3]} << 24);
}

std::shared_ptr<const reparse_data_buffer> get_reparse_data(const file_handle& file) {
  // Starts at 4096 bytes and doubles while readlinkat fills the whole buffer, because a full
  // result may be cut short. A 5000-byte link reads 4096 (full, grow to 8192), then 5000 (shorter,
  // stop). Growth also stops once the buffer reaches 65536 bytes.
  std::vector<char> link(4096);
  ssize_t length = -1;
  for (;;) {
    // With an empty path, readlinkat works on the link the descriptor itself refers to.
    length = ::readlinkat(file.fd(), "", link.data(), link.size());
    if (length < 0 || static_cast<std::size_t>(length) < link.size() || link.size() >= 65536) break;
    link.resize(link.size() * 2);
  }
  if (length < 0) {
    // readlink of something that is no link answers ENOENT or EINVAL.
    const win::DWORD code = errno == ENOENT || errno == EINVAL ? win::ERROR_NOT_A_REPARSE_POINT
                                                               : win::error_from_errno(errno);
    win::set_last_error(code);
    throw exceptions::error(static_cast<int>(code), "Unable to retrieve reparse data buffer!");
  }
  // name holds UTF-16LE bytes, so name.size() is a byte count; the length fields below use it
  // directly.
  const std::string name = unicode::wide_path_to_utf16le(
      wide_path(std::string_view(link.data(), static_cast<std::size_t>(length))));
  // Two copies of the name (substitute and print name), in bytes.
  const std::size_t data_length = symlink_names - header_size + 2 * name.size();
  // Rejects names that the 16-bit length field or the fixed buffer size cannot hold. A
  // 1000-character ASCII link gives 2000 bytes per copy and a data_length of 12 + 4000 = 4012,
  // well within both limits.
  if (data_length > 0xFFFF || header_size + data_length > reparse_buffer_size) {
    win::set_last_error(win::ERROR_INSUFFICIENT_BUFFER);
    throw exceptions::error(static_cast<int>(win::ERROR_INSUFFICIENT_BUFFER),
                            "Unable to retrieve reparse data buffer!");
  }
  auto buffer = std::make_shared<reparse_data_buffer>();
  std::vector<std::uint8_t>& b = buffer->bytes;
  // The 20 zeroed bytes cover the header and the symlink fields, so the reserved header bytes 6
  // and 7 stay zero; the two name copies are appended after them.
  b.assign(symlink_names, 0);
  put(b, 0, win::IO_REPARSE_TAG_SYMLINK, 4);
  put(b, 4, static_cast<std::uint32_t>(data_length), 2);
  put(b, 8, 0, 2);                                         // substitute name offset
  put(b, 10, static_cast<std::uint32_t>(name.size()), 2);  // substitute name length
  put(b, 12, static_cast<std::uint32_t>(name.size()), 2);  // print name offset
  put(b, 14, static_cast<std::uint32_t>(name.size()), 2);  // print name length
  // An absolute link (leading '/') gets flags 0. Anything else, including an empty link, is marked
  // relative. link[0] is read only when length > 0.
  put(b, 16, length > 0 && link[0] == '/' ? 0 : symlink_flag_relative, 4);
  b.insert(b.end(), name.begin(), name.end());
  // Second copy: the print name, at offset name.size() as recorded above.
  b.insert(b.end(), name.begin(), name.end());
  return buffer;
}

// Answers from fstat's mode bits instead of reading the link, so a non-link simply gives false;
// only an fstat error throws.
bool is_reparse_point(const file_handle& file) {
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) {
    const int code = static_cast<int>(win::set_last_error_from_errno());
    throw exceptions::error(code, "Unable to retrieve file attributes!");
  }
  return S_ISLNK(info.st_mode);
}

std::wstring get_reparse_target(const file_handle& file) {
  return reparse_target_of(*get_reparse_data(file));
}

std::wstring reparse_target_of(const reparse_data_buffer& buffer) {
  const std::vector<std::uint8_t>& b = buffer.bytes;
  const std::uint32_t tag = buffer.tag();
  // names stays 0 only for a buffer too short to hold a tag, which then falls through to
  // invalid().
  std::size_t names = 0;
  if (tag == win::IO_REPARSE_TAG_MOUNT_POINT)
    names = mount_point_names;
  else if (tag == win::IO_REPARSE_TAG_SYMLINK)
    names = symlink_names;
  else if (b.size() >= 4)
    throw exceptions::error(static_cast<int>(win::ERROR_UNKNOWN_PROPERTY),
                            "The reparse tag is not recognized ({:#010x})!", tag);
  if (names == 0 || b.size() < names) invalid();
  // The data length covers everything after the header; names lie inside it.
  const std::size_t end = std::min(b.size(), header_size + le16(b, 4));
  // A data length too small to cover the fixed fields makes end fall short of names. Checking this
  // here keeps the subtractions below from wrapping.
  if (end < names) invalid();
  const std::size_t offset = le16(b, 8);
  const std::size_t length = le16(b, 10);
  // Bounds are checked with subtractions only, so a large offset cannot overflow. With end 30 and
  // names 20, offset 4 with length 6 fits (4 <= 10, 6 <= 6), but length 8 is rejected. An odd byte
  // length cannot hold UTF-16.
  if (length % 2 != 0 || offset > end - names || length > end - names - offset) invalid();
  std::wstring target = unicode::utf16le_path_to_wide(
      std::string_view(reinterpret_cast<const char*>(b.data() + names + offset), length));
  // Only a prefix at the very start is removed, and only once.
  if (target.starts_with(L"\\??\\")) target.erase(0, 4);
  return target;
}

}  // namespace vrl::files
