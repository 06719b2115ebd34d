// The system-information job on an injected machine: clock, CPUID, files.
#include "collection/collectors/system_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collection/collectors/update_time.h"
#include "platform/testing/hardware_test_support.h"

namespace vrl::support_fwk {
namespace {

using platform::testing::fake_ioctls;
using platform::testing::fake_root;

// 2024-03-05 06:07:08 UTC.
constexpr std::int64_t kNow = 1709618828;

// A fake CPUID for one processor: basic leaves end at 1, extended leaves end at 0x80000004 and
// every other leaf reads zeros.
environment::cpuid_registers intel(std::uint32_t leaf) {
  switch (leaf) {
    case 0:
      return {1, 0x756E6547, 0x6C65746E, 0x49656E69};  // "GenuineIntel"
    case 1:
      // The stepping is the low four bits of eax, 0xA = 10. The second byte of ebx, 8, times 8
      // gives the 64-byte CLFLUSH line, and the APIC byte is 0.
      return {0x000906EA, 0x00000800, 0, 0};
    case 0x80000000:
      return {0x80000004, 0, 0, 0};
    case 0x80000002:
      // These are the first 16 brand bytes, which the test checks. Leaves 0x80000003 and
      // 0x80000004 read zero.
      return {0x65746E49, 0x2952286C, 0x726F4320, 0x4D542865};
    default:
      return {};
  }
}

// This returns the first child with exactly that name, or nullptr if there is none.
const cNode* child(const cNode& node, const std::wstring& name) {
  for (const auto& c : node.Children())
    if (c->ShortDesc() == name) return c.get();
  return nullptr;
}

std::wstring text(const cNode& folder, const std::wstring& leaf) {
  const cNode* node = child(folder, leaf);
  if (node == nullptr) return L"<none>";
  return static_cast<const cLeaf&>(*node).FormatValue().value_or(L"<no value>");
}

std::vector<std::wstring> names(const cNode& folder) {
  std::vector<std::wstring> out;
  // The names come in the order the collector appended them, unsorted.
  for (const auto& c : folder.Children()) out.push_back(c->ShortDesc().value_or(L""));
  return out;
}

class SystemInfoTest : public ::testing::Test {
 protected:
  SystemInfoTest() {
    // The whole-second part, 90061, is one day, one hour, one minute and one second.
    root_.write("proc/uptime", "90061.55 1000.00\n");
    root_.write("proc/meminfo",
                "MemTotal:        8000000 kB\nMemFree:  1000000 kB\nMemAvailable:    2000000 kB\n");
    root_.write("etc/default/keyboard",
                "XKBMODEL=\"pc105\"\nXKBLAYOUT=\"us,de,xx\"\nXKBVARIANT=\",nodeadkeys,\"\n");
    root_.write("usr/share/X11/xkb/rules/base.lst",
                "! layout\n  us              English (US)\n  de              German\n"
                "! variant\n  nodeadkeys      at: German (Austria, no dead keys)\n"
                "  nodeadkeys      de: German (no dead keys)\n");
    root_.write("var/log/dpkg.log", "2024-08-09 08:09:08 status installed a:amd64 1\n");
    source_.root = root_.path();
    source_.now = [] { return kNow; };
    // A fixed one-hour offset makes "Local date" read one hour past "System date".
    source_.utc_offset = [](std::int64_t) { return std::int64_t{3600}; };
    source_.machine = "x86_64";
    source_.cpuid = intel;
    source_.locale = "C.UTF-8";
    source_.ioctls = &ioctls_;
  }

  fake_root root_;
  fake_ioctls ioctls_;
  SystemInfoSource source_;
};

TEST_F(SystemInfoTest, SevenFoldersFromTheInjectedMachine) {
  cFolder item;
  ASSERT_EQ(CollectSystemInfo(&item, source_), 0);
  EXPECT_EQ(names(item), (std::vector<std::wstring>{L"OS information", L"Times", L"Locales",
                                                    L"Installed Keyboards", L"Processor info",
                                                    L"Memory status", L"Disk drives"}));
  const cNode& os = *child(item, L"OS information");
  EXPECT_EQ(text(os, L"Latest Update"),
            LongTimeText(systools::ParseLastUpdateTime("2024-08-09 08:09:08")));
  EXPECT_EQ(text(os, L"Product type"), L"VER_NT_WORKSTATION");
  EXPECT_NE(text(os, L"Product name"), L"<none>");

  const cNode& times = *child(item, L"Times");
  EXPECT_EQ(text(times, L"System date"), L"03/05/2024  06:07:08:00");
  // This is 06:07:08 plus the 3600-second offset.
  EXPECT_EQ(text(times, L"Local date"), L"03/05/2024  07:07:08:00");
  EXPECT_EQ(text(times, L"Running time"), L"1d:01h:01m:01s");

  // Reversed, a variant by its layout's list, an unknown code as it stands.
  EXPECT_EQ(names(*child(item, L"Installed Keyboards")),
            (std::vector<std::wstring>{L"xx", L"German (no dead keys)", L"English (US)"}));
  EXPECT_FALSE(
      static_cast<const cLeaf&>(*child(item, L"Installed Keyboards")->Children()[0]).HasValue());

  const cNode& cpu = *child(item, L"Processor info");
  EXPECT_EQ(text(cpu, L"Architecture"), L"AMD64");
  EXPECT_EQ(text(cpu, L"CPU String"), L"GenuineIntel");
  EXPECT_EQ(text(cpu, L"Stepping ID"), L"10");
  EXPECT_EQ(text(cpu, L"CLFLUSH cache line size"), L"64");
  EXPECT_EQ(text(cpu, L"APIC Physical ID"), L"<none>");  // 0: left out
  EXPECT_EQ(text(cpu, L"CPU Brand String").substr(0, 16), L"Intel(R) Core(TM");
  EXPECT_EQ(text(cpu, L"Cache Size"), L"<none>");  // extended leaves end at 0x80000004

  const cNode& memory = *child(item, L"Memory status");
  // A memory folder filled without error reads -1 here, unlike the 2 of the failed read below.
  EXPECT_EQ(memory.Status(), -1);
  EXPECT_EQ(text(memory, L"Percentage of physical memory in use"), L"75");
  EXPECT_EQ(text(memory, L"Total physical memory (B)"), L"8192000000");
  EXPECT_EQ(text(memory, L"Available physical memory (B)"), L"2048000000");
}

TEST_F(SystemInfoTest, FailuresStayInTheirFolder) {
  // Without meminfo, the memory folder takes the read's code 2 and gets no leaves. Without
  // dpkg.log, the last update is 0.
  root_.remove("proc/meminfo");
  root_.remove("var/log/dpkg.log");
  // aarch64 maps to ARM64, and the name lookup raises for it here.
  source_.machine = "aarch64";
  cFolder item;
  ASSERT_EQ(CollectSystemInfo(&item, source_), 0);
  const cNode& memory = *child(item, L"Memory status");
  EXPECT_EQ(memory.Status(), 2);
  EXPECT_EQ(memory.GetChildCount(), 0u);
  EXPECT_NE(child(item, L"Disk drives"), nullptr);
  EXPECT_EQ(text(*child(item, L"OS information"), L"Latest Update"), L"1970-01-01 00:00:00");

  const cNode& cpu = *child(item, L"Processor info");
  const cNode& architecture = *child(cpu, L"Architecture");
  EXPECT_EQ(text(cpu, L"Architecture"), L"PROCESSOR_ARCHITECTURE_UNKNOWN");
  EXPECT_EQ(architecture.Status(), -1);  // the name lookup's code
  EXPECT_NE(child(cpu, L"Number of processors"), nullptr);
  EXPECT_NE(child(cpu, L"CPU String"), nullptr);

  // riscv64 maps to the unknown code, which the lookup names "unknown" without raising.
  source_.machine = "riscv64";
  cFolder other;
  CollectSystemInfo(&other, source_);
  EXPECT_EQ(text(*child(other, L"Processor info"), L"Architecture"), L"unknown");
}

TEST(SystemInfoTexts, TimeAndUpTimeForms) {
  struct Case {
    std::wstring text, expected;
  };
  const Case cases[] = {
      {UpTimeText(90061), L"1d:01h:01m:01s"},
      {UpTimeText(0), L"0d:00h:00m:00s"},
      {UpTimeText(86400ull * 400 + 59), L"400d:00h:00m:59s"},
      {ShortTimeText(0), L"01/01/1970  00:00:00:00"},
      {LongTimeText(0), L"1970-01-01 00:00:00"},
      {LongTimeText(kNow), L"2024-03-05 06:07:08"},
      {LongTimeText(INT64_MAX), L""},  // no such date: no text, no overflow
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

// This runs on this machine's own files and clock, so it checks only counts, presence and an
// ordering.
TEST(SystemInfoRealMachine, RunsWithTheMachinesOwnSources) {
  cFolder item;
  ASSERT_EQ(CollectSystemInfo(&item), 0);
  EXPECT_EQ(item.GetChildCount(), 7u);
  const cNode& memory = *child(item, L"Memory status");
  EXPECT_NE(text(memory, L"Total physical memory (B)"), L"<none>");
  // This process uses some of its address space ("VmSize:" and a tab in
  // /proc/self/status).
  const std::wstring total = text(memory, L"Total virtual memory (B)");
  const std::wstring available = text(memory, L"Available virtual memory (B)");
  ASSERT_NE(total, L"<none>");
  // Available virtual memory stays below total because this process's VmSize is above zero.
  EXPECT_LT(std::stoull(available), std::stoull(total));
}

}  // namespace
}  // namespace vrl::support_fwk
