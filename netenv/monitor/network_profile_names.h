// Names of networks for the notifier: whether the Network List Manager's
// name of a network is only the generic text of its class, the display name
// made from the network's adapters when it is, and the default gateway's
// physical address stored with each network's signature in the registry.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/log/logging_base.h"
#include "core/log/trace.h"
#include "netenv/id_text.h"
#include "netenv/ip_addr.h"
#include "netenv/monitor/network_profile.h"
#include "netenv/network_list_keys.h"
#include "netenv/trace_at.h"

namespace vrl::nevo {

// The generic texts are fixed at construction; the object is read-only
// afterwards and may be used from any thread.
class network_profile_names : public log::logging_base {
 public:
  // Never fails. Linux has no library of the texts: they are the English
  // ones, and the missing library is traced at level 2.
  network_profile_names(std::shared_ptr<log::ILogger> logger, log::trace_channel* channel);

  // Whether the name is its class's text, optionally followed by blanks and
  // a decimal number. Case-sensitive; false for an unknown class.
  bool is_generic_name(const network_profile& profile) const;
  // The first DNS suffix of the connections, else the first SSID, else the
  // first adapter name, in connection order; the profile's own name when
  // it has no connections. An SSID that is not UTF-8 keeps U+FFFD.
  std::wstring make_display_name(const network_profile& profile) const;

  const std::wstring& identifying_text() const noexcept { return identifying_text_; }
  const std::wstring& network_text() const noexcept { return network_text_; }
  const std::wstring& unidentified_text() const noexcept { return unidentified_text_; }

 private:
  trace_channel_reference channel_;
  std::wstring identifying_text_;
  std::wstring network_text_;
  std::wstring unidentified_text_;
};

// Thread-safe: refresh and lookups may run on any threads.
class network_signatures : public log::logging_base {
 public:
  // Empty until the first refresh; reads nothing.
  network_signatures(std::shared_ptr<log::ILogger> logger, log::trace_channel* channel);

  // Reads both signature keys into a new map (outside the lock) and swaps it
  // in. What cannot be read is left out and traced; never throws on missing
  // data. Unmanaged entries overwrite Managed ones of the same network.
  void refresh();
  // The gateway's physical address of a network; length 0 when unknown.
  ip::macaddr_lite gateway_mac(const win::GUID& network_id) const;

 private:
  using map_type = std::map<win::GUID, ip::macaddr_lite, guid_less_t>;
  void read_key(const wchar_t* key, map_type& into) const;

  trace_channel_reference channel_;
  mutable std::recursive_mutex mutex_;
  map_type gateway_macs_;
};

}  // namespace vrl::nevo
