/*
 * Tests the reads, checks and repairs of the machine's flag key under HKLM, which the product
 * keeps volatile, against an installed product whose registry calls can be faulted through hooks.
 * Each test first lays out a non-volatile key with known sub-keys and values. It then reads or
 * sets a flag, which may trigger a repair, and checks the key afterwards: that it is volatile, and
 * which sub-keys and values it holds. Log lines are caught by swapping in a logger that writes to
 * memory. The two race tests steer a forked child process and the parent through pipe signals
 * fired from the registry hooks, so each repair stops at a chosen call.
 */
#include "product/volatile_flags.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log/log.h"
#include "core/registry/registry.h"
#include "core/testing/log_fixture.h"
#include "core/testing/memory_stream.h"
#include "platform/registry_backend.h"
#include "platform/testing/registry_testing.h"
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
  // The logger writes debug and above to the memory stream, and it becomes the default logger only
  // once its stream is set, so no early line goes elsewhere.
  LogCapture() : logger_(log::detail::LogModuleInterface::get()->CreateLogger()) {
    logger_->SetStream(stream_.file(), log::level::debug);
    swap_.emplace(logger_);
  }
  // Finds each occurrence of `level_and_tag` and checks only the rest of that line, up to the next
  // newline or the end of the text, for `message`. The tag and the message therefore have to share
  // one log line.
  bool has(std::string_view level_and_tag, std::string_view message) {
    const std::string text = stream_.text();
    std::size_t at = 0;
    while ((at = text.find(level_and_tag, at)) != std::string::npos) {
      const std::size_t end = text.find('\n', at);
      if (text.substr(at, end - at).find(message) != std::string::npos) return true;
      // Moves past the current match, so the search goes on to a later line that carries the same
      // tag.
      ++at;
    }
    return false;
  }

 private:
  // Members are destroyed in reverse order, so `swap_` restores the previous default logger before
  // this stream goes away.
  testing::MemoryStream stream_;
  std::shared_ptr<log::ILogger> logger_;
  std::optional<testing::DefaultLoggerSwap> swap_;
};

// A key is volatile when a non-volatile child is refused under it.
bool is_volatile(const std::wstring& path) {
  win::HKEY child{};
  // Option 0 asks for a non-volatile child, which a volatile parent refuses with the error checked
  // below.
  const win::LSTATUS status =
      win::reg_create_key(HKLM, path + L"\\probe-of-the-test", 0, win::KEY_ALL_ACCESS, &child);
  // When the probe is created, the key was not volatile, and the probe is removed so that later
  // sub-key listings do not see it.
  if (status == 0) {
    win::reg_close_key(child);
    win::reg_delete_key(HKLM, path + L"\\probe-of-the-test", 0);
  }
  // Any other failure, such as a missing key, also counts as not volatile.
  return status == static_cast<win::LSTATUS>(win::ERROR_CHILD_MUST_BE_VOLATILE);
}

// The tests compare this list to vectors in a fixed order, so they rely on the order in which the
// sub-keys are listed.
std::vector<std::wstring> subkeys(const std::wstring& path) {
  return registry::key(HKLM, path).enum_subkeys();
}

// A non-volatile Mireth_Volatile key with two flags and a value under another name.
void lay_out_non_volatile(InstalledProduct& p) {
  // The key is deleted first so that the writes below create it anew through the test helper,
  // which makes it non-volatile, rather than writing into a volatile key.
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
  // The test expects the installed layout to hold lunet-av set to 1, and the read to log that the
  // key is volatile.
  EXPECT_TRUE(get_mireth_volatile_flag(L"lunet-av", L""));
  EXPECT_TRUE(log.has("[debug  ] [mireth_fwk ]", "Mireth_Volatile is volatile"));
  // Only the value 1 counts as set: 2 reads as not set, and so does a flag with no key.
  p.set_dword(HKLM, kRoot + L"\\lunet-av", L"", 2);
  EXPECT_FALSE(get_mireth_volatile_flag(L"lunet-av", L""));
  EXPECT_FALSE(get_mireth_volatile_flag(L"missing", L""));
  EXPECT_EQ(is_mireth_volatile_key_volatile(HKLM), true);
  EXPECT_TRUE(is_volatile(kRoot));
  // The probe that the volatility check creates must be deleted again, or it would show up here as
  // a second sub-key.
  EXPECT_EQ(subkeys(kRoot), (std::vector<std::wstring>{L"lunet-av"}));  // no test key left

  // Every create call fails with status 5, so the check cannot tell either way and reports no
  // answer. The status appears in the warning.
  p.faults().set_hook([](const registry_store::call& c) -> win::LSTATUS {
    return c.op == registry_store::operation::create ? 5 : 0;
  });
  EXPECT_EQ(is_mireth_volatile_key_volatile(HKLM), std::nullopt);
  EXPECT_TRUE(log.has("[warning] [mireth_fwk ]", "Could not create testing volatile key 5"));
  p.faults().clear();

  // With the root key gone, the check has no answer and a flag reads as not set.
  p.delete_key(HKLM, kRoot);
  EXPECT_EQ(is_mireth_volatile_key_volatile(HKLM), std::nullopt);
  EXPECT_FALSE(get_mireth_volatile_flag(L"lunet-av", L""));
}

TEST(VolatileFlagsTest, ANonVolatileKeyIsRebuiltVolatileWithEverythingItHeld) {
  InstalledProduct p(product_variant::platform);
  lay_out_non_volatile(p);
  ASSERT_FALSE(is_volatile(kRoot));

  LogCapture log;
  // The flag is read from the non-volatile key before the repair, so its value still shows; the
  // error line shows that the repair was started.
  EXPECT_TRUE(get_mireth_volatile_flag(L"lunet-av", L""));  // read before the repair
  EXPECT_TRUE(log.has("[error  ] [mireth_fwk ]", "Mireth_Volatile is NOT volatile!!!"));

  EXPECT_TRUE(is_volatile(kRoot));
  // The repair copies each sub-key and value into the rebuilt key: the flag with its extra string,
  // and the second sub-key with its 0 default value and its count.
  EXPECT_EQ(subkeys(kRoot), (std::vector<std::wstring>{L"lunet-av", L"other"}));
  const registry::key flag(HKLM, kRoot + L"\\lunet-av");
  EXPECT_EQ(flag.get_dword(L""), 1u);
  EXPECT_EQ(flag.get_string(L"Reason"), L"update");
  const registry::key other(HKLM, kRoot + L"\\other");
  // A value of 0 is copied as 0, so the repair does not turn every sub-key into a set flag.
  EXPECT_EQ(other.get_dword(L""), 0u);  // kept, not set to 1
  EXPECT_EQ(other.get_dword(L"Count"), 7u);
  EXPECT_EQ(registry::key(HKLM, kRoot).get_dword(L"Top"), 3u);
}

TEST(VolatileFlagsTest, TheRepairDropsTestKeysAndDeletesNothingItCannotRead) {
  InstalledProduct p(product_variant::platform);
  lay_out_non_volatile(p);
  // A probe whose test key cannot be deleted, and one left by an earlier run.
  p.create_key(HKLM, kRoot + L"\\test-left-over", false);
  // Denies the deletion of every key under the root whose name starts with "test-". This covers
  // the leftover key above and any probe the repair makes, so both stay behind until the root
  // itself is rebuilt.
  p.faults().set_hook([](const registry_store::call& c) -> win::LSTATUS {
    return c.op == registry_store::operation::delete_key &&
                   c.path.starts_with(L"SOFTWARE\\Mireth_Volatile\\test-")
               ? static_cast<win::LSTATUS>(win::ERROR_ACCESS_DENIED)
               : 0;
  });
  EXPECT_TRUE(get_mireth_volatile_flag(L"lunet-av", L""));
  p.faults().clear();
  EXPECT_TRUE(is_volatile(kRoot));
  // Neither the undeletable probe nor the leftover key is carried into the rebuilt key.
  EXPECT_EQ(subkeys(kRoot), (std::vector<std::wstring>{L"lunet-av", L"other"}));

  // A sub-key that cannot be read: nothing is deleted.
  lay_out_non_volatile(p);
  // Reading the values of one sub-key fails, so the copy is incomplete and the repair must abort
  // before deleting anything.
  p.faults().refuse(registry_store::operation::read_values, kRoot + L"\\other");
  // Called directly, so the flag read does not run first.
  rebuild_mireth_volatile_key(HKLM);
  p.faults().clear();
  // The key is left non-volatile and its data is still all there.
  EXPECT_FALSE(is_volatile(kRoot));
  EXPECT_EQ(registry::key(HKLM, kRoot + L"\\other").get_dword(L"Count"), 7u);

  // A key that cannot be deleted stays as it was.
  LogCapture log;
  // Deleting the root is refused, so the repair logs a warning and leaves every sub-key where it
  // was.
  p.faults().refuse(registry_store::operation::delete_key, kRoot);
  rebuild_mireth_volatile_key(HKLM);
  EXPECT_TRUE(log.has("[warning] [mireth_fwk ]", "Could not delete non-volatile mireth key"));
  p.faults().clear();
  EXPECT_FALSE(is_volatile(kRoot));
  EXPECT_EQ(subkeys(kRoot), (std::vector<std::wstring>{L"lunet-av", L"other"}));
}

// One-way signals between a test and the child process it forks.
class Signal {
 public:
  // O_CLOEXEC keeps both pipe ends out of any program started by exec. A fork still shares them,
  // which is how the parent and the child signal each other.
  Signal() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  ~Signal() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // Copying is removed so that each descriptor is closed only once.
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Writes one byte; each `wait` takes one byte, so every send is consumed by exactly one wait.
  void send() {
    const char c = 1;
    (void)!::write(fds_[1], &c, 1);
  }
  // False when nothing came within a bound that a working test never
  // reaches, so that a broken one fails instead of hanging.
  bool wait() {
    pollfd p{fds_[0], POLLIN, 0};
    char c = 0;
    // Waits at most 10000 ms for a byte and then reads it. A timeout or a failed read returns
    // false.
    return ::poll(&p, 1, 10000) == 1 && ::read(fds_[0], &c, 1) == 1;
  }

 private:
  // Starts at -1, so the destructor's close calls fail harmlessly when `pipe2` fails.
  int fds_[2] = {-1, -1};
};

// A non-volatile key with `count` flags "flag<n>".
void lay_out_flags(InstalledProduct& p, int count) {
  // Deleting first makes the flags below rebuild a non-volatile key, one sub-key for each of the
  // `count` flags, all set to 1.
  p.delete_key(HKLM, kRoot);
  for (int i = 0; i < count; ++i) p.set_dword(HKLM, kRoot + L"\\flag" + std::to_wstring(i), L"", 1);
}

// Matches the deletion of a probe key that a volatility check made under the root.
bool is_probe_delete(const registry_store::call& c) {
  return c.op == registry_store::operation::delete_key && c.path.starts_with(kRoot + L"\\test-");
}

// Matches the deletion of the root key itself, which a repair does after copying it.
bool is_root_delete(const registry_store::call& c) {
  return c.op == registry_store::operation::delete_key &&
         registry_store::names_equal(c.path, kRoot);
}

// The second repair finds the key not volatile before the first one
// deletes it, and would copy it while the first one writes it back.
TEST(VolatileFlagsTest, TwoProcessesRepairingAtOnceLoseNoFlag) {
  constexpr int kFlags = 30;
  InstalledProduct p(product_variant::platform);
  lay_out_flags(p, kFlags);
  ASSERT_FALSE(is_volatile(kRoot));
  // probed: the child has found the key non-volatile. rebuilding: the parent has started writing
  // sub-keys back. held_off_or_copied: the child is waiting on the repair lock, or has copied the
  // key and reached its own root deletion. first_done: the parent has finished.
  Signal probed, rebuilding, held_off_or_copied, first_done;

  // After the fork, the child runs one repair under its own hooks and leaves through `_exit`, so
  // it runs no destructors, exit handlers or test teardown that belong to the parent's state.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    bool signalled = false;
    // On its first probe deletion, the child tells the parent it has checked the key and then
    // stalls until the parent has begun writing the rebuilt key.
    p.faults().set_hook([&](const registry_store::call& c) -> win::LSTATUS {
      if (is_probe_delete(c) && !signalled) {
        signalled = true;
        probed.send();
        // Exit codes 2 and 3 report which signal timed out; the parent's status check shows them.
        if (!rebuilding.wait()) ::_exit(2);
      } else if (is_root_delete(c)) {
        // Without the lock: its copy is made, and it deletes the first
        // one's rebuild once that is done.
        held_off_or_copied.send();
        // If the child gets as far as deleting the root, it waits until the parent's repair has
        // finished.
        if (!first_done.wait()) ::_exit(3);
      }
      return 0;
    });
    // When the child's repair waits for the lock, this sends the same signal, so the parent can go
    // on in both cases.
    set_repair_wait_hook_ForTesting([&] { held_off_or_copied.send(); });
    get_mireth_volatile_flag(L"flag0", L"");
    ::_exit(0);
  }

  std::atomic<bool> lost_signal{false};
  bool waited = false, writing = false;
  // The parent does not delete the root until the child has probed it, so the child surely saw the
  // old, non-volatile key. On its first create of a flag sub-key, the parent waits until the child
  // is blocked or has copied the key.
  p.faults().set_hook([&](const registry_store::call& c) -> win::LSTATUS {
    if (is_root_delete(c) && !waited) {
      waited = true;
      if (!probed.wait()) lost_signal = true;
    } else if (c.op == registry_store::operation::create && c.path.starts_with(kRoot + L"\\flag") &&
               !writing) {
      writing = true;
      rebuilding.send();
      if (!held_off_or_copied.wait()) lost_signal = true;
    }
    return 0;
  });
  // The parent's repair runs to the end under these hooks; only then is the child released.
  EXPECT_TRUE(get_mireth_volatile_flag(L"flag0", L""));
  p.faults().clear();
  first_done.send();
  int status = 0;
  // The child must exit with 0, meaning that no signal timed out, and all 30 flags must be present
  // and set in a volatile key.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(lost_signal);

  EXPECT_TRUE(is_volatile(kRoot));
  EXPECT_EQ(subkeys(kRoot).size(), static_cast<std::size_t>(kFlags));
  int set = 0;
  for (int i = 0; i < kFlags; ++i) {
    std::uint32_t value = 0;
    if (registry::read_dword_value(
            value, registry::key(HKLM, kRoot + L"\\flag" + std::to_wstring(i)), L"") &&
        value == 1)
      ++set;
  }
  EXPECT_EQ(set, kFlags);
}

TEST(VolatileFlagsTest, ThreadsRepairingAtOnceLoseNoFlag) {
  constexpr int kFlags = 30;
  InstalledProduct p(product_variant::platform);
  // The second round lays out a non-volatile key again, so the repair also runs over a key that an
  // earlier repair rebuilt.
  for (int round = 0; round < 2; ++round) {
    lay_out_flags(p, kFlags);
    std::vector<std::thread> repairs;
    // Four threads read a flag at once, and each read may start a repair.
    for (int t = 0; t < 4; ++t)
      repairs.emplace_back([] { get_mireth_volatile_flag(L"flag0", L""); });
    for (std::thread& t : repairs) t.join();
    EXPECT_TRUE(is_volatile(kRoot));
    EXPECT_EQ(subkeys(kRoot).size(), static_cast<std::size_t>(kFlags));
  }
}

TEST(VolatileFlagsTest, WithoutItsLockFileTheKeyIsNotRepaired) {
  InstalledProduct p(product_variant::platform);
  lay_out_non_volatile(p);
  // A link planted in the lock file's place is not followed.
  const std::string lock =
      registry_store::store_paths::from_environment().machine + "/HKLM.Mireth_Volatile.lock";
  // A symbolic link to a file that does not exist takes the place of the lock file.
  ASSERT_EQ(::symlink((lock + ".elsewhere").c_str(), lock.c_str()), 0);
  LogCapture log;
  EXPECT_TRUE(get_mireth_volatile_flag(L"lunet-av", L""));
  EXPECT_TRUE(log.has("[warning] [mireth_fwk ]", "Could not lock mireth volatile key for repair"));
  EXPECT_FALSE(is_volatile(kRoot));
  EXPECT_EQ(subkeys(kRoot), (std::vector<std::wstring>{L"lunet-av", L"other"}));
  // Opening the lock did not follow the link, so its target was never created.
  EXPECT_FALSE(std::filesystem::exists(lock + ".elsewhere"));
}

TEST(VolatileFlagsTest, SettingAFlagRepairsTheKeyFirst) {
  InstalledProduct p(product_variant::platform);
  lay_out_non_volatile(p);
  // Setting the flag repairs the root key first, then creates the new flag's sub-key as volatile
  // and sets the named value to 1.
  set_mireth_volatile_flag(HKLM, L"new-flag", L"Pending");
  EXPECT_TRUE(is_volatile(kRoot));
  EXPECT_TRUE(is_volatile(kRoot + L"\\new-flag"));
  EXPECT_EQ(registry::key(HKLM, kRoot + L"\\new-flag").get_dword(L"Pending"), 1u);
  EXPECT_EQ(registry::key(HKLM, kRoot + L"\\other").get_dword(L"Count"), 7u);
}

}  // namespace
}  // namespace vrl
