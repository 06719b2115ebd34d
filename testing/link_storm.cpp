#include "testing/link_storm.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/testing/temp_paths.h"
#include "testing/netns.h"

namespace vrl::testing {

namespace {

std::string subnet(int n) {
  return "10." + std::to_string(100 + n / 250) + "." + std::to_string(n % 250) + ".";
}

std::string route_line(int n) {
  return "route replace default via " + LinkStorm::gateway(n) + " dev " + LinkStorm::near_name(n) +
         " metric " + std::to_string(LinkStorm::metric(n)) + "\n";
}

}  // namespace

std::string LinkStorm::near_name(int n) { return "vrl-s" + std::to_string(n); }

std::string LinkStorm::gateway(int n) { return subnet(n) + "2"; }

std::string LinkStorm::gateway_mac(int n) {
  char text[18];
  std::snprintf(text, sizeof text, "02:00:5e:%02x:%02x:02", (n >> 8) & 0xff, n & 0xff);
  return text;
}

std::string LinkStorm::routing(int n) const {
  std::string lines = route_line(n);
  if (known_gateways_) {
    lines += "neigh replace " + gateway(n) + " lladdr " + gateway_mac(n) + " dev " +
             near_name(n) + " nud permanent\n";
  }
  return lines;
}

LinkStorm::LinkStorm(int count, bool known_gateways)
    : count_(count), known_gateways_(known_gateways) {
  std::string folder = temp_pattern("vrl-storm-");
  if (::mkdtemp(folder.data()) == nullptr) return;
  folder_ = folder;
  std::string make;
  for (int n = 0; n < count; ++n) {
    const std::string near = near_name(n), far = "vrl-t" + std::to_string(n);
    make += "link add " + near + " type veth peer name " + far + "\n";
    make += "addr add " + subnet(n) + "1/24 dev " + near + "\n";
    make += "link set " + near + " up\n";
    make += "link set " + far + " up\n";
    make += routing(n);
  }
  ok_ = write_batch(folder_ + "/make", make) && ip("-batch " + folder_ + "/make");
}

LinkStorm::~LinkStorm() {
  stop();
  if (folder_.empty()) return;
  for (const char* name : {"/make", "/flap", "/restore"}) ::unlink((folder_ + name).c_str());
  ::rmdir(folder_.c_str());
}

bool LinkStorm::write_batch(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && written;
}

bool LinkStorm::start(int flapping, std::chrono::seconds limit) {
  stop();
  std::string flap;
  for (int n = 0; n < flapping && n < count_; ++n) {
    flap += "link set " + near_name(n) + " down\n";
    flap += "link set " + near_name(n) + " up\n";
    flap += routing(n);
  }
  const std::string path = folder_ + "/flap";
  if (!write_batch(path, flap)) return false;
  const std::string script = "end=$(( $(date +%s) + " + std::to_string(limit.count()) +
                             " )); while [ \"$(date +%s)\" -lt \"$end\" ]; do ip -force -batch " +
                             path + " >/dev/null 2>&1; done";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) return false;
  ::setpgid(pid, pid);  // also here, so that stop() never misses the group
  child_ = pid;
  return true;
}

bool LinkStorm::running() {
  if (child_ <= 0) return false;
  int status = 0;
  if (::waitpid(child_, &status, WNOHANG) == 0) return true;
  child_ = -1;  // ended by itself, and reaped
  return false;
}

void LinkStorm::wait() {
  if (child_ <= 0) return;
  int status = 0;
  while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
  }
  child_ = -1;
}

void LinkStorm::stop() {
  if (child_ <= 0) return;
  ::kill(-child_, SIGKILL);
  int status = 0;
  while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
  }
  child_ = -1;
}

void LinkStorm::restore() {
  std::string text;
  for (int n = 0; n < count_; ++n) {
    text += "link set " + near_name(n) + " up\n";
    text += routing(n);
  }
  const std::string path = folder_ + "/restore";
  if (write_batch(path, text)) ip("-force -batch " + path);
}

}  // namespace vrl::testing
