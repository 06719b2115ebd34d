// A fixture for tests of code that reads the installed product: it lays out
// a product in a temporary root and points the process at it for its
// lifetime.
//
//   vrl::testing::InstalledProduct product(vrl::testing::product_variant::installer);
//   product.set_dword(HKLM, product.product_key(), L"Edition", 3);
//   product.refuse_file(vrl::product_files::operation::write, product.setup_ini());
//
// What it sets up:
//   - a scratch registry store (registry_testing.h) with its fault injection;
//   - the folder prefix at the root, so the known folders lie below it
//     (common application data <root>/var/lib, program files <root>/opt,
//     common files <root>/opt/common), and the registry root at the scratch
//     store, so that code which finds the store's folders (lock files) uses
//     that store (platform/host_paths.h); VRL_FOLDER_PREFIX and
//     VRL_REGISTRY_ROOT say the same to child processes it starts;
//   - the running product's identity (product_info) of the variant;
//   - the product's registry keys and files with explicit file times;
//   - a hook on the product state's file operations that counts them and
//     refuses those a test asks it to;
//   - empty once-per-process caches of the product state, at start and end.
//
// Variants:
//   installer   "vorel-av" (brand 1) installed by the installer: product key
//               SOFTWARE\Vorel Software\Vorel with its folders, "SetupIniBackup"
//               and "Volatile\RunningVersion", the persistent-storage key, and
//               setup.ini, Stats.ini, servers.def, defs/vrldefs.ini, vorel5.ini.
//   platform    "lunet-av" (brand 5) with module id "lunet-ui" on the
//               platform: the framework ini files of the product, of its
//               suite and of its definitions product, product-info.xml files,
//               the volatile flag key, and settings.ini.
//
// One fixture at a time per process; not thread-safe itself (the code under
// test may use threads while it lives).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host_paths.h"
#include "platform/registry.h"
#include "platform/testing/registry_testing.h"
#include "product/product_files.h"

namespace vrl::testing {

enum class product_variant { installer, platform };

class InstalledProduct {
 public:
  // File times of the layout: 2023-01-01 00:00:00 UTC.
  static constexpr std::int64_t default_file_time = 1672531200;

  explicit InstalledProduct(product_variant variant);
  ~InstalledProduct();
  InstalledProduct(const InstalledProduct&) = delete;
  InstalledProduct& operator=(const InstalledProduct&) = delete;

  product_variant variant() const noexcept { return variant_; }
  const std::wstring& product_id() const noexcept { return product_id_; }
  const std::wstring& module_id() const noexcept { return module_id_; }
  const std::wstring& root() const noexcept { return root_; }
  std::wstring common_app_data() const { return root_ + L"/var/lib"; }
  std::wstring program_files() const { return root_ + L"/opt"; }
  std::wstring common_files() const { return root_ + L"/opt/common"; }

  // The layout's folders and keys (as laid out; tests may change them).
  const std::wstring& product_key() const noexcept { return product_key_; }
  const std::wstring& persistent_key() const noexcept { return persistent_key_; }
  const std::wstring& program_folder() const noexcept { return program_folder_; }
  const std::wstring& data_folder() const noexcept { return data_folder_; }
  const std::wstring& setup_folder() const noexcept { return setup_folder_; }
  std::wstring setup_ini() const { return setup_folder_ + L"/setup.ini"; }
  // The platform's data root and the framework ini of a product id.
  std::wstring mireth_data_root() const { return common_app_data() + L"/Lunet/Mireth"; }
  std::wstring mireth_ini(std::wstring_view product_id) const {
    return mireth_data_root() + L"/" + std::wstring(product_id) + L"/mireth.ini";
  }
  std::wstring mireth_common_files(std::wstring_view product_id) const {
    return common_files() + L"/Lunet/Mireth/" + std::wstring(product_id);
  }

  // The contents the layout starts with.
  static std::string usable_setup_ini();
  static std::string mireth_ini_text(std::wstring_view product_id, std::wstring_view root);
  static std::string product_info_xml(std::string_view version, std::string_view inner_version);
  // The program version of the layout's setup.ini and of its running copy.
  static constexpr std::uint32_t program_version = 23u << 24 | 4u << 16 | 8012u;
  static constexpr std::uint32_t running_version = 23u << 24 | 5u << 16 | 8100u;
  static constexpr std::uint32_t vps_version = 0x23091201u;

  // ---- Registry (the scratch store) -------------------------------------------
  registry_store::fault_injecting_backend& faults() { return store_->faults(); }
  void set_string(win::HKEY hive, std::wstring_view key, std::wstring_view name,
                  std::wstring_view value, win::REGSAM view = 0);
  void set_dword(win::HKEY hive, std::wstring_view key, std::wstring_view name, std::uint32_t value,
                 win::REGSAM view = 0);
  void set_qword(win::HKEY hive, std::wstring_view key, std::wstring_view name, std::uint64_t value,
                 win::REGSAM view = 0);
  void set_binary(win::HKEY hive, std::wstring_view key, std::wstring_view name,
                  std::string_view bytes, win::REGSAM view = 0);
  // Creates the key (and missing parents) volatile or not.
  void create_key(win::HKEY hive, std::wstring_view key, bool is_volatile, win::REGSAM view = 0);
  void delete_value(win::HKEY hive, std::wstring_view key, std::wstring_view name,
                    win::REGSAM view = 0);
  // The key with everything below it; a missing key is no error.
  void delete_key(win::HKEY hive, std::wstring_view key, win::REGSAM view = 0);

  // ---- Files -------------------------------------------------------------------
  // Writes the file (parents created) with the given modification time.
  void write_file(const std::wstring& path, std::string_view content,
                  std::int64_t seconds = default_file_time);
  void set_file_time(const std::wstring& path, std::int64_t seconds, std::uint32_t nanoseconds = 0);
  void remove(const std::wstring& path);
  std::string read_file(const std::wstring& path) const;
  bool exists(const std::wstring& path) const;
  // Names in a folder (not recursive), sorted.
  std::vector<std::wstring> list(const std::wstring& folder) const;

  // Makes an operation of the product state on `path` fail with `code`.
  void refuse_file(product_files::operation op, const std::wstring& path,
                   win::DWORD code = win::ERROR_ACCESS_DENIED);
  void clear_file_refusals();
  // How often the product state did `op` on `path` (refused ones included).
  std::size_t file_operations(product_files::operation op, const std::wstring& path) const;

  // Forgets every once-per-process value of the product state.
  static void reset_caches();

 private:
  // Undoes what the constructor set up for the process.
  void restore();
  void lay_out_installer();
  void lay_out_platform();
  win::DWORD on_file_operation(product_files::operation op, const std::wstring& path);

  product_variant variant_;
  std::wstring product_id_;
  std::wstring module_id_;
  std::wstring root_;
  std::string native_root_;
  std::wstring product_key_;
  std::wstring persistent_key_;
  std::wstring program_folder_;
  std::wstring data_folder_;
  std::wstring setup_folder_;
  std::unique_ptr<registry_store::temporary_store> store_;
  // Variables the fixture set for child processes, with the values they
  // had before; this process sees the same through `paths_`.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  std::optional<platform::scoped_host_paths> paths_;

  mutable std::mutex files_mutex_;
  std::map<std::pair<product_files::operation, std::wstring>, win::DWORD> refusals_;
  std::map<std::pair<product_files::operation, std::wstring>, std::size_t> counts_;
};

}  // namespace vrl::testing
