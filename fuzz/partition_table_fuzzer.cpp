// The partition-table reader against an arbitrary disk image: the first two
// bytes pick the sector size (512 << n) and the partition number. Every read
// it asks for lies inside the image or is refused, its size is bounded, and
// an answer other than 0 leaves the volume not bootable.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/block_volumes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint32_t sector_size = 512u << (data[0] % 4);
  const unsigned number = data[1];
  const std::vector<std::uint8_t> disk(data + 2, data + size);
  const vrl::platform::disk_reader read = [&](std::uint64_t offset, std::size_t length,
                                              std::uint8_t* out) {
    if (length > 4096) std::abort();
    if (offset > disk.size() || length > disk.size() - offset) return false;
    std::memcpy(out, disk.data() + offset, length);
    return true;
  };
  bool bootable = false;
  if (vrl::platform::partition_bootable(read, sector_size, number, bootable) != 0 && bootable)
    std::abort();
  return 0;
}
