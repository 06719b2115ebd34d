/*
 * Reads the installed product's program, running and definitions versions, either from
 * "product-info.xml" files of the platform layout or from the installer state and the registry.
 * Version text goes through parse_version_quad and pack_version, definitions text through
 * parse_hex_version, and both take their text from read_product_info_value, which loads the whole
 * file and evaluates one XPath. Every call reads the files or state again, so a version changed on
 * disk shows up on the next call.
 */
#include "product/product_versions.h"

#include <optional>
#include <pugixml.hpp>

#include "core/registry/registry.h"
#include "core/text/text.h"
#include "product/kindra/ini_caches.h"
#include "product/kindra/installer_state.h"
#include "product/mireth.h"
#include "product/product_files.h"
#include "product/product_info.h"
#include "product/product_keys.h"

namespace vrl {

namespace {

// Matches the C locale's isspace set: the blank plus tab, line feed, vertical tab, form feed and
// carriage return, which is the range L'\t' to L'\r'.
bool space(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

// One "%hu": blanks, an optional sign, digits as strtoul reads them (too
// large saturates), cut to 16 bits. None when no digit follows.
std::optional<std::uint16_t> scan_unsigned_short(std::wstring_view& text) {
  std::size_t i = 0;
  while (i < text.size() && space(text[i])) ++i;
  bool negative = false;
  // A sign is consumed even when no digit follows, but the text is then left as it was, because
  // the prefix is removed only on success.
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  if (i == text.size() || text[i] < L'0' || text[i] > L'9') return std::nullopt;
  std::uint64_t value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    value = value * 10 + static_cast<std::uint64_t>(text[i] - L'0');
    // Capping at 48 set bits keeps the multiply from overflowing and leaves the low 16 bits all
    // ones, so an over-long number truncates to 65535.
    if (value > 0xFFFFFFFFFFFFull) value = 0xFFFFFFFFFFFFull;  // saturated: all low bits set
  }
  text.remove_prefix(i);
  const auto low = static_cast<std::uint16_t>(value);
  // A minus sign negates modulo 65536 after the cut: "-1" gives 65535 and "-0" gives 0.
  return static_cast<std::uint16_t>(negative ? 0u - low : low);
}

std::uint32_t version_from_file(const std::wstring& file) {
  return pack_version(parse_version_quad(read_product_info_value(file, "product-info/version")));
}

}  // namespace

// Stops at the first part that is not preceded by '.' or has no digit, and keeps the parts read so
// far. For "5 .6" the blank before the dot ends the scan, giving 5.0.0.0.
version_quad parse_version_quad(std::wstring_view text) {
  version_quad v;
  std::uint16_t* parts[] = {&v.major, &v.minor, &v.build, &v.revision};
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != L'.') break;
      text.remove_prefix(1);
    }
    const std::optional<std::uint16_t> part = scan_unsigned_short(text);
    if (!part) break;
    *parts[i] = *part;
  }
  return v;
}

// Only 8 bits of major and minor survive and the revision is dropped. 300.258.70000 gives 44 << 24
// | 2 << 16 | 4464, since the build already wrapped to 16 bits when it was scanned.
std::uint32_t pack_version(const version_quad& version) {
  return (std::uint32_t{version.major} & 0xFF) << 24 | (std::uint32_t{version.minor} & 0xFF) << 16 |
         version.build;
}

std::uint32_t parse_hex_version(std::wstring_view text) {
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  // The prefix is stripped only when something follows it, so "0x" alone reads its '0', stops at
  // 'x' and gives 0.
  if (text.size() > 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X'))
    text.remove_prefix(2);
  std::uint64_t value = 0;
  for (const wchar_t c : text) {
    int digit = -1;
    if (c >= L'0' && c <= L'9')
      digit = c - L'0';
    else if (c >= L'a' && c <= L'f')
      digit = c - L'a' + 10;
    else if (c >= L'A' && c <= L'F')
      digit = c - L'A' + 10;
    if (digit < 0) break;
    value = value * 16 + static_cast<std::uint64_t>(digit);
    // Returns as soon as the value passes 32 bits, so the nine digits "123456789" give 0xFFFFFFFF
    // without reading further.
    if (value > 0xFFFFFFFFu) return 0xFFFFFFFFu;
  }
  return static_cast<std::uint32_t>(value);
}

std::wstring read_product_info_value(const std::wstring& file, const char* xpath) {
  const std::optional<std::string> bytes = product_files::read_file(file);
  // A missing or unreadable file, and below it a failed XML load, give empty text, which the
  // version parsers turn into 0.
  if (!bytes) return {};
  pugi::xml_document document;
  if (!document.load_buffer(bytes->data(), bytes->size())) return {};
  try {
    const pugi::xpath_node node = document.select_node(xpath);
    // When nothing matches, the null node's text is pugixml's empty string, so a missing element
    // also yields empty text.
    return to_wide_utf8(node.node().text().get());
  } catch (const pugi::xpath_exception&) {
    return {};
  }
}

bool get_product_running_version(std::uint32_t* program_version, std::uint32_t* running_version) {
  const product_info& info = get_product_info();
  if (info.platform_enabled) {
    const std::wstring folder = get_product_mireth_common_files_dir(info.product_id);
    const std::wstring installed = join_path(folder, L"product-info.xml");
    // Missing version text gives a packed 0 on this path, not unknown_version.
    if (program_version != nullptr) *program_version = version_from_file(installed);
    if (running_version != nullptr) {
      // The copy under "running" is used only when it is a regular file. A folder of that name, or
      // no entry at all, falls back to the installed file.
      const std::wstring running = join_path(join_path(folder, L"running"), L"product-info.xml");
      *running_version = version_from_file(product_files::is_file(running) ? running : installed);
    }
    return true;
  }
  // Set before the state is read, so a caller sees unknown_version for the program even when the
  // call returns false.
  if (program_version != nullptr) *program_version = unknown_version;
  kindra::State state;
  // On failure the running version is left exactly as the caller set it.
  if (!kindra::get_installer_part_version(L"program", state, program_version)) return false;
  if (running_version != nullptr) {
    // The running version is the DWORD "RunningVersion" under the product key's "Volatile"
    // sub-key; any read failure reports unknown_version.
    const registry::key key(win::HKEY_LOCAL_MACHINE,
                            get_current_product_registry_key() + L"\\Volatile");
    std::uint32_t value = 0;
    *running_version =
        registry::read_dword_value(value, key, L"RunningVersion") ? value : unknown_version;
  }
  return true;
}

bool get_product_inner_version(std::uint32_t* definitions_version) {
  if (get_product_info().platform_enabled) {
    // There is nothing to read, yet the call still reports success.
    if (definitions_version == nullptr) return true;
    // The file is in the definitions product's folder (get_defs_product_id), not the product's own
    // folder. Its inner-version text is read as hexadecimal.
    const std::wstring file =
        join_path(get_product_mireth_common_files_dir(get_defs_product_id()), L"product-info.xml");
    *definitions_version =
        parse_hex_version(read_product_info_value(file, "product-info/inner-version"));
    return true;
  }
  kindra::State state;
  // On this path the installer part "vps" carries the definitions version.
  return kindra::get_installer_part_version(L"vps", state, definitions_version);
}

}  // namespace vrl
