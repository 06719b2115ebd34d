// The installed product's versions: the program version and the version
// running now, and the version of the virus definitions.
//
// Platform products read "product-info.xml" under their common-files folder
// (mireth.h): "product-info/version" of the product's file (and of the one
// in its "running" folder for the running version), "product-info/inner-version"
// of the definitions product's file. Other products read the installer state
// (part "program" and part "vps") and the DWORD "RunningVersion" of the
// product key's "Volatile" sub-key.
//
// Packed version: (major & 0xFF) << 24 | (minor & 0xFF) << 16 | build; the
// revision is dropped; 0xFFFFFFFF means unknown. A definitions version is a
// hexadecimal text read as a number. Nothing is cached: every call reads
// again. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vrl {

inline constexpr std::uint32_t unknown_version = 0xFFFFFFFFu;

struct version_quad {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::uint16_t build = 0;
  std::uint16_t revision = 0;
};

// "%hu.%hu.%hu.%hu": parts that are missing stay 0.
version_quad parse_version_quad(std::wstring_view text);
std::uint32_t pack_version(const version_quad& version);
// The leading hexadecimal number of the text (an optional "0x"), 0 when
// there is none; saturates at 0xFFFFFFFF.
std::uint32_t parse_hex_version(std::wstring_view text);

// The text of the element `xpath` selects in an XML file; empty when the
// file cannot be loaded or has no such element.
std::wstring read_product_info_value(const std::wstring& file, const char* xpath);

// Either output may be null. Platform products: always true, a missing file
// or element giving 0. Others: true when the installer state was read; the
// program version is 0xFFFFFFFF unless the state has a part "program", the
// running version 0xFFFFFFFF when "RunningVersion" cannot be read, and left
// as the caller set it when the state could not be read.
bool get_product_running_version(std::uint32_t* program_version, std::uint32_t* running_version);

// The definitions version. Platform products: true (a null output returns
// at once). Others: true when the installer state was read; 0xFFFFFFFF
// unless it has a part "vps".
bool get_product_inner_version(std::uint32_t* definitions_version);

}  // namespace vrl
