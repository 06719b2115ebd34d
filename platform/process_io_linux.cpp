/*
 * Reads the syscr, rchar, syscw and wchar counters from self/io under the current host paths' proc
 * folder. It hands them to the caller only when all four were found and parsed.
 */
#include <fstream>
#include <sstream>
#include <string>

#include "platform/host_paths.h"
#include "platform/process_io.h"

namespace vrl::platform {

bool read_process_io(io_counters& counters) {
  std::ifstream in(current_host_paths()->proc + "/self/io");
  if (!in) return false;
  io_counters read{};
  struct field {
    const char* name;
    std::uint64_t* value;
    bool found;
  } fields[] = {{"syscr", &read.read_operations, false},
                {"rchar", &read.read_bytes, false},
                {"syscw", &read.write_operations, false},
                {"wchar", &read.write_bytes, false}};
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    for (field& f : fields) {
      // compare checks the whole text before the colon against the name, so "read_bytes" never
      // matches "rchar". A known key whose value does not parse ends the read with false at once.
      if (line.compare(0, colon, f.name) != 0) continue;
      std::istringstream value(line.substr(colon + 1));
      if (!(value >> *f.value)) return false;
      f.found = true;
    }
  }
  for (const field& f : fields)
    if (!f.found) return false;
  counters = read;
  return true;
}

}  // namespace vrl::platform
