/*
 * Loads a SetupInfo record from one of two sources. A platform product (platform_enabled set)
 * reads the framework values and folders; any other product reads the installer state, the
 * installer's ini caches, a stats ini and marker files. Load resets the edition, switches and
 * markers, then dispatches, and both branches fill the hardware identifiers. Shared wraps one
 * record loaded in its constructor and held by a simple singleton, so the process loads it once.
 */
#include "product/setup_info.h"

#include "core/files/files.h"
#include "core/files/known_folders.h"
#include "core/process/simple_singleton.h"
#include "core/text/text.h"
#include "product/brand_tables.h"
#include "product/folder_values.h"
#include "product/hardware_ids.h"
#include "product/kindra/ini_caches.h"
#include "product/kindra/installer_state.h"
#include "product/mireth.h"
#include "product/product_files.h"
#include "product/product_info.h"
#include "product/product_keys.h"
#include "product/volatile_flags.h"

namespace vrl {

namespace {

// Splits the value into big-endian bytes, so the hex text reads most significant first and keeps
// leading zeros: 0x00A1B2C3 gives 00A1B2C3.
std::wstring format_hex8(std::uint32_t value) {
  const std::uint8_t bytes[4] = {
      static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
      static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  return bytes_to_hex(bytes, sizeof(bytes), false);
}

}  // namespace

// The load result is stored, not checked; an exception from Load leaves the constructor.
SetupInfo::Shared::Shared() { loaded = info.Load(); }

std::shared_ptr<const SetupInfo::Shared> SetupInfo::Instance() {
  return lifetime::simple_singleton<Shared>::instance();
}

void SetupInfo::ExitHook() noexcept { lifetime::simple_singleton<Shared>::exit_hook(); }

bool SetupInfo::Load() {
  // Only these fields are reset. Folders, identifiers and URLs keep any earlier value when Load
  // runs again on the same record and the branch taken does not reach them.
  push_pin_state = 0;
  edition = -1;
  real_edition = -1;
  subedition.clear();
  reboot_pending = snx_reboot_pending = fw_reboot_pending = false;
  debug_logging = internal_build = delayed_installation = false;
  return get_product_info().platform_enabled ? LoadPlatform() : LoadInstaller();
}

bool SetupInfo::LoadPlatform() {
  const product_info& info = get_product_info();
  const std::wstring& id = info.product_id;
  // Reads a key from the framework values, passing the product id as both of its first two
  // arguments.
  const auto framework_value = [&](std::wstring_view key) {
    return read_mireth_value(id, id, key);
  };

  data_folder = get_mireth_data_dir(id, split_product_id(id).second);
  persistent_data_folder = get_product_persistent_data_folder();
  program_folder = get_mireth_program_dir(id);
  reboot_pending = get_mireth_volatile_flag(id, L"");
  definitions_folder = get_mireth_program_dir(get_defs_product_id());
  install_guid = framework_value(L"install_guid");
  cookie = framework_value(L"cookie");
  // debug_logging is set only when the product's settings ini loads; otherwise it stays false.
  ini::IniFile settings;
  if (product_files::load_ini(
          settings, join_path(get_current_product_data_folder(), get_product_settings_ini_name())))
    debug_logging = settings.get_section(L"Common").get_int(L"DebugLogging", 0) != 0;
  edition = real_edition = get_mireth_edition(id);
  LoadHardwareIds();
  subedition.clear();
  // Both take the program folder. On this branch internal_build is always set true and the
  // function always returns true.
  setup_folder = servers_def_path = program_folder;
  internal_build = true;
  psh = framework_value(L"psh");
  gacid = framework_value(L"gacid");
  previous_editions.clear();
  return true;
}

bool SetupInfo::LoadInstaller() {
  kindra::State state;
  // A failed refresh or a thrown folder lookup sets result false, but the steps before the early
  // return still run. A record with an unreadable state therefore still gets its folders, the
  // persistent GUID and the reboot marker from the persistent data folder.
  bool result = kindra::refresh_state(state);
  try {
    data_folder = get_current_product_data_folder();
    persistent_data_folder = get_product_persistent_data_folder();
    browser_data_folder = join_path(join_path(files::get_special_folder(win::CSIDL_COMMON_APPDATA),
                                              get_product_info().company_name),
                                    L"MWBrowser");
  } catch (const std::exception&) {
    result = false;
  }
  persistent_guid = state.setup_ini.install_guid;
  reboot_pending = product_files::is_file(join_path(persistent_data_folder, L"Reboot.txt"));
  if (!result) return false;

  const kindra::SetupIni& setup = state.setup_ini;
  program_folder = state.program_folder;
  setup_folder = state.setup_folder;
  data_folder = state.data_folder;
  browser_program_folder = state.browser_program_folder;

  servers_def_path = kindra::servers_def_cache().path();
  // Only the exact value Internal counts; a missing entry defaults to Release.
  internal_build = kindra::servers_def_cache()
                       .get()
                       ->get_section(L"servers")
                       .get_string(L"VersionType", L"Release") == L"Internal";

  std::wstring latest =
      kindra::vrldefs_ini_cache().get()->get_section(L"Definitions").get_string(L"Latest", L"");
  // A Latest value that safe_relative_folder rejects, such as ../../../etc, becomes empty. It is
  // then replaced by the version of part vps written as eight hex digits.
  latest = product::safe_relative_folder(latest).value_or(std::wstring());
  if (latest.empty()) {
    kindra::PartRecord vps;
    setup.get_part(L"vps", vps);
    latest = format_hex8(static_cast<std::uint32_t>(vps.version));
  }
  definitions_folder =
      ini::append_path_component(ini::append_path_component(program_folder, L"defs"), latest);

  install_guid = setup.guid;
  build_id = setup.build_id;
  cookie = setup.cookie;
  psh = setup.psh;
  gacid = setup.ga_cid;
  previous_editions = setup.previous_editions;

  const std::shared_ptr<const ini::IniFile> stats = kindra::stats_ini_cache().get();
  push_pin_state = stats->get_section(L"PushPin").get_int(L"State", 0);
  last_program_url = stats->get_section(L"Urls").get_string(L"LastPgmUrl", L"");
  last_vps_url = stats->get_section(L"Urls").get_string(L"LastVpsUrl", L"");

  LoadHardwareIds();

  edition = setup.edition;
  // -1 marks a missing real edition, which then takes the edition.
  real_edition = setup.real_edition == -1 ? setup.edition : setup.real_edition;
  subedition = setup.subedition;

  // These markers replace the earlier reboot_pending taken from the persistent data folder. Only a
  // regular file counts, so a folder named Reboot.txt does not.
  reboot_pending = product_files::is_file(join_path(setup_folder, L"Reboot.txt"));
  snx_reboot_pending = product_files::is_file(join_path(setup_folder, L"SnxReboot.txt"));
  fw_reboot_pending = product_files::is_file(join_path(setup_folder, L"FwReboot.txt"));

  debug_logging = setup.debug;
  delayed_installation = setup.delayed_install_needed;
  return true;
}

void SetupInfo::LoadHardwareIds() {
  machine_digest_bytes machine{};
  hardware_digest_bytes disk_and_hardware{};
  collect_hardware_ids(&machine, &disk_and_hardware);
  machine_id = bytes_to_hex(machine.data(), machine.size(), false);
  hardware_id = bytes_to_hex(disk_and_hardware.data(), disk_and_hardware.size(), false);
}

}  // namespace vrl
