/*
 * Implements the reference counting of trace channels, the filling of trace records, and adapter
 * channels. An emit fills a record's head from the channel's slot counts with start_trace_record,
 * appends argument descriptors, and passes the record to the channel's write callback with
 * send_trace_record. An adapter is a heap-allocated channel whose trace_channel head comes first,
 * so its callbacks can cast the channel pointer back to the adapter. It adds one context slot for
 * its marker id, adds 0x20 to the flags, and forwards each callback to the parent it holds a
 * reference to.
 */
#include "core/log/trace.h"

#include <atomic>
#include <cstring>
#include <new>

// The ELF header of the executable or library this code is linked into.
extern "C" const char __ehdr_start[];

namespace vrl::log {

// Relaxed ordering is enough for an increment, because the caller already holds a reference and
// the channel cannot be destroyed meanwhile.
void trace_channel_add_ref(trace_channel* channel) noexcept {
  if (channel != nullptr)
    std::atomic_ref<std::uint32_t>(channel->reference_count)
        .fetch_add(1, std::memory_order_relaxed);
}

void trace_channel_release(trace_channel* channel) noexcept {
  if (channel == nullptr) return;
  // Only the call that moves the count from 1 to 0 destroys the channel; acq_rel makes earlier
  // writes made through other references visible to destroy. A channel without destroy is left
  // alone at zero.
  if (std::atomic_ref<std::uint32_t>(channel->reference_count)
              .fetch_sub(1, std::memory_order_acq_rel) == 1 &&
      channel->destroy != nullptr)
    channel->destroy(channel);
}

// ---- Records ------------------------------------------------------------------------

bool trace_record::add_descriptor(const void* address, std::size_t length) noexcept {
  if (next_argument_slot >= kSlots) return false;
  // The address is stored as an integer, so the bytes it points at must stay valid until the write
  // callback returns.
  descriptors[next_argument_slot++] = {reinterpret_cast<std::uintptr_t>(address), length};
  return true;
}

void trace_record::add_argument(std::uint32_t value) noexcept {
  // Both an argument slot and an inline slot are needed. The value is copied into the record
  // itself, so its descriptor points into the record and stays valid as long as the record does.
  if (next_argument_slot >= kSlots || inline_used >= kSlots) return;
  inline_values[inline_used] = value;
  add_descriptor(&inline_values[inline_used], sizeof(std::uint32_t));
  ++inline_used;
}

void trace_record::add_argument(const std::string& text) noexcept {
  // The length goes first and takes a slot of its own. With one slot left, the length is kept and
  // the bytes are dropped.
  add_argument(static_cast<std::uint32_t>(text.size()));
  add_descriptor(text.data(), text.size());
}

void trace_record::add_argument(const char* const& text) noexcept {
  // Taking the pointer by reference lets the descriptor point at the caller's variable, whose
  // value shows whether text follows. The text's descriptor includes its NUL.
  add_descriptor(&text, sizeof(text));
  if (text != nullptr) add_descriptor(text, std::strlen(text) + 1);
}

std::uint8_t trace_level_enabled(trace_channel* const* holder, std::uint32_t level,
                                 std::uint32_t flags, std::uint32_t context) noexcept {
  trace_channel* channel = holder != nullptr ? *holder : nullptr;
  if (channel == nullptr || channel->filter == nullptr) return 0;
  // An accepted call returns the channel's variant, so a channel with variant 0 reads as off even
  // when its filter accepts.
  return channel->filter(channel->filter_object, level, flags, context) ? channel->variant : 0;
}

namespace detail {

void start_trace_record(trace_record& record, const trace_channel* channel, const void* marker,
                        std::uint32_t level) noexcept {
  // Slots run in this order: leading slots, then context slots, then arguments. With 1 leading and
  // 2 context slots, context starts at 1 and arguments at 3; a null channel puts arguments at 0.
  const std::uint8_t leading = channel != nullptr ? channel->leading_slots : 0;
  const std::uint8_t context = channel != nullptr ? channel->context_slots : 0;
  record.reserved0 = 0;
  record.first_context_slot = leading;
  record.next_context_slot = leading;
  record.first_argument_slot = static_cast<std::uint8_t>(leading + context);
  record.next_argument_slot = record.first_argument_slot;
  record.level = static_cast<std::uint8_t>(level);
  // The marker's distance from the ELF header, truncated to 32 bits, names the message wherever
  // the image is loaded.
  record.message_id = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(marker) -
                                                 reinterpret_cast<std::uintptr_t>(__ehdr_start));
  record.flags = 0;
  record.reserved28 = 0;
  record.reserved32 = 0;
  // Reset so inline values start at index 0; the fields marked unset keep whatever the stack held.
  record.inline_used = 0;
}

void send_trace_record(trace_channel* channel, trace_record& record) noexcept {
  if (channel != nullptr && channel->write != nullptr) channel->write(channel, &record);
}

}  // namespace detail

void trace_emit_info(trace_channel* const* holder, const void* marker, const char* const& first,
                     const char* const& second) noexcept {
  // Each string is passed on by reference, so each descriptor can point at the caller's pointer
  // variable.
  trace_emit(holder, marker, 2, first, second);
}

// ---- Adapter channels -----------------------------------------------------------------

namespace {

constexpr std::uint32_t kAdapterFlag = 0x20;

struct adapter_channel {
  trace_channel head;  // first, so that a channel pointer is an adapter pointer
  trace_channel* parent;
  std::uint32_t marker_id;
};

adapter_channel* adapter_of(trace_channel* channel) {
  return reinterpret_cast<adapter_channel*>(channel);
}

// The parent is released first, while adapter->parent can still be read, and then the adapter's
// memory is freed.
void adapter_destroy(trace_channel* channel) {
  adapter_channel* adapter = adapter_of(channel);
  trace_channel_release(adapter->parent);
  delete adapter;
}

void adapter_write(trace_channel* channel, trace_record* record) {
  adapter_channel* adapter = adapter_of(channel);
  // This slot is the one the adapter reserved by asking for one more context slot than its parent.
  // For example, with a parent of 1 leading and 2 context slots, the marker goes into slot 1,
  // next_context_slot becomes 2, and arguments start at 4.
  if (record->next_context_slot < trace_record::kSlots) {
    record->descriptors[record->next_context_slot++] = {
        reinterpret_cast<std::uintptr_t>(&adapter->marker_id), sizeof(adapter->marker_id)};
  }
  // The flag is added rather than set, so every adapter a record passes through adds its own 0x20.
  record->flags += kAdapterFlag;
  if (adapter->parent->write != nullptr) adapter->parent->write(adapter->parent, record);
}

void adapter_forward(trace_channel* channel, std::uint32_t first, std::uint32_t second) {
  trace_channel* parent = adapter_of(channel)->parent;
  if (parent->forward != nullptr) parent->forward(parent, first, second);
}

bool adapter_filter(void* filter_object, std::uint32_t level, std::uint32_t flags,
                    std::uint32_t context) {
  trace_channel* parent = static_cast<adapter_channel*>(filter_object)->parent;
  // filter_object is the adapter itself. The parent sees the flags with 0x20 added, and it must
  // also be switched on, since the adapter's own variant is fixed at 2.
  return parent->filter != nullptr &&
         parent->filter(parent->filter_object, level, flags + kAdapterFlag, context) &&
         parent->variant != 0;
}

void adapter_second_callback(void* filter_object, std::uint32_t value) {
  trace_channel* parent = static_cast<adapter_channel*>(filter_object)->parent;
  // The parent's callback receives the parent's filter_object, not the adapter's.
  if (parent->second_callback != nullptr) parent->second_callback(parent->filter_object, value);
}

}  // namespace

trace_channel* create_trace_adapter(trace_channel* parent, std::uint32_t marker_id,
                                    const void* build_identity) {
  // Value-initialised, so the head's other fields take their default member values, version
  // included.
  auto* adapter = new adapter_channel{};
  trace_channel& head = adapter->head;
  head.reference_count = 1;
  head.destroy = &adapter_destroy;
  head.write = &adapter_write;
  head.forward = &adapter_forward;
  head.build_identity = build_identity;
  // `parent` must not be null: its slot counts are read here, and its callbacks are called later
  // without a test.
  head.leading_slots = parent->leading_slots;
  head.context_slots = static_cast<std::uint8_t>(parent->context_slots + 1);
  head.variant = 2;
  head.spare = parent->spare;
  head.filter_object = adapter;
  head.filter = &adapter_filter;
  head.second_callback = &adapter_second_callback;
  // The adapter's own reference (count 1) belongs to the caller; this reference on the parent is
  // given back in adapter_destroy.
  trace_channel_add_ref(parent);
  adapter->parent = parent;
  adapter->marker_id = marker_id;
  return &head;
}

trace_channel* trace_adapter_parent(const trace_channel* channel) noexcept {
  // A channel is recognised as an adapter by its destroy callback, which is local to this
  // translation unit and set only by create_trace_adapter.
  if (channel == nullptr || channel->destroy != &adapter_destroy) return nullptr;
  return reinterpret_cast<const adapter_channel*>(channel)->parent;
}

}  // namespace vrl::log
