/*
 * Implements the bounds-checked walkers over netlink messages, attributes and 802.11 elements, and
 * the request builder. Each walker copies a fixed header out, checks its length against both the
 * header size and the bytes left, and on failure sets a malformed flag that ends every later
 * next(). The builder appends 4-byte-padded pieces to one vector and patches lengths in
 * afterwards.
 */
#include "platform/netlink_message.h"

#include <algorithm>
#include <limits>

namespace vrl::platform::netlink {

namespace {

constexpr std::size_t kAttributeHeader = sizeof(nlattr);  // 4: length, type
// Stripped from the type so that lookups and index_attributes tables use the bare type.
constexpr std::uint16_t kAttributeFlags = NLA_F_NESTED | NLA_F_NET_BYTEORDER;

// The remainder after a record of `length` bytes and its padding; the last
// record of a buffer may lack its padding.
bytes skip_record(bytes data, std::size_t length) noexcept {
  // Clamped so an unpadded last record, say a 5-byte attribute whose padded length is 8 but only 5
  // bytes remain, leaves an empty rest instead of a subspan past the end.
  const std::size_t step = std::min(align(length), data.size());
  return data.subspan(step);
}

}  // namespace

std::string attribute::string() const {
  const auto end = std::find(payload.begin(), payload.end(), std::uint8_t{0});
  return std::string(payload.begin(), end);
}

bool attribute_reader::next(attribute& out) noexcept {
  if (rest_.empty() || malformed_) return false;
  const auto header = read_struct<nlattr>(rest_);
  // nla_len counts its own 4-byte header, so a smaller value cannot hold it and a larger one than
  // what remains would read past the buffer.
  if (!header || header->nla_len < kAttributeHeader || header->nla_len > rest_.size()) {
    malformed_ = true;
    return false;
  }
  out.type = header->nla_type & ~kAttributeFlags;
  out.nested_flag = (header->nla_type & NLA_F_NESTED) != 0;
  out.payload = rest_.subspan(kAttributeHeader, header->nla_len - kAttributeHeader);
  rest_ = skip_record(rest_, header->nla_len);
  return true;
}

std::vector<std::optional<attribute>> index_attributes(bytes data, std::uint16_t max_type,
                                                       bool* malformed) {
  std::vector<std::optional<attribute>> table(std::size_t{max_type} + 1);
  attribute_reader reader(data);
  attribute a;
  while (reader.next(a)) {
    if (a.type <= max_type) table[a.type] = a;
  }
  if (malformed) *malformed = reader.malformed();
  return table;
}

bool message_reader::next(message& out) noexcept {
  if (rest_.empty() || malformed_) return false;
  const auto header = read_struct<nlmsghdr>(rest_);
  if (!header || header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > rest_.size()) {
    malformed_ = true;
    return false;
  }
  out.type = header->nlmsg_type;
  out.flags = header->nlmsg_flags;
  out.sequence = header->nlmsg_seq;
  out.port = header->nlmsg_pid;
  // nlmsg_len was checked to be at least 16, the padded header size, so the payload length cannot
  // go below zero.
  out.payload = rest_.subspan(align(sizeof(nlmsghdr)), header->nlmsg_len - align(sizeof(nlmsghdr)));
  rest_ = skip_record(rest_, header->nlmsg_len);
  return true;
}

std::optional<int> error_code(bytes payload) noexcept {
  // struct nlmsgerr opens with the negative errno; the echoed request after
  // it is not needed.
  const auto code = read_struct<int>(payload);
  if (!code) return std::nullopt;
  // Negating INT_MIN overflows an int, so it is reported as INT_MAX to stay positive.
  if (*code == std::numeric_limits<int>::min()) return std::numeric_limits<int>::max();
  return *code < 0 ? -*code : *code;
}

message_builder::message_builder(std::uint16_t type, std::uint16_t flags) {
  nlmsghdr header{};
  header.nlmsg_type = type;
  header.nlmsg_flags = flags;
  append_padded(&header, sizeof(header));
}

message_builder& message_builder::append_padded(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  bytes_.insert(bytes_.end(), p, p + size);
  // Zero padding after each piece keeps the next header on a 4-byte boundary.
  bytes_.resize(align(bytes_.size()), 0);
  return *this;
}

message_builder& message_builder::add(std::uint16_t type, const void* data, std::size_t size) {
  nlattr header{};
  header.nla_len = static_cast<std::uint16_t>(kAttributeHeader + size);
  header.nla_type = type;
  const std::size_t start = bytes_.size();
  bytes_.resize(start + kAttributeHeader);
  std::memcpy(bytes_.data() + start, &header, kAttributeHeader);
  return append_padded(data, size);
}

std::size_t message_builder::begin_nested(std::uint16_t type) {
  const std::size_t start = bytes_.size();
  // Starts as an empty attribute whose length end_nested later overwrites.
  add(type | NLA_F_NESTED, nullptr, 0);
  return start;
}

void message_builder::end_nested(std::size_t offset) {
  // nla_len is the first two bytes of nlattr; in the test the nest holds 4 header bytes plus 12
  // for the padded 5-byte kind, so 16 is written.
  const auto length = static_cast<std::uint16_t>(bytes_.size() - offset);
  std::memcpy(bytes_.data() + offset, &length, sizeof(length));
}

std::vector<std::uint8_t>& message_builder::finish(std::uint32_t sequence) {
  nlmsghdr header;
  std::memcpy(&header, bytes_.data(), sizeof(header));
  header.nlmsg_len = static_cast<std::uint32_t>(bytes_.size());
  header.nlmsg_seq = sequence;
  std::memcpy(bytes_.data(), &header, sizeof(header));
  return bytes_;
}

bool element_reader::next(element& out) noexcept {
  if (rest_.size() < 2 || malformed_) return false;
  const std::uint8_t length = rest_[1];
  // Two bytes are known to remain, so this subtraction cannot wrap; {3, 5, 1, 7, 2} claims 5 with
  // only 3 left and stops as malformed.
  if (length > rest_.size() - 2) {
    malformed_ = true;
    return false;
  }
  out.id = rest_[0];
  out.body = rest_.subspan(2, length);
  rest_ = rest_.subspan(2 + std::size_t{length});
  return true;
}

channel_and_country read_channel_and_country(bytes elements) {
  channel_and_country out;
  element_reader reader(elements);
  element e;
  while (reader.next(e)) {
    if (e.id == kElementDsParameterSet && !e.body.empty()) {
      out.channel = e.body[0];
    } else if (e.id == kElementCountry && e.body.size() >= 2) {
      // Appended rather than replaced, so two Country elements give four letters.
      out.country.append(reinterpret_cast<const char*>(e.body.data()), 2);
    }
  }
  return out;
}

}  // namespace vrl::platform::netlink
