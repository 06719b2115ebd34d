// The process's I/O counters, as GetProcessIoCounters reports them, read
// from self/io of the host's /proc (host_paths.h; tests point it at a fixture).
#pragma once

#include <cstdint>

namespace vrl::platform {

struct io_counters {
  std::uint64_t read_operations = 0;   // syscr
  std::uint64_t read_bytes = 0;        // rchar: bytes read, page cache included
  std::uint64_t write_operations = 0;  // syscw
  std::uint64_t write_bytes = 0;       // wchar
};

// False when the file cannot be read or lacks one of the four counters.
bool read_process_io(io_counters& counters);

}  // namespace vrl::platform
