/*
 * Maps rtnetlink link rows to LUIDs, adapter GUIDs and driver details, and caches them per link
 * index in live_ for as long as the index keeps the same name. The public methods take mutex_
 * around their use of live_ and gone_. They release it for slow work: the kernel query through
 * read_ in luid(index) and read(), and the sysfs and driver reading in details(). A deleted row,
 * an ENODEV answer or a link missing from a full live() listing moves the entry's LUID into gone_.
 * gone_ is a bounded queue of (index, LUID) pairs that luid(index) and knows() still consult.
 * GUIDs and details are computed on first request and kept in the entry, and the machine id is
 * read once.
 */
#include "netenv/monitor/internal/link_namer.h"

#include <linux/rtnetlink.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>

#include "netenv/adapter_identity.h"
#include "platform/netlink_identity.h"
#include "platform/netlink_socket.h"
#include "platform/netlink_watch.h"

namespace vrl::nevo::internal {

namespace nl = platform::netlink;

namespace {

// Opens a new NETLINK_ROUTE socket on each call and asks for the one link `index`; the callback
// decodes only the first message it sees. Returns the errno from open or request, ENODEV when no
// row came back or the row names another index, and otherwise 0 with `out` filled.
int read_kernel_link(std::uint32_t index, nl::link_row& out) {
  nl::socket requests;
  if (const int error = requests.open(NETLINK_ROUTE); error != 0) return error;
  auto request = nl::link_request(index);
  std::optional<nl::link_row> row;
  if (const int error = requests.request(request,
                                         [&](const nl::message& m) {
                                           if (!row) row = nl::decode_link(m);
                                         });
      error != 0) {
    return error;
  }
  if (!row || row->index != index) return ENODEV;
  out = std::move(*row);
  return 0;
}

}  // namespace

// A null `read` falls back to read_kernel_link, so only a caller-supplied reader replaces the
// kernel query.
link_namer::link_namer(linux_backend_options options, link_read read)
    : options_(std::move(options)), read_(read ? std::move(read) : link_read(read_kernel_link)) {}

// The entry is reused only while the index still carries the same name. A renamed index is treated
// as a new link: insert_or_assign replaces the old entry, which drops its cached GUID and details,
// and the LUID is recomputed from the type (ARPHRD plus link kind) and the index.
link_namer::entry& link_namer::entry_of(const nl::link_row& row) {
  auto found = live_.find(row.index);
  if (found != live_.end() && found->second.name == row.name) return found->second;
  entry fresh;
  fresh.name = row.name;
  const auto type = nl::if_type(row.arphrd, nl::read_link_kind(row.name));
  fresh.luid = nl::interface_luid(type, row.index);
  return live_.insert_or_assign(row.index, std::move(fresh)).first->second;
}

// Moves a live entry's LUID to the back of gone_ and drops the oldest pair once the size passes
// kGoneMemory, so gone_ stays at most 256 long. An unknown index is a no-op, and one index may
// appear in gone_ several times.
void link_namer::forget(std::uint32_t index) {
  const auto found = live_.find(index);
  if (found == live_.end()) return;
  gone_.emplace_back(index, found->second.luid);
  if (gone_.size() > kGoneMemory) gone_.pop_front();
  live_.erase(found);
}

NET_LUID link_namer::luid(const nl::link_row& row) {
  std::lock_guard lock(mutex_);
  // The LUID is taken before a deleted row is forgotten, so a deletion still returns the link's
  // LUID and leaves it in gone_.
  const NET_LUID luid = entry_of(row).luid;
  if (row.deleted) forget(row.index);
  return luid;
}

NET_LUID link_namer::luid(std::uint32_t index) {
  {
    std::lock_guard lock(mutex_);
    // The lookup order is the live entry, then the newest gone pair with this index, then the
    // kernel. The lock is dropped before read() because read() takes mutex_ itself and may block
    // on netlink.
    if (const auto found = live_.find(index); found != live_.end()) return found->second.luid;
    // The latest link gone with this index.
    for (auto it = gone_.rbegin(); it != gone_.rend(); ++it) {
      if (it->first == index) return it->second;
    }
  }
  nl::link_row row;
  // Any read failure, ENODEV or otherwise, yields 0.
  if (read(index, row) != 0) return 0;
  std::lock_guard lock(mutex_);
  return entry_of(row).luid;
}

// Calls read_ without the lock. ENODEV forgets the index, which moves it to gone_. Other errors
// leave the cache as it was, since the link may still exist. On success the entry is made or
// renewed.
int link_namer::read(std::uint32_t index, nl::link_row& out) {
  if (const int error = read_(index, out); error != 0) {
    // Gone: a live entry of its index is no longer.
    if (error == ENODEV) {
      std::lock_guard lock(mutex_);
      forget(index);
    }
    return error;
  }
  std::lock_guard lock(mutex_);
  entry_of(out);
  return 0;
}

std::string link_namer::machine_id() {
  if (!machine_id_read_) {
    // Read once and kept, even when empty; the only caller shown, guid(), holds mutex_.
    machine_id_ = read_machine_id(options_.machine_id_path);
    machine_id_read_ = true;
  }
  return machine_id_;
}

// Derived from the machine id, the permanent MAC and the name, once per entry. A rename yields a
// new entry and therefore a new GUID.
win::GUID link_namer::guid(const nl::link_row& row) {
  std::lock_guard lock(mutex_);
  entry& e = entry_of(row);
  if (!e.has_guid) {
    const ip::macaddr_lite permanent(row.permanent_address.data(), row.permanent_address.size());
    e.guid = adapter_guid(machine_id(), permanent, row.name);
    e.has_guid = true;
  }
  return e.guid;
}

platform::link_details link_namer::details(const nl::link_row& row,
                                           const platform::driver_query& drivers) {
  platform::link_details out;
  bool known = false;
  {
    std::lock_guard lock(mutex_);
    entry& e = entry_of(row);
    if (e.has_details) {
      out = e.details;
      known = true;
    }
  }
  if (!known) {
    // Read outside the lock: it asks sysfs, udev and the driver. Without
    // the alias, which comes with every row.
    out = platform::read_link_details(row.name, row.index, "", row.kind, drivers);
    std::lock_guard lock(mutex_);
    // entry_of is called again after relocking because the reference from the first block is not
    // kept across the unlock.
    entry& e = entry_of(row);
    e.details = out;
    e.has_details = true;
  } else {
    // The cached details keep their first values except speed, which is re-read on every call.
    out.speed = platform::read_link_speed(row.name);
  }
  // The alias overrides the description on every call, cached or not, and is never stored in the
  // entry.
  if (!row.alias.empty()) out.description = row.alias;
  return out;
}

void link_namer::live(const std::vector<nl::link_row>& links) {
  std::lock_guard lock(mutex_);
  std::set<std::uint32_t> listed;
  for (const auto& row : links) {
    entry_of(row);
    listed.insert(row.index);
  }
  // Unlisted indices are collected first because forget() erases from live_, which would break the
  // range loop over it.
  std::vector<std::uint32_t> unlisted;
  for (const auto& [index, e] : live_) {
    if (listed.count(index) == 0) unlisted.push_back(index);
  }
  for (const auto index : unlisted) forget(index);
}

bool link_namer::knows(std::uint32_t index) {
  std::lock_guard lock(mutex_);
  if (live_.count(index) != 0) return true;
  return std::any_of(gone_.begin(), gone_.end(), [&](const auto& g) { return g.first == index; });
}

std::size_t link_namer::remembered() {
  std::lock_guard lock(mutex_);
  // Counts every gone_ pair, duplicates included, plus the live entries.
  return live_.size() + gone_.size();
}

}  // namespace vrl::nevo::internal
