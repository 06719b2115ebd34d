/*
 * Tests build_product_info against a temporary registry store whose fault log records registry
 * calls and can refuse them. It also tests product_info_cell's one-time build by itself, once with
 * a loader that fails first and once with eight concurrent first callers.
 */
#include "product/product_info.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/registry/registry.h"
#include "platform/registry.h"
#include "platform/testing/registry_testing.h"

namespace vrl {
namespace {

using registry_store::operation;

class BuildProductInfo : public ::testing::Test {
 protected:
  // Sets a value below HKEY_CLASSES_ROOT, creating its key.
  void put(const std::wstring& path, const wchar_t* name, win::DWORD type,
           const std::string& data) {
    win::HKEY key{};
    ASSERT_EQ(
        win::reg_create_key(win::HKEY_CLASSES_ROOT, path, 0, win::KEY_SET_VALUE, &key, nullptr),
        win::ERROR_SUCCESS);
    EXPECT_EQ(
        win::reg_set_value(key, name, type, data.data(), static_cast<win::DWORD>(data.size())),
        win::ERROR_SUCCESS);
    win::reg_close_key(key);
  }
  void put_flag(const std::wstring& path, std::uint32_t value) {
    // Writes the four bytes of the value as they sit in memory, the layout a REG_DWORD holds.
    put(path, L"MirethEnabled", win::REG_DWORD,
        std::string(reinterpret_cast<const char*>(&value), sizeof value));
  }

  registry_store::temporary_store store_;
};

TEST_F(BuildProductInfo, FillsTheBrandFieldsFromTheProductId) {
  const product_info info = build_product_info(L"kyo-opt", L"module");
  EXPECT_EQ(info.brand, Brand::kyo);
  EXPECT_EQ(info.product_id, L"kyo-opt");
  EXPECT_EQ(info.module_id, L"module");
  EXPECT_EQ(info.prefix, L"kyo");
  EXPECT_EQ(info.brand_id, L"kyo");
  EXPECT_EQ(info.key_prefix, L"Kyo");
  EXPECT_EQ(info.company_name, L"Kyo");
  EXPECT_EQ(info.brand_name, L"Kyo");
  EXPECT_EQ(info.company_full_name, L"Kyo Technologies");
  // kyo is the second brand, so its index is 1; vorel, the first brand, gets 0 below.
  EXPECT_EQ(info.brand_index, 1);
  EXPECT_FALSE(info.platform_enabled);

  const product_info vorel = build_product_info(L"vorel-av", L"");
  EXPECT_EQ(vorel.brand, Brand::vorel);
  EXPECT_EQ(vorel.prefix, L"vrl");
  EXPECT_EQ(vorel.company_name, L"Vorel Software");
  EXPECT_EQ(vorel.brand_index, 0);
}

TEST_F(BuildProductInfo, UnknownBrandsLeaveEveryBrandFieldEmpty) {
  // Brand prefixes are matched with their case and only before a dash. "Vorel-av", "vorels-av" and
  // "vorel" name no brand, and neither does the empty id.
  for (const wchar_t* id : {L"Vorel-av", L"vorels-av", L"PlaceholderBrand-av", L"vorel", L""}) {
    const product_info info = build_product_info(id, L"");
    EXPECT_EQ(info.brand, Brand::unknown) << id;
    EXPECT_EQ(info.product_id, id);
    EXPECT_TRUE(info.prefix.empty() && info.brand_id.empty() && info.key_prefix.empty() &&
                info.company_name.empty() && info.brand_name.empty() &&
                info.company_full_name.empty())
        << id;
    EXPECT_EQ(info.brand_index, 0);
  }
}

TEST_F(BuildProductInfo, LunetAndBriscaRunOnThePlatformWithoutReadingTheRegistry) {
  for (const wchar_t* id : {L"lunet-family", L"brisca-av"}) {
    // The log is cleared before each id, so an empty call list shows that this build made no
    // registry call at all.
    store_.faults().clear();
    EXPECT_TRUE(build_product_info(id, L"").platform_enabled) << id;
    EXPECT_TRUE(store_.faults().calls().empty()) << id;
  }
}

TEST_F(BuildProductInfo, ThePlatformFlagComesFromTheBrandsPersistentStorageKey) {
  put_flag(L"VorelPersistentStorage", 1);
  put_flag(L"TibrolPersistentStorage", 0);
  // An unknown brand has an empty brand_name, so its flag lives under this bare key.
  put_flag(L"PersistentStorage", 7);  // the key of an unknown brand
  // Holds the same bytes as a DWORD 1, but stored as REG_SZ; the velquist case below expects off.
  put(L"VelquistPersistentStorage", L"MirethEnabled", win::REG_SZ, std::string("1\0\0\0", 4));
  struct Case {
    const wchar_t* id;
    bool enabled;
  };
  // kyo has no key and reads off. "vorel" and "Vorel-av" are Brand::unknown, so they read the bare
  // key holding 7 and are on.
  const Case cases[] = {
      {L"vorel-av", true}, {L"tibrol-av", false}, {L"velquist-av", false},
      {L"kyo-av", false},  {L"vorel", true},      {L"Vorel-av", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_product_info(c.id, L"").platform_enabled, c.enabled) << c.id;
  }
  // "vorel" without a dash is brand 0: it read the bare "PersistentStorage".
  store_.faults().clear();
  build_product_info(L"vorel", L"");
  bool read_bare_key = false;
  // Looks through every recorded open for the HKEY_CLASSES_ROOT path with nothing before
  // "PersistentStorage".
  for (const auto& call : store_.faults().calls(operation::open))
    read_bare_key |=
        call.root == registry_store::hive::classes_root && call.path == L"PersistentStorage";
  EXPECT_TRUE(read_bare_key);
}

TEST_F(BuildProductInfo, ARefusedPlatformFlagReadsAsOff) {
  put_flag(L"VorelPersistentStorage", 1);
  // The value exists and is 1, so only the refused read turns the result off. The second refusal
  // makes the open itself fail.
  store_.faults().refuse(operation::read_values, L"VorelPersistentStorage");
  EXPECT_FALSE(build_product_info(L"vorel-av", L"").platform_enabled);
  store_.faults().clear();
  store_.faults().refuse(operation::open, L"VorelPersistentStorage", win::ERROR_REGISTRY_CORRUPT);
  EXPECT_FALSE(build_product_info(L"vorel-av", L"").platform_enabled);
}

TEST(ProductInfoCell, AFailedBuildIsRaisedAndTheNextCallTriesAgain) {
  internal::product_info_cell cell;
  int loads = 0;
  auto load = [&]() -> product_info {
    // Only the first call throws; every later call returns a record.
    if (++loads == 1) throw std::runtime_error("first build fails");
    product_info info;
    info.product_id = L"vorel-av";
    return info;
  };
  EXPECT_THROW(cell.get(load), std::runtime_error);
  EXPECT_EQ(cell.get(load).product_id, L"vorel-av");
  // A built record is returned by reference with no further load, so two calls give one address
  // and loads stays at 2.
  EXPECT_EQ(&cell.get(load), &cell.get(load));
  EXPECT_EQ(loads, 2);
}

TEST(ProductInfoCell, ConcurrentFirstCallersShareOneBuild) {
  internal::product_info_cell cell;
  std::atomic<int> loads{0};
  auto load = [&] {
    ++loads;
    product_info info;
    info.product_id = L"kyo-av";
    return info;
  };
  std::vector<const product_info*> seen(8);
  std::vector<std::thread> threads;
  // All eight threads can reach get before any record exists. Only one of them runs load, and the
  // others wait on the mutex.
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = &cell.get(load); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(loads.load(), 1);
  // Every thread saw the same record, built by one load.
  for (const product_info* info : seen) EXPECT_EQ(info, seen[0]);
}

}  // namespace
}  // namespace vrl
