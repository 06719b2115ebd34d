// The installer's "setup.ini": what the vendor's installer (kindra) knows
// about an installation (GUID and editions, identifiers, the installed parts
// with their current and latest versions and the groups of components each
// provides, a pending delayed installation), together with the
// installation identity kept under the persistent-storage key.
//
// SetupIni is a plain value: copies are deep, and one belongs to one thread
// at a time. The installer state (installer_state.h) owns the one that the
// rest of the system reads.
//
// Traps:
//   - "version" of a part is a packed version (major in bits 24 to 31,
//     minor 16 to 23, build 0 to 15) or, in old files, a bare build number;
//     read() turns the bare builds of "program" and "setup" into packed
//     versions by edition (map_build_numbers).
//   - Numbers of [product.parts.*] that are not numbers make read() throw
//     exceptions::error (13); every other bad number reads as its default.
//   - A file without "GUID" leaves `guid` empty: nothing invents one.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/files/ini.h"

namespace vrl::kindra {

struct PartRecord {
  std::wstring name;
  std::int32_t version = 0;  // packed version or a bare build number
  std::int64_t time = 0;
  std::vector<std::uint8_t> dsa;

  friend bool operator==(const PartRecord&, const PartRecord&) = default;
};

struct PartInfo {
  PartRecord current;
  PartRecord latest;
  std::map<std::wstring, std::int32_t> groups;

  friend bool operator==(const PartInfo&, const PartInfo&) = default;
};

struct DelayedComponent {
  std::set<std::wstring> components;
  std::int32_t ui_start_type = 1;        // 1 Silent, 2 Welcome
  std::int32_t setup_progress_type = 2;  // 1 Dialog, 2 Toaster, 3 Nag
  std::int32_t setup_start_type = 2;     // 2 Silent, 3 Progress, 4 ShellIcon

  friend bool operator==(const DelayedComponent&, const DelayedComponent&) = default;
};

class SetupIni {
 public:
  struct without_identity_t {};
  static constexpr without_identity_t without_identity{};

  // Empty, editions -1, and the installation identity read from the
  // persistent-storage key (read_install_guid, installer_state.h).
  SetupIni();
  // The same without reading the registry.
  explicit SetupIni(without_identity_t) {}

  // Sets `setup_folder` and `path` (the folder joined with "setup.ini").
  void set_folder(std::wstring_view folder);

  // Loads `path` and fills the fields it finds (parse_setup_ini), then maps
  // old build numbers (map_build_numbers). False when the file cannot be
  // loaded; nothing changes then. Throws exceptions::error (13) for a part
  // version or time of [product.parts.*] that is not a number.
  bool read();

  // The part's current record; false when there is no such part.
  bool get_part(std::wstring_view name, PartRecord& out) const;

  // The first part (in name order) that lists the group decides: present
  // when its value is above 0. No part lists it: false.
  bool has_group(std::wstring_view name) const;

  std::wstring setup_folder;
  std::wstring path;
  std::wstring guid;              // [Common] "GUID"; empty when absent
  std::int64_t guid_created = 0;  // [Common] "GuidCreated"
  std::wstring install_guid;      // the persistent-storage key's "GUID"
  std::int64_t install_guid_created = 0;
  std::int64_t uninstall_timestamp = 0;
  std::wstring product_id;
  std::int32_t edition = -1;
  std::int32_t new_edition = -1;
  std::int32_t real_edition = -1;
  std::vector<std::int32_t> previous_editions;
  std::wstring subedition;
  std::wstring new_subedition;
  std::wstring build_id;
  std::wstring cookie;
  std::wstring new_installer_launcher;
  std::wstring new_installer_params;
  std::wstring new_installer_directory;
  std::wstring psh;
  std::wstring ga_cid;
  bool delayed_install_needed = false;
  std::wstring delayed_install_command_line;
  std::map<std::uint8_t, DelayedComponent> delayed_components;
  bool debug = false;
  std::map<std::wstring, PartInfo> parts;
};

// Loads `ini.path` and fills it (the reading steps without the build-number
// mapping). False when the file cannot be loaded.
bool parse_setup_ini(SetupIni& ini);

// The same over a file already parsed.
void apply_setup_ini(SetupIni& ini, const ini::IniFile& file);

// Turns bare build numbers of the parts "program" and "setup" into packed
// versions by the record's edition.
void map_build_numbers(SetupIni& ini);

// The packed version of a bare build number under an edition.
std::uint32_t packed_version_of_build(std::int32_t edition, std::uint32_t build);

// RFC 4648 base64 with "=" padding; an empty text or one whose length is not
// a multiple of 4 gives nothing. Characters outside the alphabet count as 0.
std::vector<std::uint8_t> base64_decode(std::wstring_view text);

// Two hex digits per byte with `separator` between bytes. A length that
// cannot hold whole pairs gives nothing; a character that is not a hex
// digit throws exceptions::error (13, "invalid hex_char_value<wchar_t>").
std::vector<std::uint8_t> hex_decode(std::wstring_view text, std::wstring_view separator);

}  // namespace vrl::kindra
