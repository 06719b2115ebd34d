// The result records of the diagnostic tests and the codes they share. All
// plain values, returned by value.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "netenv/ip_addr.h"
#include "platform/win32.h"

namespace vrl::net_diag {

// Codes shared by the tests.
inline constexpr std::uint32_t kCancelled = 1223;          // ERROR_CANCELLED: a stopped test
inline constexpr std::uint32_t kTimedOut = 1460;           // ERROR_TIMEOUT: a wait ran out
inline constexpr std::uint32_t kNotFound = 1168;           // ERROR_NOT_FOUND
inline constexpr std::uint32_t kConnectionAborted = 1236;  // ERROR_CONNECTION_ABORTED
inline constexpr std::uint32_t kInvalidData = 13;          // ERROR_INVALID_DATA
inline constexpr std::uint32_t kHostNotFound = 11001;      // WSAHOST_NOT_FOUND

struct ping_reply {
  // IP status of the reply (0 success, 11010 timed out, ...), or the send's
  // own error when no reply came.
  std::uint32_t status = 0;
  ip::addr from;                    // family 0 without a reply
  std::uint64_t round_trip_ms = 0;  // the request's time-out without a reply
};

struct ping_test_result {
  std::uint32_t error = 0;
  // (sent - replies of status 0 from the target) / sent; 0 with none sent.
  double packet_loss = 0;
  std::uint32_t requests_sent = 0;
  std::vector<ping_reply> replies;  // one per request, in sending order
};

struct trace_hop_result {
  // 0 when every request of the hop was answered, else the error of the
  // first failed one.
  std::uint32_t error = 0;
  // Who answered the hop's last answered request; the zero address of the
  // trace's family when none was.
  ip::addr address;
  std::uint32_t min_ms = 0, average_ms = 0, max_ms = 0;  // all 0 with an error
};

struct resolve_test_result {
  std::uint32_t error = 0;          // the resolver's Winsock code, 1460 or 1223
  std::vector<ip::addr> addresses;  // in the resolver's order
};

struct http_test_result {
  // 0, a libcurl result code, or 42 when the test was stopped.
  std::uint32_t error = 0;
  std::int32_t http_status = 0;  // 0 while none was received
  // SHA-1 of the response body, 40 lower-case hex digits; empty unless the
  // transfer succeeded.
  std::wstring body_sha1;
  std::vector<std::wstring> issuers;  // of the server's certificate chain, in chain order
};

struct packet_responder_test_result {
  std::uint32_t error = 0;  // a Win32 or Winsock code
  std::wstring message;     // empty on success, else a fixed English text
};

}  // namespace vrl::net_diag
