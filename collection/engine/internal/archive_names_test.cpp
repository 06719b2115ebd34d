#include "collection/engine/internal/archive_names.h"

#include <gtest/gtest.h>

#include <new>
#include <string>

#include "platform/testing/allocation_failures.h"

namespace vrl::support_fwk::internal {
namespace {

// Every name lands on one probe sequence: only the comparison tells them apart.
std::uint32_t ArchiveNamesCollidingHash(std::wstring_view) { return 7; }

TEST(ArchiveNames, NamesEqualWithoutCaseAreOneAndTheRefusalNamesTheHolder) {
  for (const ArchiveNames::Hash hash : {ArchiveNames::Hash{nullptr}, &ArchiveNamesCollidingHash}) {
    SCOPED_TRACE(hash == nullptr ? "own hash" : "colliding hash");
    ArchiveNames names(hash);
    std::string holder;
    EXPECT_TRUE(names.Take(L"logs/var/log/Syslog", L"/logs/var/log/Syslog", holder));
    EXPECT_TRUE(names.Take(L"info/gr\u00fc\u00dfe.txt", L"/tmp/vrl/comment-1.tmp", holder));
    EXPECT_TRUE(names.Take(L"logs/var/log/syslog.1", L"/var/log/syslog.1", holder));
    // The source kept as the name says, and one kept apart.
    EXPECT_FALSE(names.Take(L"LOGS/VAR/LOG/SYSLOG", L"/elsewhere", holder));
    EXPECT_EQ(holder, "/logs/var/log/Syslog");
    EXPECT_FALSE(names.Take(L"info/GR\u00dc\u00dfE.txt", L"/x", holder));
    EXPECT_EQ(holder, "/tmp/vrl/comment-1.tmp");
    EXPECT_EQ(names.size(), 3u);
    // A name given back can be taken again, by another source.
    names.Release(L"logs/var/log/Syslog");
    names.Release(L"never/taken");
    EXPECT_EQ(names.size(), 2u);
    EXPECT_TRUE(names.Take(L"logs/var/log/SYSLOG", L"/second", holder));
    EXPECT_FALSE(names.Take(L"logs/var/log/syslog", L"/third", holder));
    EXPECT_EQ(holder, "/second");
    names.Clear();
    EXPECT_EQ(names.size(), 0u);
    EXPECT_TRUE(names.Take(L"logs/var/log/syslog", L"/third", holder));
  }
}

// A table that memory keeps from growing holds every name it held: the
// name that asked for the room is not taken, and is once there is memory.
TEST(ArchiveNames, ATableThatMemoryKeepsFromGrowingKeepsEveryName) {
  if (!vrl::testing::RefusedAllocation::usable())
    GTEST_SKIP() << "operator new cannot be replaced here";
  ArchiveNames names;
  std::string holder;
  const auto name = [](int i) { return L"logs/" + std::to_wstring(i) + L".log"; };
  const auto held = [&](int count) {
    int found = 0;
    for (int i = 0; i < count; ++i) found += names.Holds(name(i)) ? 1 : 0;
    return found;
  };
  // Half of the first table's 1024 slots: the next name needs one twice as
  // large (16 KiB).
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(names.Take(name(i), L"/src", holder));
  {
    const vrl::testing::RefusedAllocation refusal(16 * 1024);
    EXPECT_THROW(names.Take(name(512), L"/src", holder), std::bad_alloc);
    EXPECT_TRUE(refusal.refused());
  }
  EXPECT_EQ(held(513), 512);
  EXPECT_EQ(names.size(), 512u);
  EXPECT_TRUE(names.Take(name(512), L"/src", holder));
  EXPECT_EQ(held(513), 513);
}

TEST(ArchiveNames, ManyNamesGrowTheTableAndCostLittleEach) {
  ArchiveNames names;
  std::string holder;
  constexpr int kArchiveNamesCount = 100'000;
  std::size_t text = 0;
  for (int i = 0; i < kArchiveNamesCount; ++i) {
    const std::wstring name = L"logs/usr/share/doc/package-" + std::to_wstring(i) + L"/copyright";
    text += name.size();
    ASSERT_TRUE(names.Take(name, L"/" + name, holder)) << i;
    // Every tenth is given back, as a failed add does.
    if (i % 10 == 9) names.Release(name);
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kArchiveNamesCount - kArchiveNamesCount / 10));
  for (int i = 0; i < kArchiveNamesCount; i += 997) {
    const std::wstring name = L"LOGS/usr/share/doc/package-" + std::to_wstring(i) + L"/copyright";
    EXPECT_EQ(names.Take(name, L"/again", holder), i % 10 == 9) << i;
  }
  // The text itself, a record and at most a few table slots per name: no
  // set of wide strings and source paths.
  EXPECT_LT(names.memoryBytes(), text + kArchiveNamesCount * 64);
}

}  // namespace
}  // namespace vrl::support_fwk::internal
