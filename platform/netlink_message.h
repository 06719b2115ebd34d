// Netlink messages and attributes as they come off a socket, read without
// trusting a single length: the one parser of rtnetlink (links, addresses,
// routes, neighbours) and generic netlink (nl80211) answers, and of the
// 802.11 information elements nl80211 passes through.
//
// Every reader is a view over bytes it does not own: keep the buffer alive
// while the views are used. Readers stop at the first record whose length
// does not fit (too short for its header, or longer than what remains) and
// say so through malformed(); nothing past the given bytes is ever read.
// Payloads may sit at any address: fixed headers are copied out
// (read_struct), never cast in place. No reader throws; any thread, one
// reader per thread.
#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vrl::platform::netlink {

using bytes = std::span<const std::uint8_t>;

// Netlink lengths are padded to 4 bytes.
constexpr std::size_t align(std::size_t length) noexcept { return (length + 3) & ~std::size_t{3}; }

// A copy of the fixed header at the start of `data`; nothing when `data` is
// shorter than the header.
template <class T>
std::optional<T> read_struct(bytes data) noexcept {
  if (data.size() < sizeof(T)) return std::nullopt;
  T out;
  std::memcpy(&out, data.data(), sizeof(T));
  return out;
}

// What follows a fixed header of type T and its padding (empty when nothing
// does, or the payload is too short for the header).
template <class T>
bytes after_struct(bytes data) noexcept {
  const std::size_t start = align(sizeof(T));
  return data.size() < start ? bytes{} : data.subspan(start);
}

// One attribute (struct nlattr and struct rtattr share this layout).
struct attribute {
  std::uint16_t type = 0;  // without the nested and byte-order flags
  bool nested_flag = false;
  bytes payload;

  // Integers of exactly their size, in host order; nothing for any other
  // payload size.
  std::optional<std::uint8_t> u8() const noexcept { return fixed<std::uint8_t>(); }
  std::optional<std::uint16_t> u16() const noexcept { return fixed<std::uint16_t>(); }
  std::optional<std::uint32_t> u32() const noexcept { return fixed<std::uint32_t>(); }
  std::optional<std::uint64_t> u64() const noexcept { return fixed<std::uint64_t>(); }
  std::optional<std::int32_t> s32() const noexcept { return fixed<std::int32_t>(); }
  // A string attribute up to its first NUL (all of it without one).
  std::string string() const;

 private:
  template <class T>
  std::optional<T> fixed() const noexcept {
    if (payload.size() != sizeof(T)) return std::nullopt;
    return read_struct<T>(payload);
  }
};

// Walks the attributes of `data` in order. A nested attribute's payload is
// walked by a reader of its own.
class attribute_reader {
 public:
  explicit attribute_reader(bytes data) noexcept : rest_(data) {}

  // The next attribute; false at the end or at one that does not fit.
  bool next(attribute& out) noexcept;
  // True once next() stopped at bytes that are not a whole attribute.
  bool malformed() const noexcept { return malformed_; }

 private:
  bytes rest_;
  bool malformed_ = false;
};

// The attributes of `data` indexed by type, the last one of a type winning;
// types above `max_type` are passed over. Entries of absent types are empty
// (std::nullopt). The walk's malformed() result goes to `malformed` when given.
std::vector<std::optional<attribute>> index_attributes(bytes data, std::uint16_t max_type,
                                                       bool* malformed = nullptr);

// One netlink message.
struct message {
  std::uint16_t type = 0;
  std::uint16_t flags = 0;
  std::uint32_t sequence = 0;
  std::uint32_t port = 0;  // the sender's port id: 0 is the kernel
  bytes payload;
};

// Walks the messages of one datagram.
class message_reader {
 public:
  explicit message_reader(bytes data) noexcept : rest_(data) {}

  bool next(message& out) noexcept;
  bool malformed() const noexcept { return malformed_; }

 private:
  bytes rest_;
  bool malformed_ = false;
};

// The error code of an NLMSG_ERROR payload as a positive errno (0 is the
// acknowledgement); nothing when the payload is too short.
std::optional<int> error_code(bytes payload) noexcept;

// Builds one request message: the header, a fixed header and attributes.
// The sequence and port are set by the socket that sends it.
class message_builder {
 public:
  message_builder(std::uint16_t type, std::uint16_t flags);

  template <class T>
  message_builder& header(const T& fixed) {
    return append_padded(&fixed, sizeof(T));
  }
  message_builder& add(std::uint16_t type, const void* data, std::size_t size);
  template <class T>
  message_builder& add_value(std::uint16_t type, const T& value) {
    return add(type, &value, sizeof(T));
  }
  // Opens a nested attribute; close it with end_nested(the returned offset).
  std::size_t begin_nested(std::uint16_t type);
  void end_nested(std::size_t offset);

  // The finished bytes with the header's length filled in.
  std::vector<std::uint8_t>& finish(std::uint32_t sequence);

 private:
  message_builder& append_padded(const void* data, std::size_t size);
  std::vector<std::uint8_t> bytes_;
};

// 802.11 information elements (an id byte, a length byte, the body), as a
// BSS's probe response or beacon carries them.
struct element {
  std::uint8_t id = 0;
  bytes body;
};

// Walks elements while two bytes remain; stops at an element whose length
// claims more bytes than remain (malformed() then).
class element_reader {
 public:
  explicit element_reader(bytes data) noexcept : rest_(data) {}
  bool next(element& out) noexcept;
  bool malformed() const noexcept { return malformed_; }

 private:
  bytes rest_;
  bool malformed_ = false;
};

inline constexpr std::uint8_t kElementDsParameterSet = 3;
inline constexpr std::uint8_t kElementCountry = 7;

// What a BSS's elements say of its channel and country: the channel is the
// first body byte of the last DS Parameter Set element, 0 without one; the
// country is the first two body bytes of each Country element, in order. An
// empty DS body gives no channel and a Country body under two bytes no
// country, since neither has the byte it names. Elements after one that
// overruns are not read; the ones before it count.
struct channel_and_country {
  std::uint8_t channel = 0;
  std::string country;
};
channel_and_country read_channel_and_country(bytes elements);

}  // namespace vrl::platform::netlink
