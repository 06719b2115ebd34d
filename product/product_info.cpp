/*
 * Builds and holds the process-wide product record. get_product_info hands load_product_identity
 * to a product_info_cell kept in a long-lived singleton, and the cell runs it once and publishes
 * the result through an atomic pointer. build_product_info splits a product id at its first dash
 * and looks the brand up in the brand table. It copies that row's names, then sets the platform
 * flag either directly or from the registry. The test hooks replace the record held by that same
 * cell.
 */
#include "product/product_info.h"

#include "core/process/lifetime.h"
#include "core/registry/registry.h"
#include "platform/registry.h"

namespace vrl {

namespace {

// The platform flag of a product outside brands 5 and 6. Any failure,
// whatever its kind, reads as "off".
bool read_platform_flag(std::wstring_view brand_name) {
  // Opening the key or reading the value may throw. Catching std::exception makes a refused open,
  // a missing key and a failed read all give false.
  try {
    const registry::key storage(win::HKEY_CLASSES_ROOT,
                                std::wstring(brand_name) + L"PersistentStorage");
    std::uint32_t enabled = 0;
    // True only when the read succeeds and the stored DWORD is non-zero, so a stored 0 reads as
    // off.
    return registry::read_dword_value(enabled, storage, L"MirethEnabled") && enabled != 0;
  } catch (const std::exception&) {
    return false;
  }
}

// With the basic objects (locks, thread statistics): destroyed after every
// module, so that no module meets it gone while it shuts down.
constexpr std::uint32_t product_info_longevity = 10;

constinit lifetime::basic_singleton<internal::product_info_cell,
                                    lifetime::const_longevity_traits<product_info_longevity>>
    g_product_info;

}  // namespace

void set_product_info_ForTesting(product_info record) {
  g_product_info.get().set_ForTesting(std::make_unique<const product_info>(std::move(record)));
}

void reset_product_info_ForTesting() { g_product_info.get().set_ForTesting(nullptr); }

const product_info& get_product_info() { return g_product_info.get().get(&load_product_identity); }

Brand brand_of_product_id(std::wstring_view product_id) {
  const Brand brand = brand_from_id_prefix(product_id);
  // A text whose prefix names no brand falls back to the running product's brand, and this call
  // builds the record if nothing has built it yet.
  return brand != Brand::unknown ? brand : get_product_info().brand;
}

std::wstring get_brand_short_name() { return get_brand_short_name(get_product_info().brand); }

product_info build_product_info(std::wstring_view product_id, std::wstring_view module_id) {
  product_info info;
  info.product_id = product_id;
  info.module_id = module_id;

  // Only the text before the first dash names the brand: "kyo-opt" gives "kyo". An id without a
  // dash, such as "vorel", stays Brand::unknown.
  const std::size_t dash = product_id.find(L'-');
  if (dash != std::wstring_view::npos) info.brand = brand_from_id(product_id.substr(0, dash));

  if (info.brand != Brand::unknown) {
    const brand_record& row = get_brand_record(info.brand);
    info.prefix = row.prefix;
    info.brand_id = row.brand_id;
    info.key_prefix = row.key_prefix;
    info.company_name = row.company_name;
    info.brand_name = row.brand_name;
    info.company_full_name = row.company_full_name;
    // Brand numbers start at 1, so the first brand gets index 0. An unknown brand skips this whole
    // block and keeps the default 0.
    info.brand_index = static_cast<std::int32_t>(info.brand) - 1;
  }

  // For Brand::unknown, brand_name is empty, so the flag is read from the bare key
  // "PersistentStorage".
  if (info.brand == Brand::lunet || info.brand == Brand::brisca)
    info.platform_enabled = true;
  else
    info.platform_enabled = read_platform_flag(info.brand_name);
  return info;
}

namespace internal {

void product_info_cell::set_ForTesting(std::unique_ptr<const product_info> record) {
  const std::lock_guard lock(build_mutex_);
  storage_ = std::move(record);
  built_.store(storage_.get(), std::memory_order_release);
}

const product_info& product_info_cell::get(const std::function<product_info()>& load) {
  // Once built_ is set, readers take no lock. The acquire load pairs with the release store, so
  // the record's fields are visible to them.
  if (const product_info* built = built_.load(std::memory_order_acquire)) return *built;
  const std::lock_guard lock(build_mutex_);
  // Checked again under the lock, so a thread that waited here finds the record another thread
  // built. If load throws, storage_ stays null and the exception goes to this caller, so the next
  // call loads again.
  if (storage_ == nullptr) {
    storage_ = std::make_unique<const product_info>(load());
    built_.store(storage_.get(), std::memory_order_release);
  }
  return *storage_;
}

}  // namespace internal

}  // namespace vrl
