#include "platform/resolv_conf.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "platform/small_file.h"

namespace vrl::platform {
namespace {

// resolv.conf is a few lines; a larger file is cut rather than read whole.
constexpr std::size_t kResolvConfLimit = 64 * 1024;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The words of a line's value, split at blanks.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    s = trim_blanks(s);
    if (s.empty()) return out;
    std::size_t end = 0;
    while (end < s.size() && !is_blank(s[end])) ++end;
    out.emplace_back(s.substr(0, end));
    s.remove_prefix(end);
  }
}

// The value after `keyword` when the line starts with it followed by a blank,
// as glibc matches keywords (at the start of the line, no leading blanks).
bool keyword_value(std::string_view line, std::string_view keyword, std::string_view& value) {
  if (line.size() <= keyword.size() || !line.starts_with(keyword) ||
      !is_blank(line[keyword.size()]))
    return false;
  value = line.substr(keyword.size());
  return true;
}

bool is_address(const std::string& text) {
  in6_addr buffer{};
  return ::inet_pton(AF_INET, text.c_str(), &buffer) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), &buffer) == 1;
}

bool only_resolved_stub(const std::vector<std::string>& servers) {
  return !servers.empty() && std::all_of(servers.begin(), servers.end(), [](const auto& s) {
    return s == "127.0.0.53" || s == "127.0.0.54";
  });
}

resolv_conf read_one(const std::string& path, bool& readable) {
  std::string text;
  readable = read_small_file(path, kResolvConfLimit, text) == 0;
  return readable ? parse_resolv_conf(text) : resolv_conf{};
}

}  // namespace

resolv_conf parse_resolv_conf(std::string_view text) {
  resolv_conf conf;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    std::string_view value;
    if (keyword_value(line, "nameserver", value)) {
      std::vector<std::string> w = words(value);
      if (w.empty()) continue;
      std::string address = std::move(w.front());
      address.erase(std::min(address.find('%'), address.size()));
      if (is_address(address)) conf.nameservers.push_back(std::move(address));
    } else if (keyword_value(line, "search", value) || keyword_value(line, "domain", value)) {
      std::vector<std::string> list = words(value);
      // "domain" names one domain; a line without any leaves the list as it
      // was.
      if (line.front() == 'd' && list.size() > 1) list.resize(1);
      if (!list.empty()) conf.search = std::move(list);
    }
  }
  return conf;
}

resolv_conf read_resolv_conf(const resolv_conf_paths& paths) {
  bool readable = false;
  resolv_conf conf = read_one(paths.main, readable);
  if (!only_resolved_stub(conf.nameservers)) return conf;
  resolv_conf upstream = read_one(paths.resolved_upstream, readable);
  conf.nameservers = std::move(upstream.nameservers);
  if (readable) conf.search = std::move(upstream.search);
  return conf;
}

}  // namespace vrl::platform
