// Who the running product is: the process-wide product_info, read once from
// "ProductId" and "ModuleId" of the program's own version block, and the
// look-ups that depend on it.
//
// get_product_info() builds the record on its first call, from any thread
// (one thread builds, the others wait); a failed build is raised to that
// caller and the next call tries again. Once built the record never changes
// and is read without locks until the process exits (it is destroyed with
// the basic objects, after every module).
//
// Traps: every caller depends on the program carrying a "ProductId"; the
// platform flag is read from the registry store (HKEY_CLASSES_ROOT, which
// here is the machine-wide classes hive only).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/process/resources.h"
#include "platform/win32.h"
#include "product/brand_tables.h"

namespace vrl {

struct product_info {
  Brand brand = Brand::unknown;   // 0 to 6
  std::wstring product_id;        // "ProductId" as read
  std::wstring module_id;         // "ModuleId" as read; may be empty
  bool platform_enabled = false;  // the vendor's product platform is in use
  std::wstring prefix;            // three-letter brand prefix, "vrl"
  std::wstring brand_id;          // the product id's part before the dash
  std::wstring key_prefix;        // starts registry key names, "Vorel"
  std::wstring company_name;      // company key under SOFTWARE, data folders
  std::wstring brand_name;        // display name in texts and report headers
  std::wstring company_full_name;
  std::int32_t brand_index = 0;  // brand number minus one; 0 when unknown
  // Per-brand identifiers. Nothing in this program reads them and no values
  // are known for them, so they stay zero for every brand.
  std::array<win::GUID, 2> brand_guids{};
};

// The process-wide record, built on the first call by load_product_identity.
const product_info& get_product_info();

// The resources of one loaded object, as read_version_string takes them:
// the table its build step embedded, or null when it has none. The program
// links the framework statically, so the executable is both the main module
// and the one that holds this code.
using module_resources = const files::embedded_resource_table*;
module_resources program_module_resources() noexcept;

// The string `name` of the module's version block: (true, its text), or
// (false, the failure's message): "There is no resource section in module",
// "Resource section is empty", or "Unable to determine product identifier
// from resources!" when no version block holds the string. With `optional`
// a missing string (or version block) is (true, empty). Of several version
// blocks the one with the lowest id is read. Never throws but
// std::bad_alloc.
std::pair<bool, std::wstring> read_version_string(module_resources module, std::wstring_view name,
                                                  bool optional);

// Reads "ModuleId" (optional) and "ProductId" of the program's version
// block and builds the record: when the main module exports
// on_vorel_dll_unload, its non-empty "ModuleId" wins over this module's.
// Throws exceptions::error (-1, the reader's message) when a read fails.
product_info load_product_identity();

// The record for a product id and module id. Brands 5 and 6 run on the
// platform without further reading; for every other brand (0 included) the
// flag is the DWORD "MirethEnabled" of HKEY_CLASSES_ROOT\<brand_name>
// "PersistentStorage" (no separator), not 0; anything unreadable counts as
// 0. Never throws but std::bad_alloc.
product_info build_product_info(std::wstring_view product_id, std::wstring_view module_id);

// The brand `product_id` begins with (brand_from_id_prefix); for an empty
// text or one that names no brand, the running product's brand.
Brand brand_of_product_id(std::wstring_view product_id);

// The short name of the running brand ("Vorel", "Antivirus" or empty).
std::wstring get_brand_short_name();

// The running product's record for a test, until reset_product_info_ForTesting.
void set_product_info_ForTesting(product_info record);
void reset_product_info_ForTesting();

namespace internal {

// load_product_identity over given modules; `main_exports_unload_hook`
// tells whether the main module exports on_vorel_dll_unload.
product_info load_product_identity(bool main_exports_unload_hook, module_resources main_module,
                                   module_resources this_module);

// Holds a record built once: the first caller of get() runs `load` while
// later callers wait; when `load` throws, the exception goes to that caller
// and the cell stays empty for the next one. Reads after the build take no
// lock. Thread-safe.
class product_info_cell {
 public:
  const product_info& get(const std::function<product_info()>& load);
  // Replaces the record (none: empty again). No reader may hold the old one.
  void set_ForTesting(std::unique_ptr<const product_info> record);

 private:
  std::mutex build_mutex_;
  std::unique_ptr<const product_info> storage_;  // guarded by build_mutex_
  std::atomic<const product_info*> built_{nullptr};
};

}  // namespace internal

}  // namespace vrl
