// The resolver configuration as glibc reads it from resolv.conf: the name
// servers in the order they are listed, and the search list. The one reader
// for every caller that reports the machine's DNS servers or DNS suffix.
//
// Where systemd-resolved runs, /etc/resolv.conf names only its local stub
// (127.0.0.53 or 127.0.0.54); the servers behind it are listed in the file
// resolved writes for other programs, which is read instead. Pure functions
// of the files named in `resolv_conf_paths`; any thread; nothing throws.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vrl::platform {

struct resolv_conf_paths {
  std::string main = "/etc/resolv.conf";
  // Read in place of `main` when that lists only resolved's stub.
  std::string resolved_upstream = "/run/systemd/resolve/resolv.conf";
};

struct resolv_conf {
  // Numeric address texts, zone suffixes ("%eth0") dropped; lines whose value
  // is not an IPv4 or IPv6 address are ignored, as glibc does.
  std::vector<std::string> nameservers;
  // The last "search" or "domain" line wins ("domain x" is the list "x").
  std::vector<std::string> search;

  // The first entry of the search list: the DNS suffix of the machine; empty
  // without one.
  std::string dns_suffix() const { return search.empty() ? std::string() : search.front(); }
};

// Parses the text of one resolv.conf.
resolv_conf parse_resolv_conf(std::string_view text);

// Reads the configuration; an unreadable file reads as an empty one. When
// `main` lists only the stub, the servers (and the search list, when that
// file is readable) come from `resolved_upstream`.
resolv_conf read_resolv_conf(const resolv_conf_paths& paths = {});

}  // namespace vrl::platform
