/*
 * Tests trace records and adapter channels through RecordingChannel, a channel whose callbacks
 * copy each record and the bytes behind its descriptors, log filter calls and keep forwarded
 * values. Its callbacks find the RecordingChannel through filter_object, which the constructor
 * points at it. An adapter calls the parent's write with the parent's channel, so the same lookup
 * works for records arriving through an adapter. The tests cover null channels, the record head
 * and argument encoding, the 32-slot limit, adapter forwarding and release, and logging_base's
 * choice of logger and its empty logger.
 */
#include "core/log/trace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/log/logger.h"
#include "core/log/logging_base.h"

// Declared again here to compute the message id the record should carry.
extern "C" const char __ehdr_start[];

namespace vrl::log {
namespace {

// A channel that keeps a copy of each record and the bytes its descriptors
// point at, and answers the filter with a fixed value.
struct RecordingChannel {
  // One leading and two context slots, so records emitted straight to this channel have arguments
  // from slot 3.
  RecordingChannel(bool accept, std::uint8_t variant) : accept(accept) {
    channel.reference_count = 1;
    channel.variant = variant;
    channel.leading_slots = 1;
    channel.context_slots = 2;
    channel.filter_object = this;
    // The channel is a member rather than heap memory, so destroy only records that it was called.
    channel.destroy = [](trace_channel* c) { owner(c)->destroyed = true; };
    channel.write = [](trace_channel* c, trace_record* r) {
      RecordingChannel* self = owner(c);
      // Copied at once: the record, and the inline values its descriptors point at, live on the
      // emitter's stack and are gone after write returns.
      self->records.push_back(*r);
      std::vector<std::string> bytes;
      for (std::uint8_t slot = r->first_context_slot; slot < r->next_argument_slot; ++slot) {
        // Unused context slots are skipped: once next_context_slot is reached, the walk jumps to
        // the arguments. With one adapter marker, slot 1 is read and then slots from 4; without
        // one, the walk starts at 3.
        if (slot == r->next_context_slot) slot = r->first_argument_slot;
        // Reached when the record has no arguments after the jump.
        if (slot >= r->next_argument_slot) break;
        const trace_descriptor& d = r->descriptors[slot];
        bytes.emplace_back(reinterpret_cast<const char*>(d.address), d.length);
      }
      self->arguments.push_back(bytes);
    };
    channel.filter = [](void* object, std::uint32_t level, std::uint32_t flags, std::uint32_t) {
      auto* self = static_cast<RecordingChannel*>(object);
      self->filter_calls.push_back({level, flags});
      return self->accept;
    };
    channel.forward = [](trace_channel* c, std::uint32_t a, std::uint32_t b) {
      owner(c)->forwarded = {a, b};
    };
    channel.second_callback = [](void* object, std::uint32_t value) {
      static_cast<RecordingChannel*>(object)->second_value = value;
    };
  }
  // This also works for records routed through an adapter, because the adapter passes the parent's
  // channel to the parent's write.
  static RecordingChannel* owner(trace_channel* c) {
    return static_cast<RecordingChannel*>(c->filter_object);
  }

  trace_channel channel;
  bool accept;
  bool destroyed = false;
  std::vector<trace_record> records;
  std::vector<std::vector<std::string>> arguments;  // context slots first, then arguments
  std::vector<std::pair<std::uint32_t, std::uint32_t>> filter_calls;
  std::pair<std::uint32_t, std::uint32_t> forwarded{};
  std::uint32_t second_value = 0;
};

const char kMarker = 0;

// The four bytes of a 32-bit value in host byte order, as an inline argument's descriptor shows
// them.
std::string u32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
template <typename T>
std::string bytes_of(const T& v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof(v));
}

TEST(Trace, WithoutAChannelNothingIsAskedOrEmitted) {
  trace_channel* none = nullptr;
  // A null channel pointer and a null holder both read as off, and emitting through either does
  // nothing.
  EXPECT_EQ(trace_level_enabled(&none, 2, 0, 0), 0);
  EXPECT_EQ(trace_level_enabled(nullptr, 2, 0, 0), 0);
  trace_emit(&none, &kMarker, 2, std::string("dropped"));
  trace_emit(nullptr, &kMarker, 2);
}

TEST(Trace, RecordsCarryTheMarkerLevelSlotsAndArguments) {
  RecordingChannel recorder(true, 1);
  trace_channel* holder = &recorder.channel;
  // The result is the channel's variant, 1, rather than a plain true.
  EXPECT_EQ(trace_level_enabled(&holder, 4, 0, 0), 1);
  recorder.accept = false;
  EXPECT_EQ(trace_level_enabled(&holder, 4, 0, 0), 0);

  const std::string text = "name";
  const char* null_text = nullptr;
  const char* some_text = "abc";
  trace_emit(&holder, &kMarker, 4, text);
  trace_emit(&holder, &kMarker, 3, null_text);
  trace_emit_info(&holder, &kMarker, some_text, null_text);
  ASSERT_EQ(recorder.records.size(), 3u);

  const trace_record& first = recorder.records[0];
  EXPECT_EQ(first.reserved0, 0u);
  EXPECT_EQ(first.first_context_slot, 1);
  EXPECT_EQ(first.next_context_slot, 1);
  EXPECT_EQ(first.first_argument_slot, 3);
  // The string takes two slots starting at 3: its length as an inline value, then its bytes.
  EXPECT_EQ(first.next_argument_slot, 5);
  EXPECT_EQ(first.level, 4);
  // &kMarker - __ehdr_start is the marker's offset into the image, which start_trace_record
  // stores.
  EXPECT_EQ(first.message_id, static_cast<std::uint32_t>(&kMarker - __ehdr_start));
  EXPECT_EQ(first.flags, 0u);
  // Only the string's length used an inline slot.
  EXPECT_EQ(first.inline_used, 1);
  EXPECT_EQ(recorder.arguments[0], (std::vector<std::string>{u32(4), "name"}));
  // A null pointer is its value alone; a text follows its pointer with its NUL.
  EXPECT_EQ(recorder.arguments[1], (std::vector<std::string>{bytes_of(null_text)}));
  EXPECT_EQ(recorder.records[2].level, 2);
  // Each pointer is described by its variable. "abc" is 4 bytes with its NUL, and the null second
  // string adds only its pointer.
  EXPECT_EQ(
      recorder.arguments[2],
      (std::vector<std::string>{bytes_of(some_text), std::string("abc", 4), bytes_of(null_text)}));
}

TEST(Trace, ArgumentsBeyondThirtyTwoSlotsAreDropped) {
  trace_record record;
  detail::start_trace_record(record, nullptr, &kMarker, 2);
  // 33 values: the first 32 fill every slot, and the 33rd is dropped without any signal.
  for (std::uint32_t i = 0; i < 33; ++i) record.add_argument(i);
  EXPECT_EQ(record.next_argument_slot, 32);
  EXPECT_EQ(record.inline_used, 32);
  EXPECT_EQ(record.inline_values[31], 31u);
  // A string whose length still fits loses its bytes.
  trace_record nearly_full;
  detail::start_trace_record(nearly_full, nullptr, &kMarker, 2);
  for (std::uint32_t i = 0; i < 31; ++i) nearly_full.add_argument(i);
  const std::string text = "lost";
  // 31 values leave one slot. The string's length, 4, takes it, and the string's bytes are
  // dropped.
  nearly_full.add_argument(text);
  EXPECT_EQ(nearly_full.next_argument_slot, 32);
  EXPECT_EQ(nearly_full.inline_values[31], 4u);
}

TEST(Trace, AnAdapterMarksRecordsAndPassesCallsToItsParent) {
  RecordingChannel parent(true, 3);
  // The adapter stores the build identity pointer as given, so any distinct address can be checked
  // for.
  trace_channel* adapter = create_trace_adapter(&parent.channel, 0xABCD, &kMarker);
  // The adapter took its own reference on the parent, making 1 + 1.
  EXPECT_EQ(parent.channel.reference_count, 2u);
  // One more context slot than the parent's 2, to hold the marker id.
  EXPECT_EQ(adapter->context_slots, 3);
  EXPECT_EQ(adapter->leading_slots, 1);
  EXPECT_EQ(adapter->variant, 2);
  EXPECT_EQ(adapter->build_identity, &kMarker);
  EXPECT_EQ(trace_adapter_parent(adapter), &parent.channel);
  EXPECT_EQ(trace_adapter_parent(&parent.channel), nullptr);
  EXPECT_EQ(trace_adapter_parent(nullptr), nullptr);

  // The parent's filter sees flags 1 + 0x20 = 0x21 and accepts. The answer is the adapter's
  // variant, 2, not the parent's 3.
  EXPECT_EQ(trace_level_enabled(&adapter, 5, 1, 0), 2);
  EXPECT_EQ(parent.filter_calls.back(), (std::pair<std::uint32_t, std::uint32_t>{5, 0x21}));
  parent.channel.variant = 0;  // a parent that is off declines through the adapter
  // The parent's filter still accepts, but a parent with variant 0 makes the adapter's filter
  // decline.
  EXPECT_EQ(trace_level_enabled(&adapter, 5, 0, 0), 0);

  // trace_emit does not consult the filter, so the record is written even though the adapter now
  // reads as off.
  trace_emit(&adapter, &kMarker, 5, std::string("x"));
  ASSERT_EQ(parent.records.size(), 1u);
  EXPECT_EQ(parent.records[0].flags, 0x20u);
  // The marker used context slot 1; arguments start at 1 + 3 = 4.
  EXPECT_EQ(parent.records[0].next_context_slot, 2);
  EXPECT_EQ(parent.records[0].first_argument_slot, 4);
  // The context slot comes first with the marker id, then the string's length and bytes.
  EXPECT_EQ(parent.arguments[0], (std::vector<std::string>{u32(0xABCD), u32(1), "x"}));

  adapter->forward(adapter, 7, 8);
  EXPECT_EQ(parent.forwarded, (std::pair<std::uint32_t, std::uint32_t>{7, 8}));
  // Called with the adapter's filter_object, which is the adapter; the parent's callback receives
  // the parent's own filter_object.
  adapter->second_callback(adapter->filter_object, 9);
  EXPECT_EQ(parent.second_value, 9u);

  // This drops the adapter's only reference. Its destroy releases the extra reference on the
  // parent and frees the adapter.
  trace_channel_release(adapter);
  EXPECT_EQ(parent.channel.reference_count, 1u);
  EXPECT_FALSE(parent.destroyed);
  // The last reference: the count reaches zero and destroy is called.
  trace_channel_release(&parent.channel);
  EXPECT_TRUE(parent.destroyed);
}

TEST(LoggingBase, HoldsTheGivenTheDefaultOrTheEmptyLoggerNeverNull) {
  const auto given = std::make_shared<Logger>();
  // The tag is cut to its first 11 characters, so "nevo_storage_x" becomes "nevo_storag".
  const logging_base with_logger(given, "nevo_storage_x");
  EXPECT_EQ(with_logger.logger(), given);
  EXPECT_EQ(with_logger.tag(), "nevo_storag");
  // A null logger falls back to the default logger.
  const logging_base with_default(nullptr, "nevo");
  EXPECT_EQ(with_default.logger(), get_default_logger());

  auto& empty = logging_base::empty_logger::instance();
  // The empty logger is off at each level from 0 to 9, and each query below answers with an empty
  // or off value.
  for (int l = 0; l <= 9; ++l) EXPECT_FALSE(empty.IsEnabled(static_cast<level>(l)));
  EXPECT_EQ(empty.GetFileLevel(), level_off);
  EXPECT_EQ(empty.GetFilePath(), L"");
  EXPECT_TRUE(empty.GetRecentRecords().empty());
  EXPECT_EQ(empty.DescribeException(std::runtime_error("x")), "");
  EXPECT_FALSE(empty.MakeStream(level::fatal, with_default.source()).enabled());
  // shared() hands out the same single instance.
  EXPECT_EQ(logging_base::empty_logger::shared().get(), &empty);
}

}  // namespace
}  // namespace vrl::log
