// The decoders of disk serials against arbitrary bytes: the legacy serial
// text, the unit serial number page, the IDENTIFY block and the majority
// vote. Results never grow past their input, hold no zero byte and are
// trimmed (a legacy text of white space only is kept as it is).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/unicode.h"
#include "product/disk_serials.h"
#include "product/internal/ascii.h"

namespace {

void check_serial(std::string_view serial, std::size_t limit) {
  if (serial.size() > limit) std::abort();
  if (serial.find('\0') != std::string_view::npos) std::abort();
  if (vrl::internal::trim_ascii_space(serial) != serial) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string legacy = vrl::decode_legacy_serial(text);
  if (legacy.size() > text.size() || legacy.find('\0') != std::string::npos) std::abort();
  if (!vrl::internal::trim_ascii_space(legacy).empty()) check_serial(legacy, text.size());

  check_serial(vrl::serial_from_vpd_page({data, size}), size < 4 ? 0 : size - 4);

  vrl::platform::ata_identify_block block{};
  std::copy_n(data, std::min(size, block.size()), block.begin());
  check_serial(vrl::serial_from_identify(block), 20);

  vrl::DiskSerials serials;
  for (std::size_t i = 0; i < 4; ++i) {
    serials.serials[i] = std::string(text.substr(std::min(size, i * size / 4), size / 4));
  }
  const std::string majority = vrl::choose_majority_serial(serials);
  if (!vrl::unicode::is_valid_utf8(majority)) std::abort();
  const bool any = std::any_of(serials.serials.begin(), serials.serials.end(),
                               [](const std::string& s) { return !s.empty(); });
  if (majority.empty() == any) std::abort();
  return 0;
}
