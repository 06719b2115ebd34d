/*
 * Reads an installer's setup.ini into a SetupIni. apply_setup_ini walks the parsed file in a fixed
 * order: [Common], [NewInstaller], [DelayedInstallation], the [parts] tree, the comma lists of
 * [product.parts.current] and then .latest, and last the fallbacks for the "program" and "vps"
 * parts. read() runs map_build_numbers afterwards, which rewrites bare build numbers into packed
 * versions by edition. Most numbers go through C-style leading-digit readers that never fail; the
 * product.parts versions throw exceptions::error instead. Because [parts.*] records are filled
 * first, product.parts only fills records still lacking a name or a version.
 */
#include "product/kindra/setup_ini.h"

#include <array>
#include <limits>

#include "core/exceptions.h"
#include "core/text/text.h"
#include "platform/unicode.h"
#include "platform/win32.h"
#include "product/product_files.h"

namespace vrl::kindra {

namespace {

// Blank in the sense of the C library's isspace in the C locale: space, or a control character
// from tab through carriage return.
bool space(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

// The C library's conversion of leading digits: blanks, an optional sign,
// digits; 0 without digits; the magnitude saturates.
std::int64_t leading_int64(std::wstring_view text) {
  std::size_t i = 0;
  while (i < text.size() && space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  std::uint64_t magnitude = 0;
  // 2^63 is one past INT64_MAX but exactly the magnitude of INT64_MIN, so the magnitude is clamped
  // there and the sign picks the final value.
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - L'0');
    // magnitude * 10 + digit stays within limit only while magnitude <= (limit - digit) / 10;
    // otherwise it sticks at limit and later digits cannot wrap. For example,
    // "9223372036854775808" reaches exactly limit and returns INT64_MAX, while with a leading "-"
    // it returns INT64_MIN.
    magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
  }
  if (negative)
    return magnitude >= limit ? std::numeric_limits<std::int64_t>::min()
                              : -static_cast<std::int64_t>(magnitude);
  return magnitude >= limit ? std::numeric_limits<std::int64_t>::max()
                            : static_cast<std::int64_t>(magnitude);
}

// Clamps the 64-bit reading into int32, so "3000000000" gives INT32_MAX and text without digits
// gives 0.
std::int32_t leading_int32(std::wstring_view text) {
  const std::int64_t v = leading_int64(text);
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// An unsigned 32-bit number as the standard string-to-unsigned conversion
// reads it (blanks, an optional sign, at least one digit; a "-" negates
// modulo 2^32), but failing with the framework's error.
std::uint32_t parse_unsigned_piece(std::wstring_view text, std::wstring_view where) {
  std::size_t i = 0;
  while (i < text.size() && space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  // At least one digit must follow the blanks and the sign, so "abc", " " and "-" throw instead of
  // reading as 0.
  if (i == text.size() || text[i] < L'0' || text[i] > L'9')
    throw exceptions::error(static_cast<int>(win::ERROR_INVALID_DATA),
                            L"Invalid number '{}' in setup.ini section [{}]", text, where);
  std::uint64_t value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    value = value * 10 + static_cast<std::uint64_t>(text[i] - L'0');
    // Checked after each digit, so the uint64 never exceeds 0xFFFFFFFF * 10 + 9 and cannot wrap;
    // "4294967296" throws here. Anything after the first non-digit is ignored, so "12x" reads as
    // 12.
    if (value > 0xFFFFFFFFu)
      throw exceptions::error(static_cast<int>(win::ERROR_INVALID_DATA),
                              L"Number '{}' out of range in setup.ini section [{}]", text, where);
  }
  const auto low = static_cast<std::uint32_t>(value);
  // Negation is modulo 2^32: "-1" gives 0xFFFFFFFF, the same as "4294967295".
  return negative ? 0u - low : low;
}

// Either case is accepted; any other character throws, which read_part_record catches and
// hex_decode lets through to its caller.
int hex_value(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  throw exceptions::error(static_cast<int>(win::ERROR_INVALID_DATA),
                          "invalid hex_char_value<wchar_t>");
}

// Compares the key's text with each name case-insensitively and returns the first match's number.
// An absent key or an unknown text gives `otherwise`; for example, "other" for SetupStartType
// gives 2.
std::int32_t start_type(const ini::IniSection& section, std::wstring_view key,
                        std::initializer_list<std::pair<std::wstring_view, std::int32_t>> names,
                        std::int32_t otherwise) {
  const std::wstring text = section.get_string(key, L"");
  for (const auto& [name, value] : names) {
    if (nocase::iequals(text, name)) return value;
  }
  return otherwise;
}

// The four fields of a part record from [parts.<name>.current] or .latest.
void read_part_record(const ini::IniSection& section, PartRecord& record) {
  record.name = section.get_string(L"name", L"");
  record.version = section.get_int(L"version", 0);
  record.time = section.get_int64(L"time");
  // The dsa text has no separator, so each byte is two hex digits. An odd length yields an empty
  // vector, which still replaces the field, while a non-hex character throws and is caught below.
  try {
    record.dsa = hex_decode(section.get_string(L"dsa", L""), L"");
  } catch (const exceptions::error&) {
    // An invalid hex text leaves the field as it was.
  }
}

void read_groups(const ini::IniSection& section, std::map<std::wstring, std::int32_t>& groups) {
  // Each entry's value is re-read through get_int with default 0; a name already in the map is
  // overwritten.
  for (const auto& [name, value] : section.entries()) groups[name] = section.get_int(name, 0);
}

// [product.parts.current] or [product.parts.latest]: "name,version,time"
// per part.
void read_product_parts(const ini::IniFile& file, std::wstring_view which, SetupIni& ini) {
  // The section name is also the `where` reported in parse errors, e.g. "product.parts.current".
  const std::wstring where = L"product.parts." + std::wstring(which);
  const ini::IniSection& section = file.get_section(where);
  for (const auto& [part_name, value] : section.entries()) {
    const std::vector<std::wstring> pieces = split_string(value, L",");
    // Lines that do not split into exactly three pieces, such as "a,1,2,3", and lines whose first
    // piece is "iex" are skipped before any part is created.
    if (pieces.size() != 3 || pieces[0] == L"iex") continue;
    // find is used first so that a skipped line creates no part. A record that already has a name
    // and a nonzero version, normally from [parts.<name>.*], is kept.
    const auto existing = ini.parts.find(part_name);
    if (existing != ini.parts.end()) {
      const PartRecord& r =
          which == L"current" ? existing->second.current : existing->second.latest;
      if (!r.name.empty() && r.version != 0) continue;
    }
    // From here the part is created if needed. Only the selected record's name, version and time
    // are set; dsa and the other record stay as they were.
    PartInfo& part = ini.parts[part_name];
    PartRecord& record = which == L"current" ? part.current : part.latest;
    record.name = pieces[0];
    // A malformed version throws, and parts already filled stay filled. The unsigned reading is
    // stored as int32, so "4294967295" and "-1" both become -1.
    record.version = static_cast<std::int32_t>(parse_unsigned_piece(pieces[1], where));
    // The time is read leniently: "12abc" gives 12, and text without digits gives 0.
    record.time = leading_int64(pieces[2]);
  }
}

}  // namespace

void SetupIni::set_folder(std::wstring_view folder) {
  setup_folder = folder;
  path = ini::append_path_component(folder, L"setup.ini");
}

// When loading fails, apply_setup_ini never runs and every field keeps its previous value; the
// build-number mapping runs only after a successful apply.
bool SetupIni::read() {
  if (!parse_setup_ini(*this)) return false;
  map_build_numbers(*this);
  return true;
}

// Copies only the current record; the latest record and the groups are not returned.
bool SetupIni::get_part(std::wstring_view name, PartRecord& out) const {
  const auto it = parts.find(std::wstring(name));
  if (it == parts.end()) return false;
  out = it->second.current;
  return true;
}

// parts is ordered by name, so the first part that lists the group decides even when its value is
// 0. If "extra" lists a group with 0 and "program" lists it with 1, the answer is false.
bool SetupIni::has_group(std::wstring_view name) const {
  for (const auto& [part_name, part] : parts) {
    const auto group = part.groups.find(std::wstring(name));
    if (group != part.groups.end()) return group->second > 0;
  }
  return false;
}

bool parse_setup_ini(SetupIni& ini) {
  ini::IniFile file;
  if (!product_files::load_ini(file, ini.path)) return false;
  apply_setup_ini(ini, file);
  return true;
}

void apply_setup_ini(SetupIni& ini, const ini::IniFile& file) {
  const ini::IniSection& common = file.get_section(L"Common");
  // The current guid is the default, so a file without GUID keeps whatever the object already
  // held.
  ini.guid = common.get_string(L"GUID", ini.guid);
  ini.guid_created = common.get_int64(L"GuidCreated");
  ini.product_id = common.get_string(L"ProductId", L"");
  ini.edition = common.get_int(L"Edition", -1);
  ini.new_edition = common.get_int(L"NewEdition", -1);
  ini.real_edition = common.get_int(L"RealEdition", -1);
  // Cleared first so a repeated apply does not append. Each piece goes through leading_int32, so "
  // 2" gives 2, "x" gives 0 and "-4" gives -4.
  ini.previous_editions.clear();
  for (const std::wstring& piece : split_string(common.get_string(L"PreviousEditions", L""), L","))
    ini.previous_editions.push_back(leading_int32(piece));
  ini.subedition = common.get_string(L"SubEdition", L"");
  ini.new_subedition = common.get_string(L"NewSubEdition", L"");
  ini.build_id = common.get_string(L"BuildId", L"");
  ini.cookie = common.get_string(L"Cookie", L"");
  ini.psh = common.get_string(L"Psh", L"");
  ini.ga_cid = common.get_string(L"GaCid", L"");
  ini.debug = common.get_int(L"Debug", 0) != 0;

  const ini::IniSection& installer = file.get_section(L"NewInstaller");
  ini.new_installer_launcher = installer.get_string(L"Launcher", L"kindra.exe");
  ini.new_installer_params = installer.get_string(L"Params", L"");
  ini.new_installer_directory = installer.get_string(L"Directory", L"");
  // Directory falls back to [Common] NewDirectoryName, and then to "New".
  if (ini.new_installer_directory.empty())
    ini.new_installer_directory = common.get_string(L"NewDirectoryName", L"New");

  // Without this section, the delayed-install fields and components keep their previous values.
  if (const ini::IniSection* delayed = file.lookup_section(L"DelayedInstallation")) {
    ini.delayed_install_needed = delayed->get_int(L"IsNeeded", 0) != 0;
    std::vector<std::uint8_t> bytes = base64_decode(delayed->get_string(L"CmdLine", L""));
    // UTF-16LE needs whole two-byte units, so an odd decoded length loses its last byte:
    // "cgB1AG4=" decodes to 5 bytes and keeps 4.
    if (bytes.size() % 2 != 0) bytes.pop_back();
    ini.delayed_install_command_line = unicode::utf16le_to_wide(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    for (const auto& [name, section] : delayed->sections()) {
      // Child names become one-byte ids through their leading digits, keeping the low 8 bits:
      // "257" gives 1 and "3" gives 3. "0" and names without digits give 0 and are skipped. Names
      // that share an id replace one another in the map.
      const auto id = static_cast<std::uint8_t>(leading_int64(name) & 0xFF);
      if (id == 0) continue;
      DelayedComponent component;
      component.setup_start_type = start_type(
          section, L"SetupStartType", {{L"Silent", 2}, {L"Progress", 3}, {L"ShellIcon", 4}}, 2);
      component.setup_progress_type = start_type(section, L"SetupProgressType",
                                                 {{L"Dialog", 1}, {L"Toaster", 2}, {L"Nag", 3}}, 2);
      component.ui_start_type =
          start_type(section, L"UiStartType", {{L"Silent", 1}, {L"Welcome", 2}}, 1);
      // Only the entry names of the Components child are kept; their values, even 0, are ignored.
      if (const ini::IniSection* components = section.find_child(L"Components")) {
        for (const auto& [component_name, unused] : components->entries())
          component.components.insert(component_name);
      }
      ini.delayed_components[id] = std::move(component);
    }
  }

  // Each child of [parts] creates its part, even when it has no current, latest or groups child.
  if (const ini::IniSection* parts = file.lookup_section(L"parts")) {
    for (const auto& [name, section] : parts->sections()) {
      PartInfo& part = ini.parts[name];
      if (const ini::IniSection* current = section.find_child(L"current"))
        read_part_record(*current, part.current);
      if (const ini::IniSection* latest = section.find_child(L"latest"))
        read_part_record(*latest, part.latest);
      if (const ini::IniSection* groups = section.find_child(L"groups"))
        read_groups(*groups, part.groups);
    }
  }

  // Runs after the [parts] tree, and current runs before latest, so records that tree filled
  // survive the name-and-version check.
  read_product_parts(file, L"current", ini);
  read_product_parts(file, L"latest", ini);

  // operator[] always creates "program" and "vps", so every applied SetupIni has both parts, left
  // empty when the file says nothing about them.
  PartInfo& program = ini.parts[L"program"];
  // [product.groups] is used only when [parts.program.groups] filled nothing. Its values are
  // reduced to 0 or 1, so 7 gives 1.
  if (program.groups.empty()) {
    const ini::IniSection& groups = file.get_section(L"product.groups");
    for (const auto& [name, value] : groups.entries())
      program.groups[name] = groups.get_int(name, 0) != 0 ? 1 : 0;
  }

  PartInfo& vps = ini.parts[L"vps"];
  // Used only when [parts.vps.groups] gave nothing. Versions and times come from the scanner's
  // current and latest sections, while names and dsa stay as they were.
  if (vps.groups.empty()) {
    if (const ini::IniSection* scanner = file.find_section_sep(L"products.vps.scanner", L".")) {
      const ini::IniSection& current = file.get_section(L"products.vps.scanner.current");
      vps.current.version = current.get_int(L"version", 0);
      vps.current.time = current.get_int64(L"time");
      const ini::IniSection& latest = file.get_section(L"products.vps.scanner.latest");
      vps.latest.version = latest.get_int(L"version", 0);
      vps.latest.time = latest.get_int64(L"time");
      if (const ini::IniSection* groups = scanner->find_child(L"groups"))
        read_groups(*groups, vps.groups);
    }
  }
}

std::uint32_t packed_version_of_build(std::int32_t edition, std::uint32_t build) {
  struct step {
    std::uint32_t from;
    std::uint8_t major;
    std::uint8_t minor;
  };
  static constexpr std::array<step, 9> main_line{{{1, 5, 0},
                                                  {721, 5, 1},
                                                  {910, 6, 0},
                                                  {1383, 7, 0},
                                                  {1475, 8, 0},
                                                  {1996, 9, 0},
                                                  {2022, 10, 0},
                                                  {2209, 10, 2},
                                                  {2215, 10, 3}}};
  static constexpr std::array<step, 3> workplace_line{{{1, 10, 0}, {2505, 10, 2}, {2506, 10, 3}}};
  static constexpr std::array<step, 1> other_line{{{1, 8, 0}}};

  // Keeps the last step whose `from` is not above the build, so each table must be in ascending
  // order; a build below every `from`, such as 0, takes the first step. For example, edition 1
  // with build 721 takes {721, 5, 1} and gives 5 << 24 | 1 << 16 | 721. The build is ORed in
  // unmasked.
  const auto pick = [&](const auto& steps) {
    step chosen = steps[0];
    for (const step& s : steps) {
      if (build >= s.from) chosen = s;
    }
    return (std::uint32_t{chosen.major} << 24) | (std::uint32_t{chosen.minor} << 16) | build;
  };
  switch (edition) {
    case 1:
    case 2:
    case 3:
    case 12:
    case 15:
    case 16:
    case 19:
      return pick(main_line);
    case 14:
    case 17:
    case 18:
    case 20:
      return pick(workplace_line);
    default:
      // Editions 21 to 33 share the main line; any other value, including the unset -1, uses the
      // single 8.0 step.
      if (edition >= 21 && edition <= 33) return pick(main_line);
      return pick(other_line);
  }
}

// Uses the [Common] edition for every record, so apply_setup_ini must run first.
void map_build_numbers(SetupIni& ini) {
  for (const wchar_t* name : {L"program", L"setup"}) {
    const auto it = ini.parts.find(name);
    if (it == ini.parts.end()) continue;
    for (PartRecord* record : {&it->second.current, &it->second.latest}) {
      const auto version = static_cast<std::uint32_t>(record->version);
      // 0 and -1 are left alone, and anything above 0xFFFF counts as already packed. Every table's
      // major is at least 5, so a packed result is above 0xFFFF and a second call changes nothing.
      if (version == 0 || version == 0xFFFFFFFFu || version > 0xFFFF) continue;
      record->version = static_cast<std::int32_t>(packed_version_of_build(ini.edition, version));
    }
  }
}

std::vector<std::uint8_t> base64_decode(std::wstring_view text) {
  // The size check also guarantees at least four characters, so text[size - 2] below is in range.
  if (text.empty() || text.size() % 4 != 0) return {};
  const auto value = [](wchar_t c) -> std::uint32_t {
    if (c >= L'A' && c <= L'Z') return static_cast<std::uint32_t>(c - L'A');
    if (c >= L'a' && c <= L'z') return static_cast<std::uint32_t>(c - L'a' + 26);
    if (c >= L'0' && c <= L'9') return static_cast<std::uint32_t>(c - L'0' + 52);
    if (c == L'+') return 62;
    if (c == L'/') return 63;
    // Characters outside the alphabet, '=' included, count as 0; padding decodes to zero bits that
    // are trimmed afterwards.
    return 0;
  };
  std::size_t padding = 0;
  if (text.back() == L'=') ++padding;
  if (text[text.size() - 2] == L'=') ++padding;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const std::uint32_t quad = (value(text[i]) << 18) | (value(text[i + 1]) << 12) |
                               (value(text[i + 2]) << 6) | value(text[i + 3]);
    out.push_back(static_cast<std::uint8_t>(quad >> 16));
    out.push_back(static_cast<std::uint8_t>(quad >> 8));
    out.push_back(static_cast<std::uint8_t>(quad));
  }
  // Each trailing '=' drops one output byte: "TWE=" decodes to three bytes and keeps two.
  out.resize(out.size() - padding);
  return out;
}

std::vector<std::uint8_t> hex_decode(std::wstring_view text, std::wstring_view separator) {
  const std::size_t stride = separator.size() + 2;
  // n bytes take 2n digits plus n - 1 separators, so adding one separator length gives a multiple
  // of stride: "0a:Bc:ff" gives 8 + 1 = 9, and 9 % 3 == 0. Separator characters are skipped, not
  // checked.
  if ((text.size() + separator.size()) % stride != 0) return {};
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += stride) {
    out.push_back(static_cast<std::uint8_t>(hex_value(text[i]) << 4 | hex_value(text[i + 1])));
  }
  return out;
}

}  // namespace vrl::kindra
