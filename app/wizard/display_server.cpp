#include "app/wizard/display_server.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wayland-client-core.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/log/log.h"
#include "core/text/format.h"
#include "platform/environment_user.h"
#include "platform/login_records.h"
#include "platform/tcp_sockets.h"

namespace vrl {
namespace {

constexpr log::source_record kSource = log::make_source("caddiwex");

struct Refusals {
  std::mutex mutex;
  std::vector<std::string> said;
};

Refusals& refusals() {
  static Refusals* const r = new Refusals;
  return *r;
}

// Notes `sentence` once, and logs it.
void NoteRefusal(const std::string& sentence) {
  {
    Refusals& r = refusals();
    const std::lock_guard lock(r.mutex);
    if (std::find(r.said.begin(), r.said.end(), sentence) != r.said.end()) return;
    r.said.push_back(sentence);
  }
  log::write_formatted(log::level::warning, kSource, "{}", sentence);
}

bool IsLoopback(const std::array<std::uint8_t, 16>& a) {
  if (platform::is_ipv4(a)) return a[12] == 127;
  return std::all_of(a.begin(), a.end() - 1, [](std::uint8_t b) { return b == 0; }) && a[15] == 1;
}

std::optional<TcpEnd> EndOf(const sockaddr_storage& address) {
  TcpEnd end;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    end.address[10] = end.address[11] = 0xff;
    std::memcpy(end.address.data() + 12, &v4.sin_addr, 4);
    end.port = ntohs(v4.sin_port);
    return end;
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::memcpy(end.address.data(), &v6.sin6_addr, 16);
    end.port = ntohs(v6.sin6_port);
    return end;
  }
  return std::nullopt;
}

// Who serves the socket `fd` is connected to: `elsewhere` where the
// server is on another host; else its account, none where it cannot be
// told, and what leads to its processes: the pid of a Unix socket's peer
// (0: none this pid namespace can name), or the inodes of the TCP
// listeners that may take the connection.
struct ServerEnd {
  bool elsewhere = false;
  std::optional<uid_t> uid;
  pid_t peer = 0;
  std::vector<std::uint64_t> listeners;
};
ServerEnd ServerOf(int fd) {
  ServerEnd server;
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t localLength = sizeof local;
  socklen_t peerLength = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
    return server;
  if (peer.ss_family == AF_UNIX) {
    // The credentials of the server as it started listening, abstract
    // socket or file alike.
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return server;
    server.uid = credentials.uid;
    server.peer = credentials.pid;
    return server;
  }
  const std::optional<TcpEnd> from = EndOf(local);
  const std::optional<TcpEnd> to = EndOf(peer);
  if (!from || !to) return server;
  std::vector<platform::tcp_socket> sockets;
  if (platform::read_tcp_sockets(to->port, sockets) != 0) return server;
  const TcpServer tcp =
      ServerOfTcpConnection(sockets, *from, *to, platform::arrival_link(to->address));
  server.elsewhere = !tcp.on_this_machine;
  server.uid = tcp.uid;
  server.listeners = tcp.listeners;
  return server;
}

// The processes of `server`: its Unix socket's peer, or every process that
// holds a TCP listener that may take the connection. Empty where they
// cannot all be told: then none of them is evidence.
std::vector<pid_t> ProcessesOf(const ServerEnd& server) {
  if (server.peer > 0) return {server.peer};
  std::vector<pid_t> all;
  for (const std::uint64_t inode : server.listeners) {
    const std::optional<std::vector<pid_t>> holders = platform::processes_holding_socket(inode);
    if (!holders || holders->empty()) return {};
    all.insert(all.end(), holders->begin(), holders->end());
  }
  return all;
}

// Whether the display `name`, whose server's connection is `fd`, is
// refused; the refusal is noted. A failure to tell refuses it.
bool Refused(int fd, const char* name) noexcept {
  try {
    const std::string sentence = DisplayRefusal(fd, name != nullptr ? name : "");
    if (sentence.empty()) return false;
    NoteRefusal(sentence);
  } catch (...) {
  }
  return true;
}

// The display libxcb connects to for `name`.
const char* XDisplayName(const char* name) {
  if (name != nullptr && *name != '\0') return name;
  const char* display = std::getenv("DISPLAY");
  return display != nullptr ? display : "";
}

// The host and number of the X display `name`, as X's libraries read it:
// a protocol before the last "/" is left aside, the host ends at the last
// ":", and the number follows, with a screen after a "." or without.
struct XDisplay {
  std::string_view host;
  unsigned number = 0;
};
std::optional<XDisplay> ParseXDisplay(std::string_view name) {
  if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  const std::size_t colon = name.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view rest = name.substr(colon + 1);
  const std::size_t dot = rest.find('.');
  const auto whole = [](std::string_view digits, unsigned& value) {
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return !digits.empty() && error == std::errc() && end == digits.data() + digits.size();
  };
  XDisplay display{name.substr(0, colon)};
  unsigned screen = 0;
  if (!whole(rest.substr(0, dot), display.number) ||
      (dot != std::string_view::npos && !whole(rest.substr(dot + 1), screen)))
    return std::nullopt;
  return display;
}

bool SameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether a display's `host` is this machine as X's libraries reach it.
bool IsThisMachine(std::string_view host, std::string_view hostName) {
  if (host.empty() || host == "unix" || SameLetters(host, "localhost") ||
      SameLetters(host, hostName))
    return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const std::string address(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// libxcb's xcb_connect calls xcb_connect_to_display_with_auth_info through
// its own table of symbols where it was built so: the outermost of the two
// on a thread looks at the connection.
thread_local int t_xcbDepth = 0;

template <typename Connect>
xcb_connection_t* ConnectX(const char* name, Connect connect) {
  ++t_xcbDepth;
  xcb_connection_t* connection = connect();
  --t_xcbDepth;
  if (t_xcbDepth > 0 || connection == nullptr || xcb_connection_has_error(connection) != 0)
    return connection;
  // Right after the connection's setup, before any request.
  if (!Refused(xcb_get_file_descriptor(connection), XDisplayName(name))) return connection;
  xcb_disconnect(connection);
  // libxcb's own connection in error, which it answers for every failure:
  // no descriptor to connect through.
  return xcb_connect_to_fd(-1, nullptr);
}

}  // namespace

uid_t RunsOwnAccount() {
  if (const platform::run_starter* starter = platform::run_started_by_another_user())
    return starter->identity ? starter->identity->uid : 0;
  return ::geteuid();
}

bool ServesThisRun(uid_t uid) { return uid == 0 || uid == RunsOwnAccount(); }

std::optional<unsigned> LocalDisplayNumber(std::string_view name, std::string_view hostName) {
  const std::optional<XDisplay> display = ParseXDisplay(name);
  if (!display || !IsThisMachine(display->host, hostName)) return std::nullopt;
  return display->number;
}

bool RootsServerServesThisRun(std::span<const pid_t> processes, const std::string& name) {
  const uid_t own = RunsOwnAccount();
  if (!processes.empty() && std::all_of(processes.begin(), processes.end(), [own](pid_t pid) {
        return platform::login_owner_of_process(pid) == own;
      }))
    return true;
  // The connection has shown that the server is on this machine, by
  // whatever name it was reached.
  if (const std::optional<XDisplay> display = ParseXDisplay(name)) {
    const std::string hostName = HostName();
    for (const std::string& recorded : platform::login_displays_of(own))
      if (LocalDisplayNumber(recorded, hostName) == display->number) return true;
  }
  return !platform::login_records_kept();
}

std::string DisplayRefusal(int fd, const std::string& name) {
  const ServerEnd server = ServerOf(fd);
  if (server.elsewhere) return {};
  if (!server.uid)
    return vrl::format(
        "The wizard cannot open the display \"{}\": which account serves it cannot be told.", name);
  if (!ServesThisRun(*server.uid))
    return vrl::format(
        "The wizard cannot open the display \"{}\": another account serves it (uid {}).", name,
        *server.uid);
  if (*server.uid != 0 || RootsServerServesThisRun(ProcessesOf(server), name)) return {};
  return vrl::format(
      "The wizard cannot open the display \"{}\": its {}server is root's and no session of yours "
      "is on it.",
      name, ParseXDisplay(name) ? "X " : "");
}

TcpServer ServerOfTcpConnection(std::span<const platform::tcp_socket> sockets, const TcpEnd& local,
                                const TcpEnd& peer, std::optional<std::uint32_t> link) {
  // The server's end of this very connection.
  const bool otherEnd =
      std::any_of(sockets.begin(), sockets.end(), [&](const platform::tcp_socket& s) {
        return !s.listening && s.local == peer && s.remote == local;
      });
  TcpServer server;
  server.on_this_machine = otherEnd || IsLoopback(peer.address);
  if (!otherEnd) return server;
  const std::vector<platform::tcp_socket> listeners =
      platform::listeners_taking(sockets, peer, link);
  if (listeners.empty() ||
      !std::all_of(listeners.begin(), listeners.end(),
                   [&](const platform::tcp_socket& s) { return s.uid == listeners.front().uid; }))
    return server;
  server.uid = listeners.front().uid;
  for (const platform::tcp_socket& s : listeners) server.listeners.push_back(s.inode);
  return server;
}

std::vector<std::string> RefusedDisplays() {
  Refusals& r = refusals();
  const std::lock_guard lock(r.mutex);
  return r.said;
}

}  // namespace vrl

// libxcb's connection to an X display, through which Xlib's XOpenDisplay
// connects (for GDK, and for any other caller in the process): a display
// that another account serves counts as one that cannot be connected to.
extern "C" xcb_connection_t* xcb_connect(const char* name, int* screen) {
  using Connect = xcb_connection_t* (*)(const char*, int*);
  static const auto xcbs = reinterpret_cast<Connect>(::dlsym(RTLD_NEXT, "xcb_connect"));
  if (xcbs == nullptr) return xcb_connect_to_fd(-1, nullptr);
  return vrl::ConnectX(name, [&] { return xcbs(name, screen); });
}

// The same, with the authorization Xlib was given (XSetAuthorization).
extern "C" xcb_connection_t* xcb_connect_to_display_with_auth_info(const char* name,
                                                                   xcb_auth_info_t* auth,
                                                                   int* screen) {
  using Connect = xcb_connection_t* (*)(const char*, xcb_auth_info_t*, int*);
  static const auto xcbs =
      reinterpret_cast<Connect>(::dlsym(RTLD_NEXT, "xcb_connect_to_display_with_auth_info"));
  if (xcbs == nullptr) return xcb_connect_to_fd(-1, nullptr);
  return vrl::ConnectX(name, [&] { return xcbs(name, auth, screen); });
}

// libwayland's connection to a Wayland display, GDK's first step there; it
// sends nothing until the display is used. A display that another account
// serves counts as none.
extern "C" wl_display* wl_display_connect(const char* name) {
  using Connect = wl_display* (*)(const char*);
  static const auto wls = reinterpret_cast<Connect>(::dlsym(RTLD_NEXT, "wl_display_connect"));
  if (wls == nullptr) return nullptr;
  wl_display* display = wls(name);
  if (display == nullptr) return nullptr;
  // libwayland's own order: the descriptor it was handed, then the name.
  const char* shown = std::getenv("WAYLAND_SOCKET") != nullptr ? "WAYLAND_SOCKET" : name;
  if (shown == nullptr) shown = std::getenv("WAYLAND_DISPLAY");
  if (shown == nullptr) shown = "wayland-0";
  if (!vrl::Refused(wl_display_get_fd(display), shown)) return display;
  wl_display_disconnect(display);
  return nullptr;
}
