// The zip reader against arbitrary archive bytes: opening and listing end
// with a zip result, never a crash or a read outside what was checked; the
// entry count fits the file; asking again (in another order) agrees.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "collection/zip/zip_reader.h"
#include "platform/posix_io.h"

using namespace vrl::support_fwk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The reader opens paths; an in-memory file keeps runs off the disk.
  const int fd = ::memfd_create("zip_reader_fuzzer", MFD_CLOEXEC);
  if (fd < 0 || !vrl::platform::write_all(fd, data, size)) std::abort();
  const std::wstring path = L"/proc/self/fd/" + std::to_wstring(fd);

  if (ZipReaderPtr reader = open_zip(path)) {
    ZipEntry count;
    if (get_zip_item(*reader, -1, count) != ZR_OK || count.index < 0 ||
        static_cast<std::uint64_t>(count.index) > size / 46)
      std::abort();
    std::vector<std::uint32_t> results;
    std::vector<std::wstring> names;
    for (std::int64_t i = 0; i < count.index; ++i) {
      ZipEntry entry;
      const std::uint32_t result = get_zip_item(*reader, i, entry);
      if (result != ZR_OK && result != ZR_CORRUPT && result != ZR_READ) std::abort();
      if (result == ZR_OK && entry.index != i) std::abort();
      results.push_back(result);
      names.push_back(result == ZR_OK ? entry.name : L"");
    }
    // Backwards: every step restarts from the first header.
    for (std::int64_t i = count.index; i-- > 0;) {
      ZipEntry entry;
      const std::uint32_t result = get_zip_item(*reader, i, entry);
      if (results[static_cast<std::size_t>(i)] == ZR_OK &&
          (result != ZR_OK || entry.name != names[static_cast<std::size_t>(i)]))
        std::abort();
    }
    ZipEntry entry;
    if (get_zip_item(*reader, count.index, entry) != ZR_ARGS) std::abort();
    if (close_zip(std::move(reader)) != ZR_OK) std::abort();
  } else if (last_zip_reader_result() != ZR_NOFILE) {
    std::abort();
  }
  ::close(fd);
  return 0;
}
