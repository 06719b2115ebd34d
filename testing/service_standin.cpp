/*
 * Starts a Python test server in a fresh temporary folder, with certificates that openssl makes
 * there, and deals with it only through pipes and files. The server prints its two ports on
 * stdout, reads its replies from script.tsv and writes what it receives to records.tsv, which
 * records() parses. Its stdin pipe is held open until stop() closes it, sends SIGTERM and reaps
 * the child. wait_for_request sleeps on inotify events for the folder rather than polling.
 * SilentService offers a loopback port whose connections either wait in the listen queue
 * unanswered or never complete.
 */
#include "testing/service_standin.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "core/testing/child_output.h"
#include "core/testing/source_dir.h"
#include "platform/testing/temp_paths.h"

extern char** environ;

namespace vrl::testing {
namespace {

constexpr const char* python = "/usr/bin/python3";
constexpr const char* openssl = "/usr/bin/openssl";

// Runs argv to its end with no shell; true when it exited 0.
bool run(const std::vector<std::string>& args) {
  // argv points into the strings of args, so args must outlive the spawn; the const_cast only fits
  // posix_spawn's char* signature.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output and error go to /dev/null, so openssl's messages stay out of the test's own
  // output.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // argv[0] must be a full path: posix_spawn, unlike posix_spawnp, searches no PATH.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Writes <name>.key and <name>.pem: a self-signed P-256 authority valid for two days, with an
// unencrypted key (-nodes).
void make_authority(const std::string& dir, const std::string& name) {
  if (!run({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem",
            "-days", "2", "-subj", "/CN=Caddiwex test authority " + name})) {
    throw std::runtime_error("openssl could not make a test authority");
  }
}

void make_certificates(const std::string& dir) {
  make_authority(dir, "ca");
  make_authority(dir, "other-ca");
  std::ofstream(dir + "/server.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
                                        "basicConstraints=CA:FALSE\n";
  if (!run({openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", dir + "/server.key", "-out", dir + "/server.csr", "-subj",
            "/CN=localhost"}) ||
      !run({openssl, "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey",
            dir + "/ca.key", "-CAcreateserial", "-out", dir + "/server.pem", "-days", "2",
            "-extfile", dir + "/server.ext"})) {
    throw std::runtime_error("openssl could not make the stand-in's certificate");
  }
}

// Two lowercase digits per byte, high nibble first: a newline byte becomes "0a".
std::string hex(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += digits[static_cast<unsigned char>(c) >> 4];
    out += digits[static_cast<unsigned char>(c) & 0xF];
  }
  return out;
}

// The inverse of hex(); an odd last digit is dropped, and a pair that is not hex makes std::stoi
// throw.
std::string from_hex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

// An empty text gives no parts and a trailing separator adds no empty part, but adjacent
// separators give an empty one: "a\t\tb" splits into "a", "", "b".
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

}  // namespace

// The name is matched case-insensitively and only when a colon follows it directly, so "Host"
// matches "host: x" but not "Hostname: x" or "Host : x".
bool ServiceStandIn::Record::has_header(const std::string& name) const {
  for (const std::string& h : headers) {
    if (h.size() > name.size() && h[name.size()] == ':' &&
        strncasecmp(h.c_str(), name.c_str(), name.size()) == 0) {
      return true;
    }
  }
  return false;
}

// Empty when both tools are executable; otherwise the reason, for a test to report as it skips.
std::string ServiceStandIn::unavailable() {
  if (::access(python, X_OK) != 0) return "python3 is not installed (/usr/bin/python3)";
  if (::access(openssl, X_OK) != 0) return "openssl is not installed (/usr/bin/openssl)";
  return {};
}

// Binds a throwaway IPv6 socket to ::1 on a kernel-chosen port and closes it at once.
std::string ServiceStandIn::ipv6_unavailable() {
  if (std::string why = unavailable(); !why.empty()) return why;
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "no IPv6 socket can be made here";
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound ? std::string() : "::1 cannot be bound here (IPv6 is off on loopback)";
}

ServiceStandIn::ServiceStandIn(Options options) {
  std::string pattern = temp_pattern("vrl-standin-");
  // mkdtemp fills in the pattern in place, so folder_ receives the name of the folder it made.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  // A stand-in that cannot start leaves nothing behind: no folder, no process.
  try {
    make_certificates(folder_);

    int in_pipe[2];
    int out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Saved before anything else can throw, so the catch's stop() closes it; the read end is
    // closed by hand on each path.
    stdin_fd_ = in_pipe[1];  // closed by stop() from here on
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
      ::close(in_pipe[0]);
      throw std::runtime_error("pipe failed");
    }
    const std::string script = (source_dir() / "testing/service_standin.py").string();
    std::vector<std::string> args = {python, script, "--dir", folder_};
    if (options.tls10_only) args.emplace_back("--tls10-only");
    if (options.ipv6) args.emplace_back("--ipv6");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates on 0 and 1 lose O_CLOEXEC, so the child keeps only those copies once it
    // execs.
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, python, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    if (rc != 0) {
      ::close(out_pipe[0]);
      throw std::runtime_error("the stand-in could not start");
    }
    // Set before the ports are read, so a failed read still kills and reaps the child through
    // stop().
    pid_ = pid;
    FILE* out = ::fdopen(out_pipe[0], "r");
    if (out == nullptr) ::close(out_pipe[0]);
    unsigned https = 0;
    unsigned http = 0;
    // Blocks until the child prints "ports <https> <http>" or closes its stdout; the values are
    // narrowed to 16 bits.
    const bool read = out != nullptr && std::fscanf(out, "ports %u %u", &https, &http) == 2;
    if (out != nullptr) std::fclose(out);
    if (!read) throw std::runtime_error("the stand-in did not report its ports");
    https_port_ = static_cast<std::uint16_t>(https);
    http_port_ = static_cast<std::uint16_t>(http);
  } catch (...) {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    throw;
  }
}

ServiceStandIn::~ServiceStandIn() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

// The stdin pipe is closed first, so the child sees end of file on it; SIGTERM then ends it and
// waitpid reaps it. Both fields go back to -1, so a second call does nothing.
void ServiceStandIn::stop() {
  if (stdin_fd_ >= 0) ::close(std::exchange(stdin_fd_, -1));
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

// Each script line holds the key, status, framing, stall_ms, body, headers and trickle_ms,
// separated by tabs; the body goes in hex and each header is ended by 0x1e, so neither can break
// the line or its fields.
void ServiceStandIn::script(const std::string& key, const Reply& reply) {
  std::string headers;
  for (const std::string& h : reply.headers) headers += h + '\x1e';
  // The server takes the first line of a key: a new reply replaces the old.
  std::erase_if(script_lines_,
                [&](const std::string& line) { return line.rfind(key + '\t', 0) == 0; });
  script_lines_.push_back(key + '\t' + std::to_string(reply.status) + '\t' + reply.framing + '\t' +
                          std::to_string(reply.stall_ms) + '\t' + hex(reply.body) + '\t' + headers +
                          '\t' + std::to_string(reply.trickle_ms));
  // Written aside and renamed, so the server never reads half a script.
  {
    std::ofstream out(folder_ + "/script.tsv.new");
    for (const std::string& line : script_lines_) out << line << '\n';
  }
  // The rename swaps script.tsv within the folder in one step.
  std::filesystem::rename(folder_ + "/script.tsv.new", folder_ + "/script.tsv");
}

// The whole file is reread on each call; lines with fewer than five fields are skipped, and a
// length that is not a number makes std::stoull throw.
std::vector<ServiceStandIn::Record> ServiceStandIn::records() const {
  std::vector<Record> records;
  std::ifstream in(folder_ + "/records.tsv");
  std::string line;
  while (std::getline(in, line)) {
    const std::vector<std::string> parts = split(line, '\t');
    if (parts.size() < 5) continue;
    Record r;
    r.method = parts[0];
    r.target = parts[1];
    r.chunked = parts[2] == "1";
    r.length = std::stoull(parts[3]);
    r.sha256 = parts[4];
    if (parts.size() > 5) r.headers = split(parts[5], '\x1e');
    if (parts.size() > 6) r.head = from_hex(parts[6]);
    records.push_back(std::move(r));
  }
  return records;
}

// Builds a hashed certificate folder: ca.pem is copied under its subject hash with ".0", so
// lookups by hash find the test authority, while ca-certificates.crt holds other-ca. Existing
// files are overwritten on each call.
std::string ServiceStandIn::system_ca_folder() const {
  const std::string certs = folder_ + "/certs";
  std::filesystem::create_directories(certs);
  const ChildResult hash =
      run_child(std::string(openssl) + " x509 -hash -noout -in '" + ca_file() + "'");
  if (hash.lines.empty()) throw std::runtime_error("openssl could not hash the test authority");
  const auto replace = std::filesystem::copy_options::overwrite_existing;
  std::filesystem::copy_file(ca_file(), certs + "/" + hash.lines[0] + ".0", replace);
  std::filesystem::copy_file(other_ca_file(), certs + "/ca-certificates.crt", replace);
  return certs;
}

// Records before index `skipped` are ignored, so a test can pass a records().size() taken earlier;
// an empty prefix matches any record.
bool ServiceStandIn::received(const std::string& prefix, std::size_t skipped) const {
  const std::vector<Record> all = records();
  for (std::size_t i = skipped; i < all.size(); ++i) {
    if (all[i].target.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

bool ServiceStandIn::wait_for_request(const std::string& prefix, std::chrono::milliseconds bound,
                                      std::size_t skipped) const {
  // Without inotify it only looks once, with no waiting.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return received(prefix, skipped);
  // Watched before the first look, so no record slips between the two.
  ::inotify_add_watch(watch, folder_.c_str(), IN_CLOSE_WRITE | IN_MODIFY);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool found = received(prefix, skipped);
  while (!found) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fd{watch, POLLIN, 0};
    // A timeout or poll error ends the wait; `left` is recomputed each round, so a stream of
    // events cannot stretch it past `bound`.
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
    char events[4096];
    // The descriptor is nonblocking: this drains every queued event, so the next poll waits for
    // fresh writes.
    while (::read(watch, events, sizeof events) > 0) {
    }
    found = received(prefix, skipped);
  }
  ::close(watch);
  return found;
}

// never_answers listens with a backlog of 64 that nothing accepts, so connections complete in the
// kernel and hear nothing; drops_connections fills a backlog of 0 with its own connection.
SilentService::SilentService(Kind kind) : kind_(kind) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool drops = kind == Kind::drops_connections;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::listen(listener, drops ? 0 : 64) != 0) {
    if (listener >= 0) ::close(listener);
    throw std::runtime_error("the silent service cannot listen");
  }
  listener_ = listener;
  // Read back through getsockname, since the bind asked for port 0.
  port_ = ntohs(addr.sin_port);
  if (drops) {
    // A backlog of 0 takes one connection; with it queued, the kernel drops
    // every further connection request.
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (filler < 0 || ::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (filler >= 0) ::close(filler);
      close();
      throw std::runtime_error("the silent service cannot fill its queue");
    }
    filler_ = filler;
  }
}

SilentService::~SilentService() { close(); }

void SilentService::close() {
  // exchange() hands each descriptor to only one caller, so repeated or concurrent calls close
  // each one once.
  if (const int fd = filler_.exchange(-1); fd >= 0) ::close(fd);
  if (const int fd = listener_.exchange(-1); fd >= 0) ::close(fd);
}

// For never_answers a readable listener means a connection waits in its queue; for
// drops_connections the kernel's TCP table is searched instead.
bool SilentService::reached() const {
  const int listener = listener_.load();
  if (listener < 0) return false;
  if (kind_ == Kind::never_answers) {
    pollfd fd{listener, POLLIN, 0};
    return ::poll(&fd, 1, 0) == 1;
  }
  // A connection to the port in SYN_SENT (state 02) in the kernel's table.
  char remote[32];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port_);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, state;
    // The third column is the remote address and the fourth the state.
    if (fields >> slot >> local >> peer >> state && peer == remote && state == "02") return true;
  }
  return false;
}

bool SilentService::wait_reached(std::chrono::milliseconds bound) const {
  // Only never_answers can wait; for drops_connections the && stops before poll and false returns
  // at once.
  pollfd fd{listener_.load(), POLLIN, 0};
  return kind_ == Kind::never_answers && fd.fd >= 0 &&
         ::poll(&fd, 1, static_cast<int>(bound.count())) == 1;
}

// Binds to port 0 to learn a free port, then closes the socket so that nothing listens on it.
std::uint16_t closed_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// sha256sum prints the 64-digit hex digest first on its line; empty when it printed nothing.
std::string sha256_of_file(const std::string& path) {
  const ChildResult result = run_child("sha256sum '" + path + "'");
  if (result.lines.empty()) return {};
  return result.lines[0].substr(0, 64);
}

}  // namespace vrl::testing
