/*
 * Derives the running product's registry keys and folders from get_product_info and the
 * HKEY_LOCAL_MACHINE registry, caching each result in its own once_value. Subkeys come from the
 * platform key for the platform's own type. Next they come from the framework ini when the
 * platform flag is on, and last from the brand's company and a name chosen by product type. Data
 * and program folders try the framework ini for platform products, then the product key's folder
 * value across three views, then fixed fallbacks or an exception. reset_product_keys_ForTesting
 * empties every cache.
 */
#include "product/product_keys.h"

#include "core/exceptions.h"
#include "core/files/files.h"
#include "core/files/known_folders.h"
#include "core/process/os_version.h"
#include "core/text/text.h"
#include "product/brand_tables.h"
#include "product/folder_values.h"
#include "product/internal/once_value.h"
#include "product/mireth.h"
#include "product/product_info.h"

namespace vrl {

namespace {

internal::once_value<std::wstring> g_company_key;
internal::once_value<std::wstring> g_current_product_key;
internal::once_value<std::wstring> g_persistent_storage_key;
internal::once_value<std::wstring> g_data_folder;
internal::once_value<std::wstring> g_persistent_data_folder;
internal::once_value<std::wstring> g_program_folder;
internal::once_value<std::wstring> g_program_folder_x86;
internal::once_value<std::wstring> g_settings_ini_name;

// The product name of a (type, brand) pair; type 0 takes the running
// brand's short name whatever the brand of the id.
std::wstring product_name(ProductType type, Brand brand) {
  // Types and (type, brand) pairs not listed here return empty, which get_product_registry_subkey
  // turns into a fatal error; "velquist-vpn", for one, has no VPN name.
  switch (type) {
    case ProductType::antivirus:
      return get_brand_short_name();
    case ProductType::vpn:
      switch (brand) {
        case Brand::vorel:
          return L"Parvane";
        case Brand::kyo:
          return L"Tunnelway";
        case Brand::tibrol:
          return L"Zorvic! Pro VPN";
        case Brand::lunet:
        case Brand::brisca:
          return L"VPN";
        default:
          return {};
      }
    case ProductType::tune_up:
      switch (brand) {
        case Brand::vorel:
          return L"Wendrel";
        case Brand::kyo:
          return L"WendRel";
        case Brand::lunet:
          return L"Cleanup";
        case Brand::brisca:
          return L"Utilities";
        default:
          return {};
      }
    case ProductType::battery_saver:
      return L"Quorlin";
    case ProductType::breach_monitoring:
      return L"Corvath";
    case ProductType::anti_tracking:
      if (brand == Brand::vorel || brand == Brand::kyo) return L"Nivelo";
      if (brand == Brand::velquist) return L"Fesk";
      return {};
    case ProductType::driver_updater:
      return L"Pelmar";
    case ProductType::purvexal_cleaner:
      return L"Purvexal";
    case ProductType::suite:
      return L"Suite";
    default:
      return {};
  }
}

std::wstring common_app_data() { return files::get_special_folder(win::CSIDL_COMMON_APPDATA); }

std::wstring compute_data_folder() {
  const product_info& info = get_product_info();
  // Type and brand come from the product id, not from info.brand.
  const auto [type, brand] = parse_product_type(info.product_id);
  // The platform's own product type keeps its data under the brand's platform data root.
  if (type == ProductType::mireth) return get_mireth_data_root(brand);
  if (info.platform_enabled) {
    // A type-0 product that has a module id reads its data folder from the suite's ini under that
    // module. This path returns even when the result is empty.
    if (!info.module_id.empty() && type == ProductType::antivirus)
      return get_mireth_data_dir(make_product_id(info.brand, ProductType::suite), info.module_id);
    std::wstring folder = get_mireth_data_dir(info.product_id, info.module_id);
    // An empty framework result falls through to the registry value.
    if (!folder.empty()) return folder;
  }
  // Takes the product key's "DataFolder" from the first of the three views holding a safe one, as
  // safe_root_folder returns it, without blanks or quotes.
  if (std::optional<std::wstring> folder =
          read_product_folder_value(get_product_registry_key(info.product_id), L"DataFolder"))
    return *folder;
  // Purvexal keeps its data in "Data" next to the running module.
  if (type == ProductType::purvexal_cleaner)
    return join_path(files::get_directory(files::get_module_path()), L"Data");
  // The last fallback is common app data / company / the running brand's short name, for example
  // ".../Vorel Software/Vorel".
  return join_path(join_path(common_app_data(), info.company_name), get_brand_short_name());
}

std::wstring compute_program_folder() {
  const product_info& info = get_product_info();
  // Platform products read only the framework ini and never their "ProgramFolder" registry value,
  // so an empty ini result goes straight to the throw.
  if (info.platform_enabled) {
    std::wstring folder = get_mireth_program_dir(info.product_id);
    if (!folder.empty()) return folder;
  } else if (std::optional<std::wstring> folder = read_product_folder_value(
                 get_product_registry_key(info.product_id), L"ProgramFolder")) {
    return *folder;
  }
  // Throwing leaves the cache empty, so the next call computes the folder again.
  throw exceptions::error(192, L"Unable to determine program folder of product '{}'!",
                          info.product_id);
}

}  // namespace

std::wstring get_company_registry_key() {
  // Built from the running product's company, for example "SOFTWARE\Vorel Software".
  return g_company_key.get([] { return L"SOFTWARE\\" + get_product_info().company_name; });
}

std::wstring get_product_registry_subkey(std::wstring_view product_id,
                                         std::wstring_view module_id) {
  const auto [type, brand] = parse_product_type(product_id);
  // The platform's own type has a key per brand, for example "vorel-mireth" gives
  // "SYSTEM\Software\Vorel Software\Mireth".
  if (type == ProductType::mireth) return get_mireth_registry_key(brand);
  // The flag belongs to the running product, so the framework ini is asked for any product id.
  // "lunet-opt" has no entry there and falls through to "SOFTWARE\Lunet\Cleanup".
  if (get_product_info().platform_enabled) {
    std::wstring key = get_mireth_product_registry_subkey(product_id, module_id);
    if (!key.empty()) return key;
  }
  // Company and name follow the id's brand, except that type 0 takes the running brand's short
  // name: "tibrol-av" gives "SOFTWARE\Tibrol\Vorel" when a vorel product is running.
  const std::wstring company = get_brand_company_name(brand);
  const std::wstring name = product_name(type, brand);
  if (company.empty() || name.empty()) {
    throw exceptions::fatal(
        192,
        vrl::wformat(L"Unable to determine registry subkey for product '{}'!", product_id).c_str());
  }
  return L"SOFTWARE\\" + company + L"\\" + name;
}

std::wstring get_product_registry_key(std::wstring_view product_id) {
  // Uses the running product's module id, even for another product's id.
  return get_product_registry_subkey(product_id, get_product_info().module_id);
}

std::wstring get_current_product_registry_key() {
  return g_current_product_key.get([] {
    const product_info& info = get_product_info();
    return get_product_registry_subkey(info.product_id, info.module_id);
  });
}

std::wstring get_persistent_storage_key_name() {
  // For example "VorelPersistentStorage". Only the name is returned, relative to
  // HKEY_CLASSES_ROOT; no key is opened.
  return g_persistent_storage_key.get(
      [] { return get_product_info().key_prefix + L"PersistentStorage"; });
}

registry::key_handle open_current_product_registry_key() {
  // Opened read-only in the 64-bit view, whatever view the process has.
  return registry::key::open_handle(registry::key_path(win::HKEY_LOCAL_MACHINE,
                                                       win::KEY_READ | win::KEY_WOW64_64KEY, 0,
                                                       get_current_product_registry_key()));
}

registry::key_handle open_hive_key(bool current_user, std::wstring_view sub_key,
                                   win::REGSAM access) {
  return registry::key::open_handle(registry::key_path(
      current_user ? win::HKEY_CURRENT_USER : win::HKEY_LOCAL_MACHINE, access, 0, sub_key));
}

std::wstring get_company_data_root() {
  // Not cached, so each call looks up the special folder again.
  return join_path(common_app_data(), get_product_info().company_name);
}

std::wstring get_current_product_data_folder() { return g_data_folder.get(&compute_data_folder); }

std::wstring get_product_persistent_data_folder() {
  return g_persistent_data_folder.get([] {
    std::wstring folder = join_path(get_company_data_root(), L"Persistent Data");
    const std::wstring short_name = get_brand_short_name();
    // A brand with no short name stops at "Persistent Data".
    return short_name.empty() ? folder : join_path(folder, short_name);
  });
}

std::wstring get_current_product_program_folder() {
  return g_program_folder.get(&compute_program_folder);
}

std::wstring get_current_product_program_folder_x86() {
  return g_program_folder_x86.get([] {
    std::wstring folder = get_current_product_program_folder();
    // Builds on the cached program folder, so a failure there propagates and leaves this cache
    // empty as well.
    return environment::os_version::is_64bit_system() ? join_path(folder, L"x86") : folder;
  });
}

std::wstring get_product_settings_ini_name() {
  return g_settings_ini_name.get([]() -> std::wstring {
    // Only Brand::vorel uses "vorel5.ini".
    return get_product_info().brand == Brand::vorel ? L"vorel5.ini" : L"settings.ini";
  });
}

std::uint32_t read_dword_or_default(const registry::key& key, std::wstring_view name,
                                    std::uint32_t default_value) {
  std::uint32_t value = 0;
  // Any failed read returns default_value.
  return registry::read_dword_value(value, key, name) ? value : default_value;
}

std::optional<std::wstring> read_product_folder_value(std::wstring_view product_key,
                                                      std::wstring_view value_name) {
  // View 0 is the process's own. In a 64-bit process it opens the same path as KEY_WOW64_64KEY, so
  // that path is tried twice before the 32-bit one.
  for (const win::REGSAM view : {win::REGSAM{0}, win::KEY_WOW64_64KEY, win::KEY_WOW64_32KEY}) {
    const registry::key key(registry::key_path(win::HKEY_LOCAL_MACHINE, view, 0, product_key));
    std::wstring folder;
    // A view with no readable string moves on to the next view.
    if (!registry::read_string_value(folder, key, value_name)) continue;
    // A value that fails the safe-root check, such as a relative path or one that climbs with
    // "..", also moves on to the next view. The value returned is safe_root_folder's result, not
    // the raw text.
    if (std::optional<std::wstring> root = product::safe_root_folder(folder)) return root;
  }
  return std::nullopt;
}

void reset_product_keys_ForTesting() {
  // Must list every once_value above, or a cache left out keeps its value from one test to the
  // next.
  for (internal::once_value<std::wstring>* cache :
       {&g_company_key, &g_current_product_key, &g_persistent_storage_key, &g_data_folder,
        &g_persistent_data_folder, &g_program_folder, &g_program_folder_x86, &g_settings_ini_name})
    cache->reset_ForTesting();
}

}  // namespace vrl
