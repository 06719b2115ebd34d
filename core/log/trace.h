// Structured trace records: the second way the network libraries log.
//
// A call site names its message by the address of a static marker byte of
// its own (one per channel variant) instead of a text, and hands its
// arguments over as raw byte ranges. Whoever installed the trace channel
// decides what a record becomes; this program installs none, so every call
// site costs one pointer test:
//
//   static const char kMarker = 0;
//   if (trace_level_enabled(&channel_, 2, 0, 0) != 0)
//     trace_emit(&channel_, &kMarker, 2, std::string(name));
//
// A record lives on the emitter's stack for the duration of the channel's
// write callback; the callback must copy what it keeps. Channel callbacks may
// be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace vrl::log {

struct trace_record;

// A channel, shared by pointer and reference count.
struct trace_channel {
  std::uint32_t version = 0x10000;
  std::uint32_t reference_count = 0;  // changed atomically (trace_channel_add_ref/release)
  // Called when the count drops to zero.
  void (*destroy)(trace_channel* channel) = nullptr;
  // Takes one finished record.
  void (*write)(trace_channel* channel, trace_record* record) = nullptr;
  void (*forward)(trace_channel* channel, std::uint32_t first, std::uint32_t second) = nullptr;
  const void* build_identity = nullptr;
  std::uint8_t leading_slots = 0;  // descriptor slots reserved at the start of a record
  std::uint8_t context_slots = 0;  // reserved after them, for adapters
  std::uint8_t variant = 0;        // 0: off; else the index of the marker call sites use
  std::uint8_t spare = 0;
  void* filter_object = nullptr;
  bool (*filter)(void* filter_object, std::uint32_t level, std::uint32_t flags,
                 std::uint32_t context) = nullptr;
  void (*second_callback)(void* filter_object, std::uint32_t value) = nullptr;
};

void trace_channel_add_ref(trace_channel* channel) noexcept;
// Calls destroy when the count reaches zero.
void trace_channel_release(trace_channel* channel) noexcept;

// One argument's bytes.
struct trace_descriptor {
  std::uint64_t address;
  std::uint64_t length;
};

// The record a channel's write callback receives. Offsets are fixed (see the
// static_asserts); the fields marked "not set" keep whatever the stack held.
struct trace_record {
  static constexpr std::uint8_t kSlots = 32;

  std::uint64_t reserved0;          // zero
  std::uint8_t first_context_slot;  // = the channel's leading slots
  std::uint8_t next_context_slot;
  std::uint8_t first_argument_slot;  // = leading + context slots
  std::uint8_t next_argument_slot;
  std::uint8_t level;
  std::uint8_t unset13[3];
  std::uint32_t message_id;  // the marker's offset from the program's image base
  std::uint32_t unset20;
  std::uint32_t flags;       // zero; an adapter adds 0x20
  std::uint32_t reserved28;  // zero
  std::uint32_t reserved32;  // zero
  std::uint32_t unset36;
  trace_descriptor descriptors[kSlots];
  std::uint8_t inline_used;
  std::uint8_t unset553[3];
  std::uint32_t inline_values[kSlots];

  // Each adds its descriptors while argument slots are left; further ones
  // are dropped silently.
  // A 32-bit value: copied into the next inline slot, described there.
  void add_argument(std::uint32_t value) noexcept;
  // Its length as a 32-bit value, then its bytes. `text` must outlive the
  // write callback.
  void add_argument(const std::string& text) noexcept;
  // The pointer variable itself, then the text with its NUL when not null.
  // `text` (the variable) must outlive the write callback.
  void add_argument(const char* const& text) noexcept;

  // Adds a descriptor in the next argument slot; false when none is left.
  bool add_descriptor(const void* address, std::size_t length) noexcept;
};
static_assert(offsetof(trace_record, level) == 12);
static_assert(offsetof(trace_record, message_id) == 16);
static_assert(offsetof(trace_record, flags) == 24);
static_assert(offsetof(trace_record, descriptors) == 40);
static_assert(offsetof(trace_record, inline_used) == 552);
static_assert(offsetof(trace_record, inline_values) == 556);

// The channel's variant when its filter takes (level, flags, context); 0
// without a channel or when the filter declines. `holder` points at the
// component's channel pointer and may be null.
std::uint8_t trace_level_enabled(trace_channel* const* holder, std::uint32_t level,
                                 std::uint32_t flags, std::uint32_t context) noexcept;

namespace detail {
// Fills the head of a record for `channel` (may be null).
void start_trace_record(trace_record& record, const trace_channel* channel, const void* marker,
                        std::uint32_t level) noexcept;
void send_trace_record(trace_channel* channel, trace_record& record) noexcept;
}  // namespace detail

// Builds a record of the arguments and hands it to the installed channel
// (nothing when none is installed).
template <typename... Args>
void trace_emit(trace_channel* const* holder, const void* marker, std::uint32_t level,
                const Args&... args) noexcept {
  static_assert((!std::is_array_v<Args> && ...),
                "pass a pointer variable: its descriptor points at the variable");
  trace_channel* channel = holder != nullptr ? *holder : nullptr;
  trace_record record;
  detail::start_trace_record(record, channel, marker, level);
  (record.add_argument(args), ...);
  detail::send_trace_record(channel, record);
}

// Two NUL-terminated strings at level 2.
void trace_emit_info(trace_channel* const* holder, const void* marker, const char* const& first,
                     const char* const& second) noexcept;

// ---- Adapter channels ---------------------------------------------------------------

// A channel in front of `parent` that marks each record with `marker_id` in
// one more context slot and the flag 0x20. It holds a reference to the
// parent; releasing the adapter's last reference releases the parent.
// Returned with one reference.
trace_channel* create_trace_adapter(trace_channel* parent, std::uint32_t marker_id,
                                    const void* build_identity);

// The channel an adapter of create_trace_adapter forwards to (no reference
// added); null for any other channel, and for null.
trace_channel* trace_adapter_parent(const trace_channel* channel) noexcept;

}  // namespace vrl::log
