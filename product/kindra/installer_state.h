// The installer's view of an installation without the vendor's platform:
// the product's folders from its registry key, the installer's setup folder
// and the contents of its "setup.ini", with the installation identity of the
// persistent-storage key.
//
// refresh_state keeps one process-wide copy and reads "setup.ini" again only
// when its last-write time moves forward (or the file is gone); a time counts
// as seen only once a read of it succeeded. Every reader gets its own copy:
//
//   vrl::kindra::State state;
//   if (vrl::kindra::refresh_state(state)) use(state.setup_ini.edition);
//
// An unusable "setup.ini" (no edition, no product id, no part "program"
// with groups and a named, versioned current record) is restored from the
// product key's binary value "SetupIniBackup" when that copy is itself
// usable; the unusable file is kept beside it as "setup.ini.unusable-<hex>".
// Only a file that is missing, or was read and found unusable, is restored:
// one that cannot be read now (an installer holding its write lock past the
// load's deadline, any other read error) is left alone, and the refresh
// answers the last state known (false when there is none).
//
// Threads: any thread may refresh; refreshes are serialised by the cache's
// lock, which is held while the files and the registry are read.
#pragma once

#include <cstdint>
#include <string>

#include "product/kindra/setup_ini.h"

namespace vrl::kindra {

class State {
 public:
  State() = default;
  State(const State&) = default;
  State& operator=(const State&) = default;
  virtual ~State() = default;

  std::wstring program_folder;
  std::wstring data_folder;
  std::wstring setup_folder;            // "setup.ini" lies in it
  std::wstring browser_program_folder;  // "MWBProgramFolder", may be empty
  std::wstring installer_library;       // setup folder + "Kindra.dll"
  std::wstring installer_executable;    // setup folder + "kindra.exe"
  std::wstring new_installer_launcher;  // setup folder + new directory + launcher
  SetupIni setup_ini;
};

// True when the installer state is known; `out` then holds a copy of it.
// Throws the product key's fatal error when the key cannot be formed, and
// exceptions::error for a malformed "setup.ini" number.
bool refresh_state(State& out);

// Finds the setup through the product keys and reads "setup.ini" (restoring
// it from the registry copy when missing or unusable). True when it was
// read; false, with nothing touched, also when it cannot be read now.
bool discover_setup(State& state);

// The first product key (current key, then for brand 1 the old "Ostek
// Software" keys; own view first, then the 64-bit view) that has a program
// folder: its program, data, setup and browser folders. Folders that are
// not safe roots count as unreadable.
bool read_legacy_product_keys(std::wstring& program_folder, std::wstring& data_folder,
                              std::wstring& setup_folder, std::wstring& browser_program_folder);

// The installation identity under HKEY_CLASSES_ROOT\<persistent-storage
// key>: "GUID", "GuidCreated" and "AvUninstallTimestamp". Registry errors
// leave the fields as they were (empty and 0).
void read_install_guid(SetupIni& ini);

// The usability test of a freshly read record.
bool is_usable(const SetupIni& ini);

// Empties the process-wide cache.
void reset_state_cache_ForTesting();

}  // namespace vrl::kindra
