#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/netlink_best_route.h"
#include "platform/netlink_message.h"
#include "platform/netlink_socket.h"
#include "platform/tcp_sockets.h"

namespace vrl::platform {
namespace {

// An address of the diagnostics (4 bytes of IPv4 in the first word, or 16
// of IPv6) as tcp_end holds it.
std::array<std::uint8_t, 16> end_address(std::uint8_t family, const __be32 (&words)[4]) {
  std::array<std::uint8_t, 16> address{};
  if (family == AF_INET) {
    address[10] = address[11] = 0xff;
    std::memcpy(address.data() + 12, &words[0], 4);
  } else {
    std::memcpy(address.data(), words, 16);
  }
  return address;
}

// Appends the sockets of `family` whose own port is `port`.
int read_family(netlink::socket& diagnostics, std::uint8_t family, std::uint16_t port,
                std::vector<tcp_socket>& out) {
  inet_diag_req_v2 header{};
  header.sdiag_family = family;
  header.sdiag_protocol = IPPROTO_TCP;
  header.idiag_states = ~0U;
  netlink::message_builder request(SOCK_DIAG_BY_FAMILY, 0);
  request.header(header);
  netlink::dump_result rows;
  // A dump of sockets is never marked as interrupted; one that is, is not
  // taken.
  if (const int error = diagnostics.dump(request, rows); error != 0) return error;
  rows.for_each([&](const netlink::message& m) {
    if (m.type != SOCK_DIAG_BY_FAMILY) return;
    const std::optional<inet_diag_msg> row = netlink::read_struct<inet_diag_msg>(m.payload);
    if (!row || row->idiag_family != family || ntohs(row->id.idiag_sport) != port) return;
    tcp_socket s;
    s.family = row->idiag_family;
    s.local = {end_address(family, row->id.idiag_src), port};
    s.remote = {end_address(family, row->id.idiag_dst), ntohs(row->id.idiag_dport)};
    s.listening = row->idiag_state == TCP_LISTEN;
    s.link = row->id.idiag_if;
    s.uid = row->idiag_uid;
    s.inode = row->idiag_inode;
    if (family == AF_INET6) {
      const auto attributes = netlink::index_attributes(
          netlink::after_struct<inet_diag_msg>(m.payload), INET_DIAG_SKV6ONLY);
      // Where the kernel does not say, it may take IPv4.
      if (const auto& v6only = attributes[INET_DIAG_SKV6ONLY])
        s.v6_only = v6only->u8().value_or(0) != 0;
    }
    out.push_back(s);
  });
  return 0;
}

// A directory stream, closed however the walk ends.
struct open_directory {
  DIR* stream = nullptr;
  ~open_directory() {
    if (stream != nullptr) ::closedir(stream);
  }
};

// A process id from a name of /proc; 0 for any other name.
pid_t process_id(std::string_view name) {
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  return error == std::errc() && end == name.data() + name.size() && pid > 0 ? pid : 0;
}

// Whether the process `pid` holds `target` ("socket:[<inode>]"); none
// where its descriptors cannot be read. A process that has ended holds
// nothing, where `mayHaveEnded`.
std::optional<bool> holds(int proc, pid_t pid, std::string_view target, bool mayHaveEnded) {
  const std::string folder = std::to_string(pid) + "/fd";
  const int fd = ::openat(proc, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (mayHaveEnded && (errno == ENOENT || errno == ESRCH)) return false;
    return std::nullopt;
  }
  open_directory descriptors{::fdopendir(fd)};
  if (descriptors.stream == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  char link[64];
  for (errno = 0; const dirent* entry = ::readdir(descriptors.stream); errno = 0) {
    if (entry->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(fd, entry->d_name, link, sizeof link);
    if (n < 0) {
      // Closed meanwhile, or the process has ended.
      if (errno == ENOENT || errno == ESRCH) continue;
      return std::nullopt;
    }
    if (std::string_view(link, static_cast<std::size_t>(n)) == target) return true;
  }
  if (errno != 0) return std::nullopt;
  return false;
}

}  // namespace

int read_tcp_sockets(std::uint16_t port, std::vector<tcp_socket>& out) {
  out.clear();
  netlink::socket diagnostics;
  if (const int error = diagnostics.open(NETLINK_SOCK_DIAG); error != 0) return error;
  for (const std::uint8_t family : {AF_INET, AF_INET6}) {
    if (const int error = read_family(diagnostics, family, port, out); error != 0) {
      out.clear();
      return error;
    }
  }
  return 0;
}

std::optional<std::uint32_t> arrival_link(const std::array<std::uint8_t, 16>& address) {
  netlink::socket routes;
  if (routes.open(NETLINK_ROUTE) != 0) return std::nullopt;
  const bool v4 = is_ipv4(address);
  std::uint32_t link = 0;
  if (netlink::local_address_link(routes, v4 ? AF_INET : AF_INET6, address.data() + (v4 ? 12 : 0),
                                  link) != 0)
    return std::nullopt;
  return link;
}

std::optional<std::vector<pid_t>> processes_holding_socket(std::uint64_t inode) {
  const std::string target = "socket:[" + std::to_string(inode) + "]";
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return std::nullopt;
  open_directory processes{::fdopendir(proc)};
  if (processes.stream == nullptr) {
    ::close(proc);
    return std::nullopt;
  }
  // Where pid 1's descriptors cannot be read, other accounts' cannot be
  // either, and hidepid may keep their processes out of the listing (pid 1
  // then seems not to be).
  const std::optional<bool> first = holds(proc, 1, target, false);
  if (!first) return std::nullopt;
  std::vector<pid_t> holders;
  if (*first) holders.push_back(1);
  for (errno = 0; const dirent* entry = ::readdir(processes.stream); errno = 0) {
    const pid_t pid = process_id(entry->d_name);
    if (pid <= 1) continue;
    const std::optional<bool> held = holds(proc, pid, target, true);
    if (!held) return std::nullopt;
    if (*held) holders.push_back(pid);
  }
  if (errno != 0) return std::nullopt;
  return holders;
}

}  // namespace vrl::platform
