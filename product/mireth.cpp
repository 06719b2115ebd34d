/*
 * Builds the platform's registry key, its data and common-files roots and each product's framework
 * ini path, and reads product folders, a registry subkey, group membership and the edition out of
 * that ini. Each getter rebuilds its path from a registry override or from well-known folders plus
 * a company name. Each ini read loads the file again through product_files::load_ini, so the only
 * state kept between calls is the lazily built definitions product id. Folder values pass through
 * product::safe_root_folder or safe_relative_folder, and a rejected value becomes an empty string
 * that callers treat as missing.
 */
#include "product/mireth.h"

#include "core/exceptions.h"
#include "core/files/known_folders.h"
#include "core/process/environment.h"
#include "core/process/os_version.h"
#include "core/registry/registry.h"
#include "core/text/text.h"
#include "product/folder_values.h"
#include "product/internal/once_value.h"
#include "product/product_files.h"
#include "product/product_info.h"

namespace vrl {

namespace {

// Filled on the first get_defs_product_id call and kept until reset_mireth_ForTesting clears it.
internal::once_value<std::wstring> g_defs_product_id;

std::wstring company_of(Brand brand) {
  // Brand::unknown takes the running program's company from get_product_info; any other brand uses
  // that brand's own company name, so paths of another brand's platform can be built.
  return brand == Brand::unknown ? get_product_info().company_name : get_brand_company_name(brand);
}

// A root override of the platform key, when present and safe.
std::wstring platform_override(Brand brand, std::wstring_view value_name) {
  std::wstring value;
  const registry::key key(win::HKEY_LOCAL_MACHINE, get_mireth_registry_key(brand));
  // When the value cannot be read the result is empty, and callers fall back to their default
  // root.
  if (!registry::read_string_value(value, key, value_name)) return {};
  // A value that safe_root_folder rejects also gives empty, so an unusable override is ignored
  // rather than used.
  return product::safe_root_folder(value).value_or(std::wstring());
}

// A string of the product's framework ini; the default when the file,
// section or key is missing.
std::wstring framework_value(std::wstring_view product_id, std::wstring_view section,
                             std::wstring_view key, std::wstring_view default_value = {}) {
  ini::IniFile file;
  // Any load failure, a missing file included, gives the default; nothing is cached, so every call
  // reads the file again.
  if (!product_files::load_ini(file, get_mireth_ini_path(product_id)))
    return std::wstring(default_value);
  return file.get_section(section).get_string(key, default_value);
}

std::int32_t framework_int(std::wstring_view product_id, std::wstring_view section,
                           std::wstring_view key, std::int32_t default_value) {
  ini::IniFile file;
  // Same path and fallback as framework_value, for integers; callers choose the default that means
  // "unknown", such as -1 for the edition or 0 for group membership.
  if (!product_files::load_ini(file, get_mireth_ini_path(product_id))) return default_value;
  return file.get_section(section).get_int(key, default_value);
}

// A folder part of the framework ini, empty unless it is a safe relative
// path.
std::wstring relative_folder(std::wstring_view product_id, std::wstring_view section,
                             std::wstring_view key) {
  // Whatever safe_relative_folder rejects turns into empty, the same result as an absent key.
  return product::safe_relative_folder(framework_value(product_id, section, key))
      .value_or(std::wstring());
}

std::wstring company_data_folder() {
  // Uses the running program's company, not the brand of any product id, unlike
  // get_mireth_program_dir and get_mireth_product_registry_subkey.
  return join_path(files::get_special_folder(win::CSIDL_COMMON_APPDATA),
                   get_product_info().company_name);
}

}  // namespace

std::wstring read_mireth_value(std::wstring_view product_id, std::wstring_view section,
                               std::wstring_view key) {
  return framework_value(product_id, section, key);
}

std::wstring get_mireth_registry_key(Brand brand) {
  return L"SYSTEM\\Software\\" + company_of(brand) + L"\\Mireth";
}

std::wstring get_mireth_data_root(Brand brand) {
  // An override is used as soon as it passes the safety check; nothing checks that the folder
  // exists.
  std::wstring folder = platform_override(brand, L"OverrideDataFolder");
  if (!folder.empty()) return folder;
  return join_path(
      join_path(files::get_special_folder(win::CSIDL_COMMON_APPDATA), company_of(brand)),
      L"Mireth");
}

std::wstring get_mireth_common_files_root(Brand brand) {
  std::wstring folder = platform_override(brand, L"OverrideProgramFolder");
  if (!folder.empty()) return folder;
  // The native platform's common files directory, then the company, then "Mireth"; the data root
  // takes the same shape under common app data.
  return join_path(
      join_path(files::get_common_files_directory(environment::os_version::native_platform()),
                company_of(brand)),
      L"Mireth");
}

std::wstring get_mireth_ini_path(std::wstring_view product_id) {
  // The brand comes from the product id, so a product of another brand is looked up under that
  // brand's data root: root D and id P give D/P/mireth.ini.
  return join_path(join_path(get_mireth_data_root(brand_of_product_id(product_id)), product_id),
                   L"mireth.ini");
}

std::wstring get_mireth_product_dir(std::wstring_view product_id) {
  // The product's own section is named after its id.
  return relative_folder(product_id, product_id, L"product-dir");
}

std::wstring get_mireth_program_dir(std::wstring_view product_id) {
  const std::wstring product_dir = get_mireth_product_dir(product_id);
  // Without a product-dir there is no program dir, even when company-install-path is set.
  if (product_dir.empty()) return {};
  std::optional<std::wstring> install_path =
      product::safe_root_folder(framework_value(product_id, product_id, L"company-install-path"));
  if (!install_path) {
    install_path =
        join_path(files::get_program_files_directory(environment::os_version::native_platform()),
                  get_brand_company_name(brand_of_product_id(product_id)));
  }
  return join_path(*install_path, product_dir);
}

std::wstring get_mireth_data_dir(std::wstring_view product_id, std::wstring_view module_id) {
  // A module's own data-dir wins when it is given and accepted; otherwise the product's values are
  // tried.
  if (!module_id.empty()) {
    const std::wstring data_dir = relative_folder(product_id, module_id, L"data-dir");
    if (!data_dir.empty()) return join_path(company_data_folder(), data_dir);
  }
  // Fallback order: program-data-dir, then product-dir. With only product-dir "X", the result is
  // <common app data>/<running company>/X.
  std::wstring part = relative_folder(product_id, product_id, L"program-data-dir");
  if (part.empty()) part = get_mireth_product_dir(product_id);
  if (part.empty()) return {};
  return join_path(company_data_folder(), part);
}

std::wstring get_mireth_product_registry_subkey(std::wstring_view product_id,
                                                std::wstring_view module_id) {
  // With a module id only the module's "reg-key" is read; the product's "product-reg-key" is not
  // used as a fallback.
  const std::wstring value = module_id.empty()
                                 ? framework_value(product_id, product_id, L"product-reg-key")
                                 : framework_value(product_id, module_id, L"reg-key");
  if (value.empty()) return {};
  // A value "A\B" for a product of brand C gives "Software\<company of C>\A\B".
  return L"Software\\" + get_brand_company_name(brand_of_product_id(product_id)) + L"\\" + value;
}

bool is_in_mireth_group(std::wstring_view product_id, std::wstring_view component) {
  // A missing ini, section or key reads as 0, so the component is outside the group.
  return framework_int(product_id, std::wstring(product_id) + L".groups", component, 0) != 0;
}

std::int32_t get_mireth_edition(std::wstring_view product_id) {
  return framework_int(product_id, std::wstring(product_id) + L".product", L"Edition", -1);
}

std::wstring get_product_mireth_common_files_dir(std::wstring_view product_id) {
  // An empty id is refused before any path is built.
  if (product_id.empty())
    throw exceptions::error("Empty product id for get_product_mireth_common_files_dir.");
  return join_path(get_mireth_common_files_root(brand_of_product_id(product_id)), product_id);
}

std::wstring get_defs_product_id() {
  // The lambda runs only when no value is held; later calls return the stored id.
  return g_defs_product_id.get([] { return get_brand_id(get_product_info().brand) + L"-av-vps"; });
}

void reset_mireth_ForTesting() { g_defs_product_id.reset_ForTesting(); }

}  // namespace vrl
