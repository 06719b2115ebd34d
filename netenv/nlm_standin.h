// The Network List Manager of this program: Linux has none, so its networks
// are derived from what the kernel says (rtnetlink, nl80211) and from the
// resolver configuration. Install it with platform::nlm::
// set_network_list_backend; the network libraries then talk to it through
// platform/network_list.h like to any backend.
//
// What a network is:
// - A connection is a link that is up (not loopback) with an address that
//   is not link-local. Its adapter id is the link's adapter GUID
//   (adapter_identity.h); its connection id a name-based UUID of that.
// - A connection with a default route through a gateway whose physical
//   address the kernel knows is identified (class 2) by (gateway MAC, DNS
//   suffix, SSID); connections of one identity are one network, whose id is
//   a name-based UUID of the machine id and the identity, so it is the same
//   in every process and after a restart. A point-to-point default route
//   (no gateway) identifies by the link instead of a MAC.
// - Without a default route it is an "Unidentified network" of its own
//   (class 3). While it is not settled (up without an address, or its
//   gateway not resolved) it is "Identifying..." (class 1) for at most the
//   grace period; then it is unidentified (no gateway address) or no
//   connection at all (no address).
// - Names: the SSID (invalid bytes as U+FFFD), else "Network", "Network 2",
//   ... in order of first sight. Description = name; domain type 0;
//   category public unless stored.
// - Connectivity per family: no address NoTraffic; an address without a
//   default route Subnet; a default route through a reachable gateway
//   LocalNet, plus Internet when it is the kernel's best default route of
//   the family. The Internet bit is inferred from routes: the stand-in
//   sends no packet.
// - Times are local FILETIMEs (platform/local_filetime.h): created when
//   first seen, connected when last connected.
//
// Storage: where the registry store's HKLM can be written (root), each
// identified network is stored as Windows does (network_list_keys.h) and
// remembered networks are listed, disconnected, under
// NLM_ENUM_NETWORK_ALL. A network's profile and signature keys are written
// each in one change, and only where a value differs from what the store
// holds. The cancel of the thread that opens the stand-in
// (platform/thread_cancel.h), and the backend's end, stop the storing
// between two networks; a cancelled opening opens nothing. Otherwise nothing is written, networks
// live as long as the process, and SetName and SetCategory answer E_ACCESSDENIED.
//
// Events: one engine thread follows the sources (links, addresses, routes,
// neighbours of a gateway, nl80211's MLME group, the resolver files'
// folders), waits for them to be quiet (debounce: quiet period, at most the
// longest delay), reads the state again and raises the six events for what
// differs. Sinks and service notifications are called on that thread.
//
// Services: "netprofm" (the store) runs once the stand-in is open;
// "NlaSvc" (the event sources) runs while they work and stops when one
// fails (a netlink error other than lost events or a reading that keeps
// changing) or memory runs short in the engine's work. Starting "NlaSvc"
// again re-opens the sources; no system unit is ever touched. A service
// notification that finds no memory is delivered a moment later; a callback
// short of memory loses its own notification only.
#pragma once

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "netenv/internal/nlm_standin_derive.h"
#include "platform/network_list.h"

namespace vrl::nevo {

// What the stand-in reads and follows. The Linux one is the default; tests
// give a fake. Called from the engine thread and, for read_state and
// open_sources, from the thread that first opens the manager; never from
// two threads at once.
class nlm_standin_system {
 public:
  virtual ~nlm_standin_system() = default;
  // Opens the event sources; an errno when one cannot be opened.
  virtual int open_sources() = 0;
  virtual void close_sources() = 0;
  // The descriptors to wait on while the sources are open.
  virtual std::vector<int> source_fds() = 0;
  // Takes what a readable descriptor holds: 0 with `relevant` telling
  // whether it may change the networks (lost events are relevant); another
  // errno when the source failed.
  virtual int drain(int fd, bool& relevant) = 0;
  // Reads the whole state; an errno when the kernel cannot be asked.
  // kStillChanging when changes interrupted a listing in every pass: `out`
  // then holds what the last passes gave, which may miss or repeat what
  // changed meanwhile.
  static constexpr int kStillChanging = EAGAIN;
  virtual int read_state(nlm_standin::system_state& out) = 0;
  virtual std::string machine_id() = 0;
};

struct nlm_standin_options {
  std::shared_ptr<nlm_standin_system> system;  // null: the Linux system
  // Events are taken together until none came for `quiet`, waiting at most
  // `longest` after the first.
  std::chrono::milliseconds quiet{250};
  std::chrono::milliseconds longest{2000};
  // How long a connection may stay unsettled as "Identifying...".
  std::chrono::milliseconds identify_grace{10000};
  // How long a reading that the kernel's changes keep interrupting is
  // tried again (a storm of flapping links can interrupt every pass); then
  // the last one stands and the readings after the changes correct it. The
  // first reading tries at once, again and again, until the cancel of the
  // thread that opens the stand-in (platform/thread_cancel.h) ends it with
  // ERROR_OPERATION_ABORTED; later ones at the next quiet moment of the
  // events.
  std::chrono::milliseconds unsettled_bound{3000};
};

// The Linux system: rtnetlink, nl80211 (when the kernel has it), inotify on
// the folders of the resolver files.
std::shared_ptr<nlm_standin_system> make_linux_nlm_standin_system();

// The backend. Nothing is opened until the first manager or service is
// asked for; that opens the sources and reads the state, and a failure
// answers HRESULT_FROM_WIN32 of it (the next request tries again). A
// reading that keeps changing is no failure: see unsettled_bound.
std::shared_ptr<platform::nlm::network_list_backend> make_nlm_standin(
    nlm_standin_options options = {});

}  // namespace vrl::nevo
