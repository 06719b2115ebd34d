#include "platform/resolv_conf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/testing/temp_folder.h"

namespace vrl::platform {
namespace {

using strings = std::vector<std::string>;

TEST(ResolvConf, ParsesServersAndSearchListAsGlibcDoes) {
  struct Case {
    const char* what;
    const char* text;
    strings servers;
    strings search;
  } cases[] = {
      {"empty", "", {}, {}},
      {"servers in order, both families",
       "nameserver 192.0.2.2\nnameserver 2001:db8::53\nnameserver 192.0.2.1\n",
       {"192.0.2.2", "2001:db8::53", "192.0.2.1"},
       {}},
      {"more than glibc uses are all listed",
       "nameserver 192.0.2.1\nnameserver 192.0.2.2\nnameserver "
       "192.0.2.3\nnameserver 192.0.2.4",
       {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"},
       {}},
      {"zone suffix dropped", "nameserver fe80::1%eth0\n", {"fe80::1"}, {}},
      {"tabs, trailing words and CRLF",
       "nameserver\t192.0.2.1  # office\r\nnameserver 192.0.2.2\r\n",
       {"192.0.2.1", "192.0.2.2"},
       {}},
      {"comments and indented keywords ignored",
       "# nameserver 192.0.2.9\n; nameserver 192.0.2.8\n nameserver "
       "192.0.2.7\nnameserver 192.0.2.1\n",
       {"192.0.2.1"},
       {}},
      {"values that are not addresses ignored",
       "nameserver dns.example\nnameserver 192.0.2.300\nnameserver\nnameserver "
       "192.0.2.1\n",
       {"192.0.2.1"},
       {}},
      {"keyword must end at a blank", "nameservers 192.0.2.1\nsearchx a.example\n", {}, {}},
      {"search list", "search corp.example lab.example\n", {}, {"corp.example", "lab.example"}},
      {"domain is a list of one", "domain corp.example extra.example\n", {}, {"corp.example"}},
      {"last of search and domain wins",
       "search a.example b.example\ndomain c.example\n",
       {},
       {"c.example"}},
      {"search after domain wins",
       "domain c.example\nsearch a.example b.example\n",
       {},
       {"a.example", "b.example"}},
      {"a line without a value changes nothing",
       "search a.example\nsearch\ndomain \t\n",
       {},
       {"a.example"}},
      {"no final newline", "options ndots:2\nsearch a.example", {}, {"a.example"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const resolv_conf conf = parse_resolv_conf(c.text);
    EXPECT_EQ(conf.nameservers, c.servers);
    EXPECT_EQ(conf.search, c.search);
    EXPECT_EQ(conf.dns_suffix(), c.search.empty() ? "" : c.search.front());
  }
}

TEST(ResolvConf, ResolvedStubIsReplacedByTheServersBehindIt) {
  const char* upstream = "nameserver 192.0.2.1\nnameserver 2001:db8::1\nsearch up.example\n";
  struct Case {
    const char* what;
    const char* main;      // null: no file
    const char* resolved;  // null: no file
    strings servers;
    strings search;
  } cases[] = {
      {"stub only",
       "nameserver 127.0.0.53\nsearch stub.example\n",
       upstream,
       {"192.0.2.1", "2001:db8::1"},
       {"up.example"}},
      {"both stub addresses",
       "nameserver 127.0.0.53\nnameserver 127.0.0.54\n",
       upstream,
       {"192.0.2.1", "2001:db8::1"},
       {"up.example"}},
      {"stub without resolved's file: no servers, the stub's search list",
       "nameserver 127.0.0.53\nsearch stub.example\n",
       nullptr,
       {},
       {"stub.example"}},
      {"stub beside another server is kept",
       "nameserver 127.0.0.53\nnameserver 192.0.2.9\n",
       upstream,
       {"127.0.0.53", "192.0.2.9"},
       {}},
      {"other loopback resolver is kept", "nameserver 127.0.0.1\n", upstream, {"127.0.0.1"}, {}},
      {"no servers does not switch", "search own.example\n", upstream, {}, {"own.example"}},
      {"unreadable file is empty", nullptr, upstream, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vrl::testing::TempFolder dir;
    const resolv_conf_paths paths{dir.native("resolv.conf"), dir.native("run/resolv.conf")};
    if (c.main != nullptr) dir.write("resolv.conf", c.main);
    if (c.resolved != nullptr) dir.write("run/resolv.conf", c.resolved);
    const resolv_conf conf = read_resolv_conf(paths);
    EXPECT_EQ(conf.nameservers, c.servers);
    EXPECT_EQ(conf.search, c.search);
  }
}

TEST(ResolvConf, FolderOrFifoReadsAsEmpty) {
  vrl::testing::TempFolder dir;
  dir.mkdir("folder");
  ASSERT_EQ(::mkfifo(dir.native("fifo").c_str(), 0600), 0);
  for (const char* name : {"folder", "fifo"}) {
    SCOPED_TRACE(name);
    const resolv_conf conf = read_resolv_conf({dir.native(name), dir.native("none")});
    EXPECT_TRUE(conf.nameservers.empty());
    EXPECT_TRUE(conf.search.empty());
  }
}

}  // namespace
}  // namespace vrl::platform
