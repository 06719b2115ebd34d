// The names a package holds or is adding, compared without letter case, each
// with the source that took it (for the log line of a refused add).
//
// A package may hold hundreds of thousands of entries, so the set is kept
// compact: per name its UTF-8 bytes, the source only where it is not "/"
// followed by the name (what the copyFile action adds), a 16-byte record and
// an 8-byte slot of an open-addressed table. Names and sources are kept in
// pieces that never move, so the set grows without copying its text.
//
// Take may throw std::bad_alloc; every name is then as it was.
//
// Not thread safe: the archive registry keeps it under its names lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vrl::support_fwk::internal {

class ArchiveNames {
 public:
  // The hash of a name; names equal without case must hash alike.
  using Hash = std::uint32_t (*)(std::wstring_view name);

  // `hash` null: the set's own (FNV-1a over the lower-cased characters).
  // Tests give one that makes every name collide.
  explicit ArchiveNames(Hash hash = nullptr);

  // Takes `name` for `source` and answers true; when a name equal without
  // case is taken, answers false and sets `holder` to its source (UTF-8,
  // what does not decode shown as U+FFFD).
  bool Take(std::wstring_view name, std::wstring_view source, std::string& holder);
  // Gives a taken name back (the same text as taken); nothing when it is
  // not taken.
  void Release(std::wstring_view name);
  // Whether `name`, or a name equal to it without case, is taken.
  bool Holds(std::wstring_view name);
  void Clear();

  std::size_t size() const noexcept { return live_; }
  // Bytes held, for the benchmark's figures and the tests' bound.
  std::size_t memoryBytes() const noexcept;

 private:
  struct Record {
    std::uint32_t piece;
    std::uint32_t offset;
    std::uint32_t nameLength;
    // kSameAsName: the source is "/" + name; kReleased: given back.
    std::uint32_t sourceLength;
  };
  struct Slot {
    std::uint32_t record = 0;  // index + 1; 0 is empty
    std::uint32_t hash = 0;
  };
  static constexpr std::uint32_t kSameAsName = 0xFFFFFFFF;
  static constexpr std::uint32_t kReleased = 0xFFFFFFFE;

  // The slot of a live record whose name equals `name` without case, or
  // of the first empty slot of its probe sequence (record 0).
  Slot* Find(std::wstring_view name, std::uint32_t hash);
  std::string_view NameOf(const Record& record) const;
  void Grow();
  // Stores `text` whole in one piece; where it starts.
  std::pair<std::uint32_t, std::uint32_t> Store(std::string_view a, std::string_view b);

  Hash hash_;
  std::vector<Slot> table_;
  std::vector<Record> records_;
  std::vector<std::string> pieces_;
  std::size_t used_ = 0;  // slots that hold a record, released ones too
  std::size_t live_ = 0;
};

}  // namespace vrl::support_fwk::internal
