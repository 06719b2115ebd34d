// Names Linux links in the libraries' terms (LUID, adapter GUID) for the
// rtnetlink backend, and keeps what does not change while a link lives
// (its type, its GUID, its driver's details), so that a reading of the
// adapter list does not ask sysfs, udev and the driver again for every
// link.
//
// What it keeps is bounded by the live links: a full reading of the links
// (live()) forgets every other one, and a link that is deleted or no longer
// listed goes to a memory of the last kGoneMemory links gone, so that the
// late routes and addresses of a link that is gone still name it as they
// did. Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "netenv/monitor/ip_helper_backend.h"
#include "platform/link_details.h"
#include "platform/netlink_route.h"

namespace vrl::nevo::internal {

class link_namer {
 public:
  static constexpr std::size_t kGoneMemory = 256;

  // `read` asks for one link by its index (the kernel, by default): 0 with
  // its row, ENODEV when there is none, another errno when it cannot ask.
  using link_read = std::function<int(std::uint32_t, platform::netlink::link_row&)>;
  explicit link_namer(linux_backend_options options, link_read read = nullptr);

  // The LUID of a link row; a deleted row sends the link to the memory of
  // the gone ones.
  NET_LUID luid(const platform::netlink::link_row& row);
  // The LUID of link `index`, live or remembered, else asked from the
  // kernel; 0 when the link never existed for us.
  NET_LUID luid(std::uint32_t index);
  // Link `index` as the kernel has it now, asked for alone (a question
  // about one link lists no other); its entry is renewed. The answers of
  // `read`.
  int read(std::uint32_t index, platform::netlink::link_row& out);
  win::GUID guid(const platform::netlink::link_row& row);
  // The link's details as read when it was first seen (its driver asked
  // through `drivers`), with its speed now.
  platform::link_details details(
      const platform::netlink::link_row& row,
      const platform::driver_query& drivers = platform::ethtool_driver_info);
  // A full reading of the links: the others are gone.
  void live(const std::vector<platform::netlink::link_row>& links);
  // Whether link `index` is known, live or gone: luid(index) names it
  // without asking the kernel.
  bool knows(std::uint32_t index);

  const linux_backend_options& options() const { return options_; }
  // The links kept, live and gone.
  std::size_t remembered();

 private:
  struct entry {
    std::string name;  // the entry holds while the index keeps this name
    NET_LUID luid = 0;
    bool has_guid = false;
    win::GUID guid{};
    bool has_details = false;
    platform::link_details details;
  };
  // The live entry of the row (made or renewed); the caller holds mutex_.
  entry& entry_of(const platform::netlink::link_row& row);
  void forget(std::uint32_t index);
  std::string machine_id();

  const linux_backend_options options_;
  const link_read read_;
  std::mutex mutex_;
  std::map<std::uint32_t, entry> live_;                  // guarded by mutex_
  std::deque<std::pair<std::uint32_t, NET_LUID>> gone_;  // newest last; guarded by mutex_
  std::string machine_id_;                               // guarded by mutex_
  bool machine_id_read_ = false;
};

}  // namespace vrl::nevo::internal
