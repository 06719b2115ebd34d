// The shared check of the two address-parser fuzz targets: a parser reads
// nothing beyond the text, leaves its output alone when it fails, and an
// address it accepts reads back from its own text form to the same bytes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "netenv/ip_addr.h"

template <std::uint16_t Family, std::size_t Size, int Full>
int check_ip_net_parser(int (*parse)(std::string_view, std::uint8_t*), const std::uint8_t* data,
                        std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ip::addr value;
  std::memset(value.address, 0xAA, sizeof(value.address));
  const int prefix = parse(text, value.address);
  if (prefix == -1) {
    for (const std::uint8_t b : value.address)
      if (b != 0xAA) std::abort();
    return 0;
  }
  if (prefix < 0 || prefix > Full) std::abort();
  value.family = Family;
  std::uint8_t again[Size];
  if (parse(value.to_string(), again) != Full) std::abort();
  if (std::memcmp(again, value.address, Size) != 0) std::abort();
  return 0;
}
