/*
 * Builds the "systemInfo" part of the item tree on Linux, from sources that SystemInfoSource can
 * replace. CollectSystemInfo first has CollectLocaleInfo fill an OsEnvironmentInfo record from the
 * clock, the root's birth time, /proc/uptime, the last update, a locale and the keyboard files. It
 * then appends its folders in a fixed order and turns that record and the OS-version calls into
 * leaves. Processor leaves come from uname's machine, sysconf and CPUID, and memory leaves come
 * from /proc/meminfo and the address-space limit. Each region catches its own errors and writes
 * the code onto its folder, so one failure does not stop the later ones.
 */
#include "collection/collectors/system_info.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <utility>

#include "collection/collectors/internal/append_node.h"
#include "collection/collectors/update_time.h"
#include "collection/engine/dispatch_tables.h"
#include "collection/engine/run_context.h"
#include "core/exceptions.h"
#include "core/files/known_folders.h"
#include "core/log/log_event.h"
#include "core/process/environment.h"
#include "core/process/os_version.h"
#include "core/text/format.h"
#include "platform/clock.h"
#include "platform/host_paths.h"
#include "platform/small_file.h"
#include "platform/unicode.h"
#include "platform/win32.h"

namespace vrl::support_fwk {
namespace {

using internal::AppendNode;

// Adding this to Unix seconds counts them from the FILETIME epoch, and calendar_of hands the
// resulting ticks to to_calendar_time.
constexpr std::int64_t filetime_unix_epoch_seconds = 11644473600;
// This caps each file that read_small_file loads at 1 MiB.
constexpr std::size_t small_limit = 1 << 20;
// The user part of x86-64's address space, where no limit is set.
constexpr std::uint64_t user_address_space = std::uint64_t{1} << 47;

std::string read_text(const std::string& path) {
  std::string text;
  // Any nonzero read code gives an empty text, so the parsers below treat a missing file the same
  // as an empty one.
  if (platform::read_small_file(path, small_limit, text) != 0) text.clear();
  return text;
}

std::optional<log::calendar_time> calendar_of(std::int64_t seconds) {
  // The lower bound keeps the sum non-negative before the unsigned cast, and the upper bound keeps
  // the product by 10'000'000 within int64. For example, INT64_MAX gives no time and so an empty
  // text, while 0 becomes 11644473600 × 10'000'000 ticks, which is 1970-01-01 00:00:00.
  if (seconds < -filetime_unix_epoch_seconds ||
      seconds > INT64_MAX / 10'000'000 - filetime_unix_epoch_seconds)
    return std::nullopt;
  return log::to_calendar_time(static_cast<std::uint64_t>(seconds + filetime_unix_epoch_seconds) *
                               10'000'000);
}

// The "birth" time of the root folder, where the file system keeps one.
std::int64_t install_date(const std::string& root) {
  struct statx st {};
  // An empty root means this machine's "/".
  const std::string path = root.empty() ? "/" : root;
  // This gives 0 where statx fails or where the file system reports no birth time, that is, where
  // the mask lacks STATX_BTIME.
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &st) != 0 || !(st.stx_mask & STATX_BTIME))
    return 0;
  return st.stx_btime.tv_sec;
}

std::uint64_t up_time(const std::string& root) {
  const std::string text = read_text(platform::host_paths_of_machine(root)->proc + "/uptime");
  std::uint64_t seconds = 0;
  // from_chars stops at the '.', so "90061.55 1000.00" gives 90061. An empty or non-numeric text
  // leaves 0.
  std::from_chars(text.data(), text.data() + text.size(), seconds);
  return seconds;
}

// Country and language of the locale, without touching the process's own.
void locale_names(const std::string& name, OsEnvironmentInfo& info) {
  // Only the address and identification categories are loaded, into a new locale object, and ""
  // asks for the locale the environment names. If newlocale fails, the record's names are left as
  // they were.
  const locale_t loc = ::newlocale(LC_ADDRESS_MASK | LC_IDENTIFICATION_MASK,
                                   name.empty() ? "" : name.c_str(), nullptr);
  if (loc == nullptr) return;
  // The strings from nl_langinfo_l belong to loc, so they are converted before freelocale.
  info.country_name = unicode::utf8_to_wide(::nl_langinfo_l(_NL_ADDRESS_COUNTRY_NAME, loc));
  info.language_name = unicode::utf8_to_wide(::nl_langinfo_l(_NL_IDENTIFICATION_LANGUAGE, loc));
  ::freelocale(loc);
}

// The value of `name=` in a shell-style assignment file, quotes removed.
std::string assignment(const std::string& text, std::string_view name) {
  std::string value;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Every line is checked and a later match overwrites an earlier one, so the last assignment
    // wins. If nothing matches, the result stays the empty string.
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // The size test keeps line[name.size()] in range. Requiring '=' right after the name means
    // that "XKBLAYOUTS=" and "XKBLAYOUT =" do not match.
    if (line.size() <= name.size() || !line.starts_with(name) || line[name.size()] != '=') continue;
    line.remove_prefix(name.size() + 1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    // Exactly one pair of matching quotes is removed, so XKBLAYOUT="us,de,xx" gives us,de,xx.
    if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') &&
        line.back() == line.front()) {
      line = line.substr(1, line.size() - 2);
    }
    value = std::string(line);
  }
  return value;
}

std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The result always has at least one part, and empty parts are kept: "" gives {""} and
  // ",nodeadkeys," gives {"", "nodeadkeys", ""}.
  while (true) {
    const std::size_t comma = text.find(',', start);
    // When no comma is left, comma - start exceeds what remains, and substr then takes everything
    // up to the end.
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

std::uint16_t architecture_of(std::string_view machine) {
  if (machine == "x86_64" || machine == "amd64") return win::PROCESSOR_ARCHITECTURE_AMD64;
  // This matches i386 to i686: four characters, starting with 'i', then any one character, then
  // "86".
  if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86")
    return win::PROCESSOR_ARCHITECTURE_INTEL;
  if (machine == "ia64") return win::PROCESSOR_ARCHITECTURE_IA64;
  // This check comes before the "arm" prefix test, which would otherwise also catch "arm64".
  if (machine == "aarch64" || machine == "arm64") return win::PROCESSOR_ARCHITECTURE_ARM64;
  if (machine.starts_with("arm")) return win::PROCESSOR_ARCHITECTURE_ARM;
  return win::PROCESSOR_ARCHITECTURE_UNKNOWN;
}

// /proc/meminfo's figures in bytes; raises the read's code.
std::map<std::string, std::uint64_t> meminfo(const std::string& root) {
  std::string text;
  const std::string path = platform::host_paths_of_machine(root)->proc + "/meminfo";
  // A failed read throws with the read's own code.
  if (const win::DWORD rc = platform::read_small_file(path, small_limit, text))
    throw exceptions::error(static_cast<int>(rc), "GetMemoryInfo GlobalMemoryStatusEx");
  std::map<std::string, std::uint64_t> values;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view rest = line.substr(colon + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    std::uint64_t kib = 0;
    // After the blanks, a line whose field does not start with digits is skipped. from_chars
    // ignores the trailing " kB".
    if (std::from_chars(rest.data(), rest.data() + rest.size(), kib).ec != std::errc()) continue;
    // Kilobytes are multiplied by 1024, saturating at UINT64_MAX. A repeated key keeps its last
    // figure.
    values[std::string(line.substr(0, colon))] = kib > UINT64_MAX / 1024 ? UINT64_MAX : kib * 1024;
  }
  // A missing or zero MemTotal throws, which also keeps add_memory from dividing by a zero total.
  if (!values.count("MemTotal") || values["MemTotal"] == 0)
    throw exceptions::error(static_cast<int>(win::ERROR_INVALID_DATA),
                            "GetMemoryInfo GlobalMemoryStatusEx");
  return values;
}

std::int64_t as_int64(std::uint64_t n) {
  // Clamping to the largest int64 stops SetInt64 from receiving a negative number made from a huge
  // unsigned one.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX));
}

void add_memory(cNode& folder, const std::string& root) {
  auto values = meminfo(root);
  const std::uint64_t total = values["MemTotal"];
  // Without MemAvailable, the estimate is MemFree plus Buffers plus Cached. operator[] counts any
  // of these that are absent as 0.
  const std::uint64_t available = values.count("MemAvailable")
                                      ? values["MemAvailable"]
                                      : values["MemFree"] + values["Buffers"] + values["Cached"];
  // Used memory is clamped at 0 if available exceeds total.
  const std::uint64_t used = total > available ? total - available : 0;
  // The process's address space, as Windows reports the virtual figures.
  std::uint64_t virtual_total = user_address_space;
  struct rlimit limit {};
  // A lower RLIMIT_AS replaces the 2^47 default, while RLIM_INFINITY keeps the default.
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    virtual_total = std::min<std::uint64_t>(limit.rlim_cur, virtual_total);
  std::uint64_t virtual_used = 0;
  const std::string status =
      read_text(platform::host_paths_of_machine(root)->proc + "/self/status");
  if (const std::size_t at = status.find("VmSize:"); at != std::string::npos) {
    // Adding 7 skips the length of "VmSize:".
    std::size_t i = at + 7;
    // The kernel writes a tab after the colon, then pads with blanks.
    while (i < status.size() && (status[i] == ' ' || status[i] == '\t')) ++i;
    std::from_chars(status.data() + i, status.data() + status.size(), virtual_used);
    virtual_used = virtual_used > UINT64_MAX / 1024 ? UINT64_MAX : virtual_used * 1024;
  }
  AppendNode<cLeaf>(folder, L"Percentage of physical memory in use")
      .SetInt32(static_cast<std::int32_t>(used > UINT64_MAX / 100 ? used / (total / 100)
                                                                  : used * 100 / total));
  const std::pair<const wchar_t*, std::uint64_t> sizes[] = {
      {L"Total physical memory (B)", total},
      {L"Available physical memory (B)", available},
      {L"Total virtual memory (B)", virtual_total},
      {L"Available virtual memory (B)",
       virtual_total > virtual_used ? virtual_total - virtual_used : 0},
  };
  for (const auto& [name, value] : sizes) AppendNode<cLeaf>(folder, name).SetInt64(as_int64(value));
}

}  // namespace

std::wstring LongTimeText(std::int64_t seconds) {
  const auto t = calendar_of(seconds);
  if (!t) return {};
  // This returns an empty text where calendar_of rejects the seconds.
  return vrl::wformat(L"{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t->year, t->month, t->day, t->hour,
                      t->minute, t->second);
}

std::wstring ShortTimeText(std::int64_t seconds) {
  const auto t = calendar_of(seconds);
  if (!t) return {};
  // Two blanks separate the date from the time, and milliseconds form a fourth time field. Since
  // whole seconds go in, that field shows 00, as in 06:07:08:00.
  return vrl::wformat(L"{:02}/{:02}/{}  {:02}:{:02}:{:02}:{:02}", t->month, t->day, t->year,
                      t->hour, t->minute, t->second, t->milliseconds);
}

std::wstring UpTimeText(std::uint64_t s) {
  // Days are neither bounded nor padded: 90061 gives 1d:01h:01m:01s and 34560059 gives
  // 400d:00h:00m:59s.
  return vrl::wformat(L"{}d:{:02}h:{:02}m:{:02}s", s / 86400, s / 3600 % 24, s / 60 % 60, s % 60);
}

std::vector<std::wstring> KeyboardLayoutNames(const std::string& keyboard,
                                              const std::string& rules_list) {
  // "! layout" lines: "  code  Description"; "! variant" lines:
  // "  variant  layout: Description".
  std::map<std::string, std::string> layouts, variants;
  std::map<std::string, std::string>* section = nullptr;
  std::size_t pos = 0;
  while (pos < rules_list.size()) {
    const std::size_t end = std::min(rules_list.find('\n', pos), rules_list.size());
    std::string_view line(rules_list.data() + pos, end - pos);
    pos = end + 1;
    if (line.starts_with("!")) {
      // Any other "!" header sets nullptr, so its lines are skipped until the next layout or
      // variant header.
      section = line == "! layout" ? &layouts : line == "! variant" ? &variants : nullptr;
      continue;
    }
    if (section == nullptr) continue;
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    const std::size_t blank = line.find(' ');
    // A line with only one token, and so no description, is skipped.
    if (blank == std::string_view::npos) continue;
    std::string_view description = line.substr(blank);
    while (!description.empty() && description.front() == ' ') description.remove_prefix(1);
    std::string key(line.substr(0, blank));
    if (section == &variants) {
      const std::size_t colon = description.find(": ");
      if (colon == std::string_view::npos) continue;
      // The variant line "nodeadkeys  de: German (no dead keys)" is keyed "de(nodeadkeys)" with
      // the description "German (no dead keys)". This keeps variants of the same name under
      // different layouts apart.
      key = std::string(description.substr(0, colon)) + "(" + key + ")";
      description.remove_prefix(colon + 2);
    }
    // emplace keeps the first entry when a key repeats.
    section->emplace(std::move(key), description);
  }

  const std::string layout_list = assignment(keyboard, "XKBLAYOUT");
  if (layout_list.empty()) return {};
  const std::vector<std::string> codes = split_commas(layout_list);
  std::vector<std::string> variant_codes = split_commas(assignment(keyboard, "XKBVARIANT"));
  // Resizing pads with empty variants or drops extra ones, so each layout code has exactly one
  // variant slot. For example, ",nodeadkeys," lines up with "us,de,xx".
  variant_codes.resize(codes.size());
  std::vector<std::wstring> names;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    // Empty codes, as in "us,,de", produce no name.
    if (codes[i].empty()) continue;
    const std::string with_variant =
        variant_codes[i].empty() ? codes[i] : codes[i] + "(" + variant_codes[i] + ")";
    std::string name = with_variant;
    // The "code(variant)" string is looked up among the variants, then among the layouts under the
    // same string; otherwise it is shown as it stands. So "de(nodeadkeys)" gives "German (no dead
    // keys)", "us" gives "English (US)" and "xx" stays "xx".
    if (const auto v = variants.find(with_variant); v != variants.end()) {
      name = v->second;
    } else if (const auto l = layouts.find(with_variant); l != layouts.end()) {
      name = l->second;
    }
    names.push_back(unicode::utf8_to_wide(name));
  }
  return names;
}

void CollectLocaleInfo(OsEnvironmentInfo& info, const SystemInfoSource& source) {
  try {
    // If the folder lookup raises, windows_folder stays empty.
    info.windows_folder = files::get_special_folder(win::CSIDL_WINDOWS);
  } catch (const exceptions::error&) {
  }
  info.install_date = install_date(source.root);
  // This uses the injected clock, or else the platform tick count reduced to whole seconds.
  const std::int64_t now = source.now ? source.now() : platform::system_clock_ticks() / 10'000'000;
  info.system_time = now;
  std::int64_t offset = 0;
  if (source.utc_offset) {
    offset = source.utc_offset(now);
  } else {
    const std::time_t t = static_cast<std::time_t>(now);
    std::tm local{};
    // The offset is tm_gmtoff from localtime_r. If that conversion fails, the offset stays 0 and
    // local time equals system time.
    if (::localtime_r(&t, &local) != nullptr) offset = local.tm_gmtoff;
  }
  // For example, kNow with an offset of 3600 makes "Local date" read one hour past "System date".
  info.local_time = now + offset;
  info.up_time = up_time(source.root);
  try {
    info.last_update = systools::GetLastWindowsUpdateTime(source.root);
  } catch (const exceptions::error&) {
    // When no last update can be read, it is 0, which shows as 1970-01-01 00:00:00.
    info.last_update = 0;
  }
  locale_names(source.locale, info);
  // Listed in reverse, as the layouts were activated one by one.
  std::vector<std::wstring> layouts =
      KeyboardLayoutNames(read_text(source.root + "/etc/default/keyboard"),
                          read_text(source.root + "/usr/share/X11/xkb/rules/base.lst"));
  info.keyboard_layouts.assign(layouts.rbegin(), layouts.rend());
}

void CollectCpuInfo(cNode& folder, const environment::cpu_info& cpu) {
  AppendNode<cLeaf>(folder, L"CPU String")
      .SetText(unicode::utf8_to_wide(std::string(cpu.vendor, strnlen(cpu.vendor, 12))));
  // The leaf-1 fields need max_basic_leaf to be at least 1. Among them, zero values are left out.
  if (cpu.max_basic_leaf >= 1) {
    const std::pair<const wchar_t*, std::uint32_t> fields[] = {
        {L"Stepping ID", cpu.stepping},
        {L"Model", cpu.model},
        {L"Family", cpu.family},
        {L"Processor Type", cpu.processor_type},
        {L"Extended model", cpu.extended_model},
        {L"Extended family", cpu.extended_family},
        {L"Brand index", cpu.brand_index},
        {L"CLFLUSH cache line size", cpu.clflush_line_size},
        {L"APIC Physical ID", cpu.apic_id},
    };
    for (const auto& [name, value] : fields) {
      if (value != 0) AppendNode<cLeaf>(folder, name).SetInt32(static_cast<std::int32_t>(value));
    }
  }
  // A maximum past 0x80000003 means leaves 0x80000002 to 0x80000004 exist, and these hold the
  // brand string of up to 48 bytes.
  if (cpu.max_extended_leaf > 0x80000003) {
    AppendNode<cLeaf>(folder, L"CPU Brand String")
        .SetText(unicode::utf8_to_wide(std::string(cpu.brand, strnlen(cpu.brand, 48))));
  }
  // The cache figures need leaf 0x80000006, so a maximum of 0x80000004 gives no cache leaves.
  if (cpu.max_extended_leaf > 0x80000005) {
    AppendNode<cLeaf>(folder, L"Cache Line Size")
        .SetInt32(static_cast<std::int32_t>(cpu.l2_line_size));
    AppendNode<cLeaf>(folder, L"L2 Associativity")
        .SetInt32(static_cast<std::int32_t>(cpu.l2_associativity));
    AppendNode<cLeaf>(folder, L"Cache Size").SetInt32(static_cast<std::int32_t>(cpu.l2_size_kb));
  }
}

int CollectSystemInfo(cNode* folder, const SystemInfoSource& source) {
  // With no folder, nothing is collected and 0 is returned.
  if (folder == nullptr) return 0;
  cNode& f = *folder;
  // Where an error of the first region lands: the last of "OS information",
  // "Times" and "Locales" made so far.
  cNode* last = &AppendNode<cFolder>(f, L"OS information");
  try {
    OsEnvironmentInfo info;
    CollectLocaleInfo(info, source);
    cNode& os = *last;
    const std::pair<const wchar_t*, std::uint32_t> numbers[] = {
        {L"Major version", environment::os_version::major()},
        {L"Minor version", environment::os_version::minor()},
        {L"Build number", environment::os_version::build()},
        {L"Service pack major", environment::os_version::service_pack_major()},
        {L"Service pack minor", environment::os_version::service_pack_minor()},
    };
    for (const auto& [name, value] : numbers)
      AppendNode<cLeaf>(os, name).SetInt32(static_cast<std::int32_t>(value));
    cLeaf& type = AppendNode<cLeaf>(os, L"Product type");
    // Codes 1, 2 and 3 get names. Any other code leaves "Product type" without a value.
    switch (environment::os_version::product_type()) {
      case 1:
        type.SetText(L"VER_NT_WORKSTATION");
        break;
      case 2:
        type.SetText(L"VER_NT_DOMAIN_CONTROLLER");
        break;
      case 3:
        type.SetText(L"VER_NT_SERVER");
        break;
      default:
        break;
    }
    cLeaf& product = AppendNode<cLeaf>(os, L"Product name");
    // The leaf is always added, and an empty display name leaves it without a value.
    if (const std::wstring name = environment::os_version::display_name(); !name.empty())
      product.SetText(name);
    AppendNode<cLeaf>(os, L"Latest Update").SetText(LongTimeText(info.last_update));
    if (!info.windows_folder.empty())
      AppendNode<cLeaf>(os, L"Windows directory").SetText(info.windows_folder);

    cNode& times = AppendNode<cFolder>(f, L"Times");
    last = &times;
    AppendNode<cLeaf>(times, L"Install date").SetText(ShortTimeText(info.install_date));
    AppendNode<cLeaf>(times, L"System date").SetText(ShortTimeText(info.system_time));
    AppendNode<cLeaf>(times, L"Local date").SetText(ShortTimeText(info.local_time));
    AppendNode<cLeaf>(times, L"Running time").SetText(UpTimeText(info.up_time));

    cNode& locales = AppendNode<cFolder>(f, L"Locales");
    last = &locales;
    AppendNode<cLeaf>(locales, L"Native name of the country/region").SetText(info.country_name);
    AppendNode<cLeaf>(locales, L"Native name of the language").SetText(info.language_name);

    cNode& keyboards = AppendNode<cFolder>(f, L"Installed Keyboards");
    // Each layout name becomes a leaf without a value.
    for (const std::wstring& layout : info.keyboard_layouts) AppendNode<cLeaf>(keyboards, layout);
  } catch (const exceptions::error& e) {
    // The error code goes on the latest folder made, and the rest of this region is skipped.
    last->SetStatus(e.code());
  }

  cNode& processor = AppendNode<cFolder>(f, L"Processor info");
  std::string machine = source.machine;
  if (machine.empty()) {
    struct utsname names {};
    // An empty machine means uname is asked. If uname fails, the machine stays empty and maps to
    // the unknown architecture.
    if (::uname(&names) == 0) machine = names.machine;
  }
  cLeaf& architecture = AppendNode<cLeaf>(processor, L"Architecture");
  try {
    // architecture_name can raise for some codes, as the tests show for aarch64. In that case the
    // leaf gets the fallback text and the error's code, and the folder carries on.
    architecture.SetText(environment::architecture_name(architecture_of(machine)));
  } catch (const exceptions::error& e) {
    architecture.SetText(L"PROCESSOR_ARCHITECTURE_UNKNOWN");
    architecture.SetStatus(e.code());
  }
  try {
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure, and that value, like 0, becomes 0.
    AppendNode<cLeaf>(processor, L"Number of processors")
        .SetInt32(static_cast<std::int32_t>(processors > 0 ? processors : 0));
    CollectCpuInfo(processor,
                   source.cpuid ? environment::cpu_info(source.cpuid) : environment::cpu_info());
  } catch (const exceptions::error& e) {
    // An error here marks the whole processor folder, and the leaves already added stay in place.
    processor.SetStatus(e.code());
  }

  cNode& memory = AppendNode<cFolder>(f, L"Memory status");
  try {
    add_memory(memory, source.root);
  } catch (const exceptions::error& e) {
    // meminfo throws before any leaf is added, so a failed read leaves the folder holding only the
    // error code.
    memory.SetStatus(e.code());
  }

  cNode& disks = AppendNode<cFolder>(f, L"Disk drives");
  // Disks are always collected, through the injected device queries if given or the real ones
  // otherwise.
  CollectDisks(disks, source.root,
               source.ioctls != nullptr ? *source.ioctls : platform::linux_device_ioctls());
  return 0;
}

void RegisterSystemInfoJob(DispatchTables& tables) {
  tables.AddJob(L"systemInfo", JobFolder::Item,
                [](const RunContext&, cNode* folder) { CollectSystemInfo(folder); });
}

}  // namespace vrl::support_fwk
