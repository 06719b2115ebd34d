// The vendor's product platform ("Mireth"): its registry key with override
// folders, and the framework ini "mireth.ini" that each platform product
// keeps in the platform's data folder, from which platform products take
// their folders, registry key, component groups and edition.
//
//   platform key     HKLM "SYSTEM\Software\<company>\Mireth" (no view flag):
//                    "OverrideDataFolder", "OverrideProgramFolder"
//   data root        the override, else <common app data>/<company>/Mireth
//   common files     the override, else <native common files>/<company>/Mireth
//   framework ini    <data root of the id's brand>/<product id>/mireth.ini
//
// Nothing is cached but the definitions product id: every call reads the
// registry and the ini again, so a product update is seen at once. Missing
// files, sections, keys and overrides give the defaults; folder values that
// are not safe (folder_values.h) count as missing. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "product/brand_tables.h"

namespace vrl {

std::wstring get_mireth_registry_key(Brand brand);
std::wstring get_mireth_data_root(Brand brand);
std::wstring get_mireth_common_files_root(Brand brand);
std::wstring get_mireth_ini_path(std::wstring_view product_id);

// A string of the product's framework ini, empty when the file, section or
// key is missing.
std::wstring read_mireth_value(std::wstring_view product_id, std::wstring_view section,
                               std::wstring_view key);
// "product-dir" of the product's section, empty when missing.
std::wstring get_mireth_product_dir(std::wstring_view product_id);
// "company-install-path" joined with "product-dir"; empty without the latter.
std::wstring get_mireth_program_dir(std::wstring_view product_id);
// The company data folder joined with the module's "data-dir", else with
// the product's "program-data-dir", else with its "product-dir"; empty when
// all are missing.
std::wstring get_mireth_data_dir(std::wstring_view product_id, std::wstring_view module_id);
// "Software\<company>\" + "product-reg-key" (no module id) or the module's
// "reg-key"; empty when missing.
std::wstring get_mireth_product_registry_subkey(std::wstring_view product_id,
                                                std::wstring_view module_id);
// The component's integer in section <product id>.groups is not 0.
bool is_in_mireth_group(std::wstring_view product_id, std::wstring_view component);
// "Edition" of section <product id>.product, -1 when unknown.
std::int32_t get_mireth_edition(std::wstring_view product_id);
// <common files root of the id's brand>/<product id>. Throws
// exceptions::error for an empty id.
std::wstring get_product_mireth_common_files_dir(std::wstring_view product_id);
// The running brand's id + "-av-vps" (cached).
std::wstring get_defs_product_id();

void reset_mireth_ForTesting();

}  // namespace vrl
