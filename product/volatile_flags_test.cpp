#include "product/volatile_flags.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/log/log.h"
#include "core/registry.h"
#include "core/testing/log_fixture.h"
#include "core/testing/memory_stream.h"
#include "testing/installed_product.h"

namespace vrl {
namespace {

using testing::InstalledProduct;
using testing::product_variant;
constexpr win::HKEY HKLM = win::HKEY_LOCAL_MACHINE;
const std::wstring kRoot = L"SOFTWARE\\Mireth_Volatile";

// The default logger's lines while it lives.
class LogCapture {
 public:
  LogCapture() : logger_(log::detail::LogModuleInterface::get()->CreateLogger()) {
    logger_->SetStream(stream_.file(), log::level::debug);
    swap_.emplace(logger_);
  }
  bool has(std::string_view level_and_tag, std::string_view message) {
    const std::string text = stream_.text();
    std::size_t at = 0;
    while ((at = text.find(level_and_tag, at)) != std::string::npos) {
      const std::size_t end = text.find('\n', at);
      if (text.substr(at, end - at).find(message) != std::string::npos) return true;
      ++at;
    }
    return false;
  }

 private:
  testing::MemoryStream stream_;
  std::shared_ptr<log::ILogger> logger_;
  std::optional<testing::DefaultLoggerSwap> swap_;
};

// A key is volatile when a non-volatile child is refused under it.
bool is_volatile(const std::wstring& path) {
  win::HKEY child{};
  const win::LSTATUS status =
      win::reg_create_key(HKLM, path + L"\\probe-of-the-test", 0, win::KEY_ALL_ACCESS, &child);
  if (status == 0) {
    win::reg_close_key(child);
    win::reg_delete_key(HKLM, path + L"\\probe-of-the-test", 0);
  }
  return status == static_cast<win::LSTATUS>(win::ERROR_CHILD_MUST_BE_VOLATILE);
}

std::vector<std::wstring> subkeys(const std::wstring& path) {
  return registry::key(HKLM, path).enum_subkeys();
}

// A non-volatile Mireth_Volatile key with two flags and a value under another name.
void lay_out_non_volatile(InstalledProduct& p) {
  p.delete_key(HKLM, kRoot);
  p.set_dword(HKLM, kRoot + L"\\lunet-av", L"", 1);
  p.set_string(HKLM, kRoot + L"\\lunet-av", L"Reason", L"update");
  p.set_dword(HKLM, kRoot + L"\\other", L"", 0);
  p.set_dword(HKLM, kRoot + L"\\other", L"Count", 7);
  p.set_dword(HKLM, kRoot, L"Top", 3);
}

TEST(VolatileFlagsTest, AFlagIsSetWhenItsValueIsOne) {
  InstalledProduct p(product_variant::platform);
  LogCapture log;
  EXPECT_TRUE(get_mireth_volatile_flag(L"lunet-av", L""));
  EXPECT_TRUE(log.has("[debug  ] [mireth_fwk ]", "Mireth_Volatile is volatile"));
  p.set_dword(HKLM, kRoot + L"\\lunet-av", L"", 2);
  EXPECT_FALSE(get_mireth_volatile_flag(L"lunet-av", L""));
  EXPECT_FALSE(get_mireth_volatile_flag(L"missing", L""));
  EXPECT_EQ(is_mireth_volatile_key_volatile(HKLM), true);
  EXPECT_TRUE(is_volatile(kRoot));
  EXPECT_EQ(subkeys(kRoot), (std::vector<std::wstring>{L"lunet-av"}));  // no test key left

  p.faults().set_hook([](const registry_store::call& c) -> win::LSTATUS {
    return c.op == registry_store::operation::create ? 5 : 0;
  });
  EXPECT_EQ(is_mireth_volatile_key_volatile(HKLM), std::nullopt);
  EXPECT_TRUE(log.has("[warning] [mireth_fwk ]", "Could not create testing volatile key 5"));
  p.faults().clear();

  p.delete_key(HKLM, kRoot);
  EXPECT_EQ(is_mireth_volatile_key_volatile(HKLM), std::nullopt);
  EXPECT_FALSE(get_mireth_volatile_flag(L"lunet-av", L""));
}

TEST(VolatileFlagsTest, ANonVolatileKeyIsRebuiltVolatileWithEverythingItHeld) {
  InstalledProduct p(product_variant::platform);
  lay_out_non_volatile(p);
  ASSERT_FALSE(is_volatile(kRoot));

  LogCapture log;
  EXPECT_TRUE(get_mireth_volatile_flag(L"lunet-av", L""));  // read before the repair
  EXPECT_TRUE(log.has("[error  ] [mireth_fwk ]", "Mireth_Volatile is NOT volatile!!!"));

  EXPECT_TRUE(is_volatile(kRoot));
  EXPECT_EQ(subkeys(kRoot), (std::vector<std::wstring>{L"lunet-av", L"other"}));
  const registry::key flag(HKLM, kRoot + L"\\lunet-av");
  EXPECT_EQ(flag.get_dword(L""), 1u);
  EXPECT_EQ(flag.get_string(L"Reason"), L"update");
  const registry::key other(HKLM, kRoot + L"\\other");
  EXPECT_EQ(other.get_dword(L""), 0u);  // kept, not set to 1
  EXPECT_EQ(other.get_dword(L"Count"), 7u);
  EXPECT_EQ(registry::key(HKLM, kRoot).get_dword(L"Top"), 3u);
}

TEST(VolatileFlagsTest, TheRepairDropsTestKeysAndDeletesNothingItCannotRead) {
  InstalledProduct p(product_variant::platform);
  lay_out_non_volatile(p);
  // A probe whose test key cannot be deleted, and one left by an earlier run.
  p.create_key(HKLM, kRoot + L"\\test-left-over", false);
  p.faults().set_hook([](const registry_store::call& c) -> win::LSTATUS {
    return c.op == registry_store::operation::delete_key &&
                   c.path.starts_with(L"SOFTWARE\\Mireth_Volatile\\test-")
               ? static_cast<win::LSTATUS>(win::ERROR_ACCESS_DENIED)
               : 0;
  });
  EXPECT_TRUE(get_mireth_volatile_flag(L"lunet-av", L""));
  p.faults().clear();
  EXPECT_TRUE(is_volatile(kRoot));
  EXPECT_EQ(subkeys(kRoot), (std::vector<std::wstring>{L"lunet-av", L"other"}));

  // A sub-key that cannot be read: nothing is deleted.
  lay_out_non_volatile(p);
  p.faults().refuse(registry_store::operation::read_values, kRoot + L"\\other");
  rebuild_mireth_volatile_key(HKLM);
  p.faults().clear();
  EXPECT_FALSE(is_volatile(kRoot));
  EXPECT_EQ(registry::key(HKLM, kRoot + L"\\other").get_dword(L"Count"), 7u);

  // A key that cannot be deleted stays as it was.
  LogCapture log;
  p.faults().refuse(registry_store::operation::delete_key, kRoot);
  rebuild_mireth_volatile_key(HKLM);
  EXPECT_TRUE(log.has("[warning] [mireth_fwk ]", "Could not delete non-volatile mireth key"));
  p.faults().clear();
  EXPECT_FALSE(is_volatile(kRoot));
  EXPECT_EQ(subkeys(kRoot), (std::vector<std::wstring>{L"lunet-av", L"other"}));
}

TEST(VolatileFlagsTest, SettingAFlagRepairsTheKeyFirst) {
  InstalledProduct p(product_variant::platform);
  lay_out_non_volatile(p);
  set_mireth_volatile_flag(HKLM, L"new-flag", L"Pending");
  EXPECT_TRUE(is_volatile(kRoot));
  EXPECT_TRUE(is_volatile(kRoot + L"\\new-flag"));
  EXPECT_EQ(registry::key(HKLM, kRoot + L"\\new-flag").get_dword(L"Pending"), 1u);
  EXPECT_EQ(registry::key(HKLM, kRoot + L"\\other").get_dword(L"Count"), 7u);
}

}  // namespace
}  // namespace vrl
