/*
 * Keeps a set of names compared without letter case, each mapped to the source that took it, in an
 * open-addressed table searched by linear probing. A slot holds a record number and the name's
 * hash. The record points into append-only text pieces, where the UTF-8 name and, unless it is "/"
 * plus the name, the source sit side by side. Take grows the table before it probes, so Find
 * always meets an empty slot. Release only marks the record, so probe sequences stay unbroken
 * until Grow drops it.
 */
#include "collection/engine/internal/archive_names.h"

#include <algorithm>

#include "core/text/text.h"
#include "platform/gcc_restrict.h"
#include "platform/unicode.h"

namespace vrl::support_fwk::internal {
namespace {

// Text is kept in pieces of this size; a longer name gets a piece of its own.
constexpr std::size_t kPiece = 64 * 1024;

// Lower-casing each character before mixing keeps names that differ only in case on one hash; the
// upper half is xored into the lower so it still counts in 32 bits.
std::uint32_t foldedHash(std::wstring_view name) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const wchar_t c : name) {
    h ^= static_cast<std::uint32_t>(unicode::to_lower(c));
    h *= 0x100000001b3ull;
  }
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

}  // namespace

ArchiveNames::ArchiveNames(Hash hash) : hash_(hash != nullptr ? hash : &foldedHash) {}

std::string_view ArchiveNames::NameOf(const Record& record) const {
  return std::string_view(pieces_[record.piece]).substr(record.offset, record.nameLength);
}

// The mask needs a power-of-two size, which Grow keeps (1024, then doubled). The hash is compared
// before the costly UTF-8-to-wide conversion. Released records are passed over without ending the
// probe, so names placed after them stay reachable. Without an empty slot the loop would not end;
// Take's half-full rule keeps one.
ArchiveNames::Slot* ArchiveNames::Find(std::wstring_view name, std::uint32_t hash) {
  const std::size_t mask = table_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    Slot& slot = table_[at];
    if (slot.record == 0) return &slot;
    if (slot.hash != hash) continue;
    const Record& record = records_[slot.record - 1];
    if (record.sourceLength == kReleased) continue;
    if (nocase::iequals(unicode::utf8_to_wide(NameOf(record)), name)) return &slot;
  }
}

void ArchiveNames::Grow() {
  // Made whole before it replaces the old one: a table that memory kept
  // from growing still holds every name.
  std::vector<Slot> grown(std::max<std::size_t>(1024, table_.size() * 2), Slot{});
  const std::size_t mask = grown.size() - 1;
  std::size_t used = 0;
  // Released names are dropped from the table here; their records stay.
  for (const Slot& slot : table_) {
    // Empty slots and released records are skipped and used is counted anew, so released names
    // stop lengthening probes once the table grows.
    if (slot.record == 0 || records_[slot.record - 1].sourceLength == kReleased) continue;
    std::size_t at = slot.hash & mask;
    while (grown[at].record != 0) at = (at + 1) & mask;
    grown[at] = slot;
    ++used;
  }
  table_.swap(grown);
  used_ = used;
}

std::pair<std::uint32_t, std::uint32_t> ArchiveNames::Store(std::string_view a,
                                                            std::string_view b) {
  const std::size_t size = a.size() + b.size();
  // A new piece starts when the pair would pass the last piece's capacity, so appends never
  // reallocate and earlier text stays where NameOf finds it; a pair larger than kPiece gets a
  // piece of exactly its size.
  if (pieces_.empty() || pieces_.back().size() + size > pieces_.back().capacity()) {
    pieces_.emplace_back();
    pieces_.back().reserve(std::max(kPiece, size));
  }
  std::string& piece = pieces_.back();
  const auto offset = static_cast<std::uint32_t>(piece.size());
  piece.append(a);
  piece.append(b);
  return {static_cast<std::uint32_t>(pieces_.size() - 1), offset};
}

bool ArchiveNames::Take(std::wstring_view name, std::wstring_view source, std::string& holder) {
  // At most half full, so probe sequences stay short.
  if ((used_ + 1) * 2 > table_.size()) Grow();
  // On an empty table (0 + 1) * 2 > 0, so the first Take has already made the 1024-slot table
  // before Find probes it.
  const std::uint32_t hash = hash_(name);
  Slot* slot = Find(name, hash);
  if (slot->record != 0) {
    const Record& record = records_[slot->record - 1];
    if (record.sourceLength == kSameAsName) {
      // GCC 12 takes the inlined copy for an overlapping one (gcc_restrict.h).
      VRL_GCC12_RESTRICT_OFF
      holder = "/";
      VRL_GCC12_RESTRICT_ON
      holder += NameOf(record);
    } else {
      // The source was stored straight after the name, so it starts at offset plus nameLength.
      holder = std::string_view(pieces_[record.piece])
                   .substr(record.offset + record.nameLength, record.sourceLength);
    }
    return false;
  }
  const std::string utf8Name = unicode::wide_to_utf8(name);
  std::string utf8Source = unicode::wide_to_utf8(source);
  // The size test runs first, so front() is never reached on an empty source; e.g. name "logs/a"
  // with source "/logs/a" (7 = 6 + 1 bytes) stores no source and marks the record kSameAsName.
  const bool same = utf8Source.size() == utf8Name.size() + 1 && utf8Source.front() == '/' &&
                    std::string_view(utf8Source).substr(1) == utf8Name;
  if (same) utf8Source.clear();
  const auto [piece, offset] = Store(utf8Name, utf8Source);
  records_.push_back({piece, offset, static_cast<std::uint32_t>(utf8Name.size()),
                      same ? kSameAsName : static_cast<std::uint32_t>(utf8Source.size())});
  *slot = {static_cast<std::uint32_t>(records_.size()), hash};
  ++used_;
  ++live_;
  return true;
}

void ArchiveNames::Release(std::wstring_view name) {
  // Without a table the mask in Find would wrap around; Holds guards the same way.
  if (table_.empty()) return;
  Slot* slot = Find(name, hash_(name));
  if (slot->record == 0) return;
  // The slot stays and still counts in used_, so probes pass through it. A later Take of the name
  // gets a new record and slot, and the old text stays in its piece until Clear.
  records_[slot->record - 1].sourceLength = kReleased;
  --live_;
}

bool ArchiveNames::Holds(std::wstring_view name) {
  return !table_.empty() && Find(name, hash_(name))->record != 0;
}

void ArchiveNames::Clear() {
  table_.clear();
  // Handing the memory back means the next Take starts again from a 1024-slot table.
  table_.shrink_to_fit();
  records_.clear();
  records_.shrink_to_fit();
  pieces_.clear();
  pieces_.shrink_to_fit();
  used_ = 0;
  live_ = 0;
}

std::size_t ArchiveNames::memoryBytes() const noexcept {
  // Capacities, not sizes, since reserved room is held too; each piece counts its whole reserve.
  std::size_t bytes = table_.capacity() * sizeof(Slot) + records_.capacity() * sizeof(Record);
  for (const std::string& piece : pieces_) bytes += piece.capacity();
  return bytes;
}

}  // namespace vrl::support_fwk::internal
