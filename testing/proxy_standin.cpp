#include "testing/proxy_standin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <stdexcept>

namespace vrl::testing {
namespace {

// Waits for `fd` to be readable or the stand-in to end; false at the end.
bool readable(int fd, int stop) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return (fds[1].revents & POLLIN) == 0;
}

// Reads exactly `size` bytes; false at the end of the stream or the stand-in.
bool read_exact(int fd, int stop, void* data, std::size_t size) {
  auto* at = static_cast<unsigned char*>(data);
  while (size > 0) {
    if (!readable(fd, stop)) return false;
    const ssize_t n = ::recv(fd, at, size, 0);
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads up to and including a NUL (a SOCKS 4 field).
std::optional<std::string> read_field(int fd, int stop) {
  std::string text;
  for (char c = 0; read_exact(fd, stop, &c, 1);) {
    if (c == '\0') return text;
    if (text.size() > 255) return std::nullopt;
    text += c;
  }
  return std::nullopt;
}

void send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

std::string reason_of(int status) {
  switch (status) {
    case 200:
      return "Connection established";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 407:
      return "Proxy Authentication Required";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 511:
      return "Network Authentication Required";
    default:
      return "Status";
  }
}

// The socket address of an address text ("127.0.0.1", "::1", brackets
// allowed) and `port`; none for anything else, names included: nothing is
// looked up.
std::optional<sockaddr_storage> socket_address(std::string host, std::uint16_t port) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return storage;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return storage;
  }
  return std::nullopt;
}

socklen_t size_of(const sockaddr_storage& address) {
  return address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

bool is_loopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&address)->sin_addr.s_addr) >> 24) == 127;
  return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr);
}

// The address text of a peer.
std::string text_of(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
  } else if (peer.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr, text,
                sizeof text);
  }
  return text;
}

// Joins the network namespace `ns` (-1: stays); false when it cannot.
bool join(int ns) { return ns < 0 || ::setns(ns, CLONE_NEWNET) == 0; }

// Carries bytes both ways until either side ends or the stand-in does.
void relay(int a, int b, int stop) {
  char buffer[16384];
  for (;;) {
    pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents != 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      send_all(fds[1 - i].fd, std::string(buffer, static_cast<std::size_t>(n)));
    }
  }
}

// "host:port" into its parts; port 0 when it has none.
std::pair<std::string, std::uint16_t> split_authority(const std::string& authority) {
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string::npos || authority.find(']', colon) != std::string::npos)
    return {authority, 0};
  return {authority.substr(0, colon),
          static_cast<std::uint16_t>(std::strtoul(authority.c_str() + colon + 1, nullptr, 10))};
}

// The login ("user:password") of the Basic Proxy-Authorization header of
// an HTTP request's `head`; none without one.
std::optional<std::string> basic_login(const std::string& head) {
  std::string lower = head;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string name = "\r\nproxy-authorization: basic ";
  const std::size_t at = lower.find(name);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t from = at + name.size();
  const std::string encoded = head.substr(from, head.find("\r\n", from) - from);
  std::string login(encoded.size(), '\0');
  const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(login.data()),
                                   reinterpret_cast<const unsigned char*>(encoded.data()),
                                   static_cast<int>(encoded.size()));
  // The block's padding decodes as NULs.
  std::size_t padding = 0;
  while (padding < 2 && padding < encoded.size() && encoded[encoded.size() - 1 - padding] == '=')
    ++padding;
  if (size < static_cast<int>(padding)) return std::nullopt;
  login.resize(static_cast<std::size_t>(size) - padding);
  return login;
}

// Ends the connection `fd` with a reset (RST) when it is closed.
void reset_on_close(int fd) {
  const linger at_once{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
}

// Runs `call` (an OpenSSL call on the non-blocking `fd`) until it does
// something, fails, or the stand-in ends (`stop`); its result, or -1.
template <typename Call>
int tls_call(SSL* ssl, int fd, int stop, const Call& call) {
  for (;;) {
    const int n = call();
    if (n > 0) return n;
    const int error = SSL_get_error(ssl, n);
    const short events = error == SSL_ERROR_WANT_READ    ? POLLIN
                         : error == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                         : 0;
    if (events == 0) return -1;
    pollfd fds[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return -1;
    if (fds[1].revents != 0) return -1;
  }
}

}  // namespace

ProxyStandIn::ProxyStandIn(Options options) : options_(std::move(options)) {
  if (!options_.certificate.empty()) {
    SSL_CTX* const context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr ||
        SSL_CTX_use_certificate_chain_file(context, options_.certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, options_.key.c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(context);
      throw std::runtime_error("the proxy stand-in cannot use its certificate");
    }
    tls_ = context;
  }
  const std::string address = !options_.address.empty() ? options_.address
                              : options_.ipv6           ? "::1"
                                                        : "127.0.0.1";
  std::optional<sockaddr_storage> storage = socket_address(address, options_.port);
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  if (options_.namespace_pid != 0) {
    namespace_ = ::open(("/proc/" + std::to_string(options_.namespace_pid) + "/ns/net").c_str(),
                        O_RDONLY | O_CLOEXEC);
  }
  // The acceptor joins the namespace first (only the calling thread moves),
  // so that its listener and the connection threads it makes are born
  // there, whatever the caller's privileges are later.
  std::promise<bool> listening;
  std::future<bool> ready = listening.get_future();
  // The thread owns the promise: nothing it touches after telling is the
  // constructor's.
  acceptor_ = std::thread([this, &storage, listening = std::move(listening)]() mutable {
    socklen_t size = storage ? size_of(*storage) : 0;
    const bool ok =
        storage && stop_ >= 0 && (options_.namespace_pid == 0 || namespace_ >= 0) &&
        join(namespace_) &&
        (listener_ = ::socket(storage->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0)) >= 0 &&
        ::bind(listener_, reinterpret_cast<sockaddr*>(&*storage), size) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&*storage), &size) == 0 &&
        ::listen(listener_, 64) == 0;
    listening.set_value(ok);
    if (ok) accept_loop();
  });
  if (!ready.get()) {
    acceptor_.join();
    if (listener_ >= 0) ::close(listener_);
    if (stop_ >= 0) ::close(stop_);
    SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
    if (namespace_ >= 0) ::close(namespace_);
    throw std::runtime_error("the proxy stand-in cannot listen");
  }
  port_ =
      ntohs(storage->ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&*storage)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&*storage)->sin_port);
}

ProxyStandIn::~ProxyStandIn() {
  const std::uint64_t one = 1;
  (void)!::write(stop_, &one, sizeof one);
  acceptor_.join();
  // The acceptor has ended: no connection thread is added any more.
  for (std::thread& t : connections_) t.join();
  ::close(listener_);
  ::close(stop_);
  SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
  if (namespace_ >= 0) ::close(namespace_);
}

std::string ProxyStandIn::url(const std::string& scheme) const {
  std::string host = !options_.address.empty() ? options_.address
                     : options_.ipv6           ? "::1"
                                               : "127.0.0.1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return scheme + "://" + host + ":" + std::to_string(port_);
}

std::string ProxyStandIn::filled(std::string text) const {
  const std::string port = std::to_string(port_);
  for (std::size_t at = text.find("{P}"); at != std::string::npos; at = text.find("{P}", at))
    text.replace(at, 3, port);
  return text;
}

std::vector<std::string> ProxyStandIn::requests() const {
  const std::lock_guard guard(lock_);
  return requests_;
}

std::vector<std::string> ProxyStandIn::peers() const {
  const std::lock_guard guard(lock_);
  return peers_;
}

bool ProxyStandIn::wait_for_requests(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock guard(lock_);
  return arrived_.wait_for(guard, bound, [&] { return requests_.size() >= count; });
}

void ProxyStandIn::record(std::string what, const std::string& peer) {
  {
    const std::lock_guard guard(lock_);
    requests_.push_back(std::move(what));
    peers_.push_back(peer);
  }
  arrived_.notify_all();
}

// A connection to a destination a tunnel may lead to; -1 when refused or
// not such a destination.
int ProxyStandIn::connect_to(const std::string& host, std::uint16_t port) const {
  const std::optional<sockaddr_storage> address = socket_address(host, port);
  if (!address) return -1;
  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
    bare = bare.substr(1, bare.size() - 2);
  if (!is_loopback(*address) && std::find(options_.reachable.begin(), options_.reachable.end(),
                                          bare) == options_.reachable.end())
    return -1;
  const int fd = ::socket(address->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&*address), size_of(*address)) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

void ProxyStandIn::accept_loop() {
  while (readable(listener_, stop_)) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const std::lock_guard guard(lock_);
    // Born in the acceptor's namespace, from which its tunnels lead.
    connections_.emplace_back([this, fd, from = text_of(peer)] {
      if (tls_ != nullptr) {
        serve_tls(fd, from);
      } else if (serve(fd, from)) {
        reset_on_close(fd);
      }
      ::close(fd);
    });
  }
}

void ProxyStandIn::serve_tls(int fd, const std::string& peer) {
  // A write to a client that has gone raises SIGPIPE in the writing thread,
  // which would end the test: this thread takes none.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  SSL* const ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
  if (ssl == nullptr) return;
  const struct owned {
    SSL* ssl;
    ~owned() { SSL_free(ssl); }
  } owned{ssl};
  SSL_set_fd(ssl, fd);
  if (tls_call(ssl, fd, stop_, [ssl] { return SSL_accept(ssl); }) <= 0) return record("TLS", peer);

  // serve() answers on one end of a pair; the bytes of the other go through
  // TLS both ways.
  int pair[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  std::atomic<bool> reset{false};
  std::thread inner([&] {
    reset = serve(pair[0], peer);
    ::shutdown(pair[0], SHUT_RDWR);
  });
  char buffer[16384];
  for (;;) {
    if (SSL_pending(ssl) == 0) {
      pollfd fds[3] = {{fd, POLLIN, 0}, {pair[1], POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[2].revents != 0) break;
      if (fds[1].revents != 0) {
        const ssize_t n = ::recv(pair[1], buffer, sizeof buffer, 0);
        if (n <= 0) break;
        if (tls_call(ssl, fd, stop_, [&] { return SSL_write(ssl, buffer, static_cast<int>(n)); }) <=
            0)
          break;
        continue;
      }
      if (fds[0].revents == 0) continue;
    }
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) {
      const int error = SSL_get_error(ssl, n);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) continue;
      break;
    }
    send_all(pair[1], std::string(buffer, static_cast<std::size_t>(n)));
  }
  ::shutdown(pair[1], SHUT_RDWR);
  inner.join();
  ::close(pair[0]);
  ::close(pair[1]);
  if (reset) reset_on_close(fd);
}

bool ProxyStandIn::serve(int fd, const std::string& peer) {
  const auto record = [&](std::string what) { this->record(std::move(what), peer); };
  unsigned char first = 0;
  if (!read_exact(fd, stop_, &first, 1)) return false;
  const bool reset = options_.answer == Answer::reset;
  const bool silent = options_.answer == Answer::silent || reset;
  const bool tunnel = options_.answer == Answer::tunnel;
  // Never answered: reset at once, or held until the client leaves or the
  // stand-in ends.
  const auto hold = [&] {
    if (reset) return true;
    char byte = 0;
    while (readable(fd, stop_) && ::recv(fd, &byte, 1, 0) > 0) {
    }
    return false;
  };

  if (first == 5) {
    unsigned char count = 0;
    std::string methods(256, '\0');
    if (!read_exact(fd, stop_, &count, 1) || !read_exact(fd, stop_, methods.data(), count))
      return false;
    if (silent) {
      record("SOCKS5");
      return hold();
    }
    if (options_.socks_no_method) {
      record(methods.find('\x02') < count ? "SOCKS5 login offered" : "SOCKS5");
      send_all(fd, "\x05\xff");
      return false;
    }
    // A user name and password (RFC 1929): the user name, or none where
    // the connection ended first.
    const auto read_login = [&]() -> std::optional<std::string> {
      // Version 1, then the user name and the password, each after its length.
      unsigned char version = 0, size = 0;
      std::string user, password;
      if (!read_exact(fd, stop_, &version, 1) || !read_exact(fd, stop_, &size, 1))
        return std::nullopt;
      user.resize(size);
      if (!read_exact(fd, stop_, user.data(), size) || !read_exact(fd, stop_, &size, 1))
        return std::nullopt;
      password.resize(size);
      if (!read_exact(fd, stop_, password.data(), size)) return std::nullopt;
      return user;
    };
    const std::string refused("\x01\x01", 2);
    if (options_.socks_method >= 0) {
      std::string offered = "SOCKS5 offered [";
      for (std::size_t i = 0; i < count; ++i) {
        char hex[4] = {};
        std::snprintf(hex, sizeof hex, i == 0 ? "%02x" : " %02x",
                      static_cast<unsigned char>(methods[i]));
        offered += hex;
      }
      record(offered + "]");
      send_all(fd, std::string{'\x05', static_cast<char>(options_.socks_method)});
      if (options_.socks_method == 2 && read_login()) send_all(fd, refused);
      return false;
    }
    if (options_.socks_login) {
      if (methods.find('\x02') >= count) {
        record("SOCKS5");
        send_all(fd, "\x05\xff");
        return false;
      }
      send_all(fd, "\x05\x02");
      const std::optional<std::string> user = read_login();
      if (!user) return false;
      record("SOCKS5 login " + *user);
      send_all(fd, refused);
      return false;
    }
    send_all(fd, std::string("\x05\x00", 2));  // no authentication
    unsigned char head[4] = {};
    if (!read_exact(fd, stop_, head, 4)) return false;
    std::string host;
    if (head[3] == 1 || head[3] == 4) {
      unsigned char address[16] = {};
      char text[INET6_ADDRSTRLEN] = {};
      const bool v4 = head[3] == 1;
      if (!read_exact(fd, stop_, address, v4 ? 4 : 16)) return false;
      ::inet_ntop(v4 ? AF_INET : AF_INET6, address, text, sizeof text);
      host = v4 ? text : "[" + std::string(text) + "]";
    } else if (head[3] == 3) {
      unsigned char size = 0;
      if (!read_exact(fd, stop_, &size, 1)) return false;
      host.resize(size);
      if (!read_exact(fd, stop_, host.data(), size)) return false;
    } else {
      record("?");
      return false;
    }
    unsigned char port[2] = {};
    if (!read_exact(fd, stop_, port, 2)) return false;
    const std::uint16_t number = static_cast<std::uint16_t>(port[0] << 8 | port[1]);
    record("SOCKS5 " + host + ":" + std::to_string(number));
    const int upstream = tunnel ? connect_to(host, number) : -1;
    const char reply = upstream >= 0 ? 0 : static_cast<char>(options_.socks_reply);
    send_all(fd, std::string{'\x05', reply, '\x00', '\x01', 0, 0, 0, 0, 0, 0});
    if (upstream >= 0) {
      relay(fd, upstream, stop_);
      ::close(upstream);
    }
    return false;
  }

  if (first == 4) {
    unsigned char head[7] = {};
    if (!read_exact(fd, stop_, head, 7)) return false;
    const std::optional<std::string> user = read_field(fd, stop_);
    if (!user) return false;
    const std::uint16_t number = static_cast<std::uint16_t>(head[1] << 8 | head[2]);
    std::string host;
    std::string kind = "SOCKS4 ";
    if (head[3] == 0 && head[4] == 0 && head[5] == 0 && head[6] != 0) {
      const std::optional<std::string> name = read_field(fd, stop_);
      if (!name) return false;
      host = *name;
      kind = "SOCKS4A ";
    } else {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, head + 3, text, sizeof text);
      host = text;
    }
    record(kind + host + ":" + std::to_string(number));
    if (silent) return hold();
    const int upstream = tunnel ? connect_to(host, number) : -1;
    send_all(fd, std::string{'\x00', static_cast<char>(upstream >= 0 ? 90 : 91), 0, 0, 0, 0, 0, 0});
    if (upstream >= 0) {
      relay(fd, upstream, stop_);
      ::close(upstream);
    }
    return false;
  }

  if (first == 0x16) {
    record("TLS");
    if (silent) return hold();
    send_all(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return false;
  }

  // An HTTP request: its head, up to the blank line.
  std::string head(1, static_cast<char>(first));
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    char buffer[1024];
    if (!readable(fd, stop_)) return false;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string line = head.substr(0, head.find("\r\n"));
  const std::size_t space = line.find(' ');
  const std::size_t second = line.find(' ', space + 1);
  if (space == std::string::npos || second == std::string::npos) {
    record("?");
    if (silent) return hold();
    send_all(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return false;
  }
  const std::string method = line.substr(0, space);
  const std::string target = line.substr(space + 1, second - space - 1);
  const std::optional<std::string> login = basic_login(head);
  record(method + " " + target + (login ? " login " + login->substr(0, login->find(':')) : ""));
  if (silent) return hold();
  // A request without the login the stand-in takes is asked for it.
  const bool unknown = !options_.http_login.empty() && login != options_.http_login;
  int upstream = -1;
  if (tunnel && !unknown && method == "CONNECT") {
    const auto [host, number] = split_authority(target);
    upstream = connect_to(host, number);
  }
  const int status = upstream >= 0 ? 200 : unknown ? 407 : options_.status;
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\n";
  if (unknown) answer += "Proxy-Authenticate: Basic realm=\"stand-in\"\r\n";
  if (upstream < 0 && !unknown) {
    for (const std::string& header : options_.headers) answer += header + "\r\n";
  }
  if (upstream < 0) {
    // A tunnel's refusal has no body.
    const std::string body = method == "CONNECT" ? std::string() : options_.body;
    answer += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    answer += body;
  } else {
    answer += "\r\n";
  }
  send_all(fd, answer);
  if (upstream >= 0) {
    relay(fd, upstream, stop_);
    ::close(upstream);
  }
  return false;
}

}  // namespace vrl::testing
