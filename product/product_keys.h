// Where the installed product lives: its company and product registry keys,
// the persistent-storage key, and its data, program, 32-bit program and
// persistent data folders, derived from the running product's identity
// (product_info) and the registry.
//
// Products of the vendor's platform take key and folders from their
// framework ini first (mireth.h); all others read "DataFolder" and
// "ProgramFolder" of their product key under HKEY_LOCAL_MACHINE, in three
// views in this order: the process's own (here the 64-bit one), the 64-bit
// view, the 32-bit view; the first readable value that is a safe root
// (folder_values.h) wins.
//
// Registry paths are "\"-separated below their hive; folders are native
// paths. The cached values are computed by their first caller and never
// refreshed; a computation that throws leaves its cache empty, so the next
// call computes again. Any thread may call anything here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/registry/registry.h"

namespace vrl {

// "SOFTWARE\" + company name (cached).
std::wstring get_company_registry_key();

// "SOFTWARE\<company>\<product name>" of a product id; the platform key for
// the platform's own type (14), the framework ini's key for platform
// products that have one. Throws exceptions::fatal (192, "Unable to
// determine registry subkey for product '{}'!") when company or product
// name is empty.
std::wstring get_product_registry_subkey(std::wstring_view product_id, std::wstring_view module_id);
// The same with the running product's module id.
std::wstring get_product_registry_key(std::wstring_view product_id);
// The running product's key (cached).
std::wstring get_current_product_registry_key();
// key prefix + "PersistentStorage", directly under HKEY_CLASSES_ROOT (cached).
std::wstring get_persistent_storage_key_name();

// The running product's key under HKEY_LOCAL_MACHINE, read-only in the
// 64-bit view. Throws the registry's exceptions when it cannot be opened.
registry::key_handle open_current_product_registry_key();
// A key under HKEY_CURRENT_USER (`current_user`) or HKEY_LOCAL_MACHINE,
// opened with `access`. Throws the registry's exceptions.
registry::key_handle open_hive_key(bool current_user, std::wstring_view sub_key,
                                   win::REGSAM access);

// The common application-data folder + company name (not cached).
std::wstring get_company_data_root();
// The running product's data folder (cached).
std::wstring get_current_product_data_folder();
// company data root / "Persistent Data" / short name (cached).
std::wstring get_product_persistent_data_folder();
// The running product's program folder (cached). Throws exceptions::error
// (192, "Unable to determine program folder of product '{}'!").
std::wstring get_current_product_program_folder();
// The program folder's "x86" on a 64-bit system, else the program folder.
std::wstring get_current_product_program_folder_x86();
// "vorel5.ini" for brand 1, else "settings.ini" (cached).
std::wstring get_product_settings_ini_name();

// The DWORD value, or `default_value` when it cannot be read.
std::uint32_t read_dword_or_default(const registry::key& key, std::wstring_view name,
                                    std::uint32_t default_value);

// A folder value of a product key under HKEY_LOCAL_MACHINE in the three
// views; none when no view has a readable, safe value.
std::optional<std::wstring> read_product_folder_value(std::wstring_view product_key,
                                                      std::wstring_view value_name);

// Forgets every cached key and folder of this file.
void reset_product_keys_ForTesting();

}  // namespace vrl
