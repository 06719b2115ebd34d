/*
 * Answers DNS queries over UDP: the constructor binds port 53 of the given IPv4 address and starts
 * a thread running serve, which waits on the socket and an eventfd until the destructor writes to
 * the eventfd and joins it. Each datagram goes through answer, which parses the single question,
 * notes the name for wait_for_query and builds a reply from names_ unless the name is held. add
 * and hold fill the tables under the same lock, so answers can change while serving.
 */
#include "testing/dns_standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>

namespace vrl::testing {
namespace {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAAAA = 28;
constexpr std::uint8_t kNoSuchName = 3;

// Big-endian 16-bit read: bytes 0x00 0x1C give 28, the AAAA type.
std::uint16_t get16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

void put16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

}  // namespace

DnsStandin::DnsStandin(const std::string& address) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(53);
  // An address that does not parse leaves fd_ at -1, so ok() is false and no thread starts.
  if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) return;
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (fd_ < 0 || stop_fd_ < 0 ||
      ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    // stop_fd_ may stay open here; the destructor closes it, and with no thread started it writes
    // nothing to it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return;
  }
  server_ = std::thread([this] { serve(); });
}

DnsStandin::~DnsStandin() {
  if (server_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    server_.join();
  }
  if (fd_ >= 0) ::close(fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void DnsStandin::add(const std::string& name, const std::vector<std::string>& addresses) {
  std::lock_guard<std::mutex> lock(lock_);
  names_[name] = addresses;
}

void DnsStandin::hold(const std::string& name) {
  std::lock_guard<std::mutex> lock(lock_);
  held_.insert(name);
}

bool DnsStandin::wait_for_query(const std::string& name, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(lock_);
  return queried_changed_.wait_for(lock, limit, [&] { return queried_.count(name) != 0; });
}

void DnsStandin::serve() {
  unsigned char query[512];
  while (true) {
    pollfd fds[] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (::poll(fds, 2, -1) < 0) continue;
    // Stopping is checked before reading, so a query pending at destruction goes unanswered.
    if (fds[1].revents != 0) return;
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    const ssize_t n =
        ::recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&peer), &peer_size);
    if (n <= 0) continue;
    const std::string reply = answer(query, static_cast<std::size_t>(n));
    if (!reply.empty())
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), peer_size);
  }
}

// The reply to one query; empty for a held name or a malformed query.
std::string DnsStandin::answer(const unsigned char* query, std::size_t size) {
  // The header is 12 bytes and bytes 4 and 5 hold the question count, which must be exactly one.
  if (size < 12 || get16(query + 4) != 1) return {};
  std::size_t at = 12;
  std::string name;
  while (at < size && query[at] != 0) {
    const std::size_t label = query[at];
    // A length above 63 (a compression pointer) is refused, and a byte must follow the label for
    // the terminating zero.
    if (label > 63 || at + 1 + label >= size) return {};
    if (!name.empty()) name.push_back('.');
    for (std::size_t i = 0; i < label; ++i)
      name.push_back(static_cast<char>(std::tolower(query[at + 1 + i])));
    at += 1 + label;
  }
  // The zero byte, type and class take 5 bytes: for name "a" the labels span 12 to 14 and
  // question_end is 19.
  if (at + 5 > size) return {};
  const std::size_t question_end = at + 5;
  const std::uint16_t type = get16(query + at + 1);
  std::vector<std::string> addresses;
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Noted before the held check, so wait_for_query also sees lookups that will never be
    // answered.
    queried_.insert(name);
    queried_changed_.notify_all();
    if (held_.count(name) != 0) return {};
    const auto found = names_.find(name);
    known = found != names_.end();
    if (known) addresses = found->second;
  }

  std::vector<std::string> records;
  for (const std::string& text : addresses) {
    unsigned char bytes[16];
    // Texts of the other family are skipped, so an AAAA query of a name with only IPv4 addresses
    // gets no records yet no "no such name".
    if (type == kTypeA && ::inet_pton(AF_INET, text.c_str(), bytes) == 1)
      records.emplace_back(reinterpret_cast<char*>(bytes), 4);
    if (type == kTypeAAAA && ::inet_pton(AF_INET6, text.c_str(), bytes) == 1)
      records.emplace_back(reinterpret_cast<char*>(bytes), 16);
  }
  std::string reply(reinterpret_cast<const char*>(query), question_end);
  const unsigned recursion_desired = query[2] & 0x01;
  // Sets the response and authoritative bits, keeps the query's recursion-desired bit and clears
  // the opcode.
  reply[2] = static_cast<char>(0x84 | recursion_desired);  // answer, authoritative
  // 0x80 marks recursion available; the low bits carry the response code.
  reply[3] = static_cast<char>(0x80 | (known ? 0 : kNoSuchName));
  reply[6] = 0;
  reply[7] = static_cast<char>(records.size());
  reply[8] = reply[9] = reply[10] = reply[11] = 0;
  for (const std::string& data : records) {
    // A compression pointer to offset 12, where the question's name starts.
    put16(reply, 0xC00C);  // the question's name
    put16(reply, type);
    put16(reply, 1);  // IN
    // With the next line, a 32-bit TTL of 60 seconds.
    put16(reply, 0);
    put16(reply, 60);  // TTL
    put16(reply, static_cast<unsigned>(data.size()));
    reply += data;
  }
  return reply;
}

}  // namespace vrl::testing
