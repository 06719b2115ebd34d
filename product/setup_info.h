// What the program reports about the installed product's installation: its
// folders, the installation GUID and other identifiers written by the
// installer, the edition, reboot markers, switches and the machine's
// hardware identifiers.
//
// Load() fills the record from the platform's framework ini and folders for
// a platform product, else from the installer state, the installer's ini
// caches and marker files. No source is mandatory: what is missing keeps
// its default. The collection engine makes and loads records of its own;
// Instance() is the process's shared one, loaded once, whatever the result.
//
// A SetupInfo does not change after its load; share it read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vrl {

class SetupInfo {
 public:
  struct Shared;

  SetupInfo() = default;

  // The process's record and its load result, loaded by the first caller
  // (a simple singleton). Exceptions of that load reach the first caller.
  static std::shared_ptr<const Shared> Instance();
  // The singleton's exit hook, registered by the program's initialisation.
  static void ExitHook() noexcept;

  // True when the platform branch ran or the installer state was read; the
  // record is then complete as far as the sources go. False: partly filled
  // (folders, persistent GUID, reboot marker). Throws what the framework
  // ini, registry and folder helpers throw.
  bool Load();

  std::wstring program_folder;
  std::wstring setup_folder;
  std::wstring data_folder;
  std::wstring definitions_folder;
  std::wstring persistent_data_folder;
  std::wstring browser_program_folder;
  std::wstring browser_data_folder;
  std::wstring servers_def_path;
  std::wstring install_guid;  // empty when the installer wrote none
  std::wstring persistent_guid;
  std::wstring machine_id;   // 32 upper-case hex digits
  std::wstring hardware_id;  // 64 upper-case hex digits
  std::wstring build_id;
  std::wstring cookie;
  std::wstring last_program_url;
  std::wstring last_vps_url;
  std::int32_t push_pin_state = 0;
  std::int32_t edition = -1;
  std::int32_t real_edition = -1;
  std::vector<std::int32_t> previous_editions;
  std::wstring subedition;
  bool reboot_pending = false;
  bool snx_reboot_pending = false;
  bool fw_reboot_pending = false;
  bool debug_logging = false;
  bool internal_build = false;
  bool delayed_installation = false;
  std::wstring psh;
  std::wstring gacid;

 private:
  bool LoadPlatform();
  bool LoadInstaller();
  void LoadHardwareIds();
};

struct SetupInfo::Shared {
  Shared();
  bool loaded = false;
  SetupInfo info;
};

}  // namespace vrl
