// Test helper: the bytes of a minimal PE image (PE32 or PE32+) with the
// given machine and, optionally, one version resource in a ".rsrc" section.
// Tests write such files themselves; no image is copied from anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vrl::testing {

struct PeImage {
  std::uint16_t machine = 0x8664;
  bool pe32_plus = true;
  std::optional<std::vector<std::uint8_t>> version_block;  // resource type 16, id 1
};

inline void put_le(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t value, int bytes) {
  if (b.size() < at + bytes) b.resize(at + bytes, 0);
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::vector<std::uint8_t> BuildPe(const PeImage& image) {
  std::vector<std::uint8_t> b(0x200, 0);
  b[0] = 'M';
  b[1] = 'Z';
  constexpr std::size_t nt = 0x40;
  put_le(b, 0x3C, nt, 4);
  put_le(b, nt, 0x00004550, 4);
  const std::size_t optional_size = image.pe32_plus ? 240 : 224;
  const std::size_t optional = nt + 24;
  put_le(b, nt + 4, image.machine, 2);
  put_le(b, nt + 6, image.version_block ? 1 : 0, 2);  // sections
  put_le(b, nt + 20, optional_size, 2);
  put_le(b, optional, image.pe32_plus ? 0x20B : 0x10B, 2);
  const std::size_t directories = image.pe32_plus ? 112 : 96;
  put_le(b, optional + directories - 4, 16, 4);  // NumberOfRvaAndSizes
  if (!image.version_block) return b;

  // The resource tree: type 16 -> id 1 -> language 0x409 -> data entry.
  constexpr std::uint32_t rva = 0x1000;
  std::vector<std::uint8_t> rsrc(0x58, 0);
  const auto directory = [&](std::size_t at, std::uint32_t id, std::uint32_t target) {
    put_le(rsrc, at + 14, 1, 2);  // one id entry
    put_le(rsrc, at + 16, id, 4);
    put_le(rsrc, at + 20, target, 4);
  };
  directory(0x00, 16, 0x80000000u | 0x18);
  directory(0x18, 1, 0x80000000u | 0x30);
  directory(0x30, 0x409, 0x48);
  put_le(rsrc, 0x48, rva + 0x58, 4);
  put_le(rsrc, 0x4C, image.version_block->size(), 4);
  rsrc.insert(rsrc.end(), image.version_block->begin(), image.version_block->end());
  rsrc.resize((rsrc.size() + 0x1FF) & ~std::size_t{0x1FF}, 0);

  put_le(b, optional + directories + 2 * 8, rva, 4);
  put_le(b, optional + directories + 2 * 8 + 4, rsrc.size(), 4);
  const std::size_t section = optional + optional_size;
  const char name[8] = {'.', 'r', 's', 'r', 'c', 0, 0, 0};
  for (int i = 0; i < 8; ++i) b[section + i] = static_cast<std::uint8_t>(name[i]);
  put_le(b, section + 8, rsrc.size(), 4);   // VirtualSize
  put_le(b, section + 12, rva, 4);          // VirtualAddress
  put_le(b, section + 16, rsrc.size(), 4);  // SizeOfRawData
  put_le(b, section + 20, 0x200, 4);        // PointerToRawData
  b.insert(b.end(), rsrc.begin(), rsrc.end());
  return b;
}

inline std::string AsString(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace vrl::testing
