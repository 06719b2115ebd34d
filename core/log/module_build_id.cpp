/*
 * Finds the running executable's GNU build-id note and its path once per process, and hands them
 * out as a build_identity record. The dl_iterate_phdr callback scans only the first reported
 * object's PT_NOTE segments with find_gnu_build_id, and readlink on /proc/self/exe gives the path.
 * The record points into the bytes and path held by the same computed_identity, which is allocated
 * once and never freed. A missing note, an unreadable or over-long path, or a failed allocation
 * each give a kNotPresent record.
 */
#include "core/log/module_build_id.h"

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <new>
#include <string>

namespace vrl::log {
namespace {

constexpr std::uint32_t kGnuBuildId = 3;  // NT_GNU_BUILD_ID

struct found_identity {
  std::array<std::uint8_t, build_identity::kIdentityLength> bytes{};
  bool found = false;
};

// Rounds up to a multiple: align_up(13, 4) is 16.
std::size_t align_up(std::size_t value, std::size_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// The first object dl_iterate_phdr reports is the executable.
int visit_executable(dl_phdr_info* info, std::size_t, void* data) {
  auto& out = *static_cast<found_identity*>(data);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_NOTE) continue;
    const auto* notes = reinterpret_cast<const unsigned char*>(info->dlpi_addr + segment.p_vaddr);
    const std::size_t alignment = segment.p_align == 8 ? 8 : 4;
    if (internal::find_gnu_build_id(notes, segment.p_memsz, alignment, out.bytes.data())) {
      out.found = true;
      break;
    }
  }
  // Returning nonzero stops dl_iterate_phdr after this first object.
  return 1;
}

std::string executable_path() {
  std::string path(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return {};
    // readlink neither terminates the text nor reports truncation, so a result that fills the
    // buffer retries with double the size: 256, then 512, and so on.
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

struct computed_identity {
  found_identity found;
  std::string path;
  build_identity record;

  computed_identity() {
    dl_iterate_phdr(&visit_executable, &found);
    try {
      path = executable_path();
    } catch (const std::exception&) {
      path.clear();
    }
    // path_length is 16 bits, so longer paths count as not present.
    if (!found.found || path.empty() || path.size() > 0xFFFF) {
      path.clear();
      record.status = build_identity::kNotPresent;
      record.path = path.c_str();
      return;
    }
    record.status = build_identity::kFound;
    record.identity_length = build_identity::kIdentityLength;
    record.path_length = static_cast<std::uint16_t>(path.size());
    record.identity = found.bytes.data();
    record.path = path.c_str();
  }
};

}  // namespace

namespace internal {

bool find_gnu_build_id(const unsigned char* notes, std::size_t size, std::size_t alignment,
                       std::uint8_t* out) noexcept {
  std::size_t at = 0;
  while (size - at >= sizeof(ElfW(Nhdr))) {
    ElfW(Nhdr) header;
    std::memcpy(&header, notes + at, sizeof(header));
    // Name and descriptor start at offsets aligned within the segment.
    const std::size_t name_at = at + sizeof(header);
    // Comparisons subtract from size so offsets cannot overflow; at 0, a 12-byte header, a 4-byte
    // name and alignment 4 put the descriptor at 16.
    if (header.n_namesz > size - name_at) return false;
    const std::size_t desc_at = align_up(name_at + header.n_namesz, alignment);
    if (desc_at > size || header.n_descsz > size - desc_at) return false;
    // The name "GNU" counts its terminating zero, hence 4.
    if (header.n_type == kGnuBuildId && header.n_namesz == 4 &&
        std::memcmp(notes + name_at, "GNU", 4) == 0 &&
        header.n_descsz == build_identity::kIdentityLength) {
      std::memcpy(out, notes + desc_at, build_identity::kIdentityLength);
      return true;
    }
    const std::size_t next = align_up(desc_at + header.n_descsz, alignment);
    if (next >= size) return false;  // nothing follows
    at = next;
  }
  return false;
}

}  // namespace internal

const build_identity& module_build_id() noexcept {
  // Never destroyed: trace channels of this build may be released late in
  // the exit and still point at it. Without memory for it, none is found.
  static const computed_identity* const identity = new (std::nothrow) computed_identity();
  static const build_identity none{build_identity::kNotPresent, 0, 0, nullptr, ""};
  return identity != nullptr ? identity->record : none;
}

}  // namespace vrl::log
