// A small buffer inside an object from which a container draws its memory
// first, so that the common short case needs no heap allocation.
//
// Blocks are cut from the buffer one after the other while they fit; a
// block that does not fit comes from the heap. Freeing a block of the
// buffer gives its room back only when it is the last one handed out.
//
// Traps: the allocator refers to its owner's arena, so a container using it
// must never be moved or swapped into another object: owners copy the
// contents into their own container instead (propagation is off, so
// assignment copies elements). The arena must be declared, and therefore
// constructed, before the container that uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <type_traits>

namespace vrl {

template <std::size_t Bytes, std::size_t Align = alignof(wchar_t)>
class arena {
  static_assert(Bytes <= 0xFFFF, "the used count is 16 bits");

 public:
  arena() noexcept = default;
  arena(const arena&) = delete;
  arena& operator=(const arena&) = delete;

  void* allocate(std::size_t bytes) {
    const std::size_t rounded = round_up(bytes);
    if (rounded <= Bytes - used_) {
      void* block = buffer_ + used_;
      used_ = static_cast<std::uint16_t>(used_ + rounded);
      return block;
    }
    return ::operator new(bytes);
  }

  void deallocate(void* block, std::size_t bytes) noexcept {
    if (!owns(block)) {
      ::operator delete(block);
      return;
    }
    const std::size_t rounded = round_up(bytes);
    if (static_cast<char*>(block) + rounded == buffer_ + used_) {
      used_ = static_cast<std::uint16_t>(used_ - rounded);
    }
  }

  bool owns(const void* block) const noexcept {
    const auto* p = static_cast<const char*>(block);
    return p >= buffer_ && p < buffer_ + Bytes;
  }
  std::size_t used() const noexcept { return used_; }

 private:
  static constexpr std::size_t round_up(std::size_t n) { return (n + Align - 1) & ~(Align - 1); }

  alignas(Align) char buffer_[Bytes];
  std::uint16_t used_ = 0;
};

template <typename T, std::size_t Bytes>
class arena_allocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::false_type;
  using propagate_on_container_move_assignment = std::false_type;
  using propagate_on_container_swap = std::false_type;
  using is_always_equal = std::false_type;
  template <typename U>
  struct rebind {
    using other = arena_allocator<U, Bytes>;
  };

  explicit arena_allocator(arena<Bytes>& a) noexcept : arena_(&a) {}
  template <typename U>
  arena_allocator(const arena_allocator<U, Bytes>& other) noexcept : arena_(other.arena_) {}

  T* allocate(std::size_t n) { return static_cast<T*>(arena_->allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { arena_->deallocate(p, n * sizeof(T)); }

  friend bool operator==(const arena_allocator& a, const arena_allocator& b) {
    return a.arena_ == b.arena_;
  }

 private:
  template <typename U, std::size_t B>
  friend class arena_allocator;
  arena<Bytes>* arena_;
};

// A wide string with room for `Chars` characters (terminator included) in
// its owner's arena.
template <std::size_t Chars>
using arena_wstring = std::basic_string<wchar_t, std::char_traits<wchar_t>,
                                        arena_allocator<wchar_t, Chars * sizeof(wchar_t)>>;

}  // namespace vrl
