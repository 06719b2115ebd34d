// Scripted exchanges with the packet-responder service: a test, named by a
// context and a test id, opens TCP or UDP connections to ports of the
// service, sends packets and checks that exactly the expected bytes come
// back, each wait bounded by the connection's limit and woken by a stop.
//
// Tests come from a catalogue that a download thread fills per context from
// the catalogue source given at construction (none by default: the
// catalogue stays empty and every test ends with 1168); a download that
// fails (the source throws, or memory runs short) ends the tests that wait
// for it with 1168 as well. The service host is
// the "PacketResponder" endpoint (platform/endpoints.h); unset, a test ends
// with the not-configured code before any lookup. Its first IPv4 address is
// used. UDP answers count only from that address (a change of port is
// followed); datagrams from anywhere else are dropped.
//
// Threads: execute_test may run on several threads at once; the download
// thread lives from construction to destruction. The catalogue source runs
// on the download thread, outside every lock of the responder.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log/logging_base.h"
#include "netdiag/resolver.h"
#include "netdiag/results.h"
#include "netdiag/test_stopper.h"

namespace vrl::net_diag {

struct exchange {
  std::vector<std::vector<std::uint8_t>> requests;   // one send each, in order
  std::vector<std::vector<std::uint8_t>> responses;  // each expected in full, in order
};

struct connection {
  std::int32_t protocol = 6;    // 6: TCP; anything else: UDP
  std::uint16_t port = 0;       // of the service
  std::int32_t timeout_ms = 0;  // for each wait (connect, answer)
  std::vector<exchange> exchanges;
};

struct test_definition {
  std::vector<connection> connections;
};

// The tests of one context by test id.
using test_catalogue = std::map<std::wstring, test_definition>;
// Gives the tests of a context; may block (it runs on the download thread).
using catalogue_source = std::function<test_catalogue(const std::wstring& context)>;

class packet_responder_intf {
 public:
  virtual ~packet_responder_intf() = default;
  virtual packet_responder_test_result execute_test(const std::wstring& context,
                                                    const std::wstring& test_id,
                                                    test_stopper& stopper) = 0;
};

class packet_responder : public packet_responder_intf, public log::logging_base {
 public:
  class factory {
   protected:
    ~factory() = default;
  };

  // Starts the download thread and asks it for the context
  // "network-diagnostics". Throws std::system_error when no thread can start.
  explicit packet_responder(std::shared_ptr<log::ILogger> logger, catalogue_source source = {});
  ~packet_responder() override;
  packet_responder(const packet_responder&) = delete;
  packet_responder& operator=(const packet_responder&) = delete;

  packet_responder_test_result execute_test(const std::wstring& context,
                                            const std::wstring& test_id,
                                            test_stopper& stopper) override;

 private:
  void download_worker();
  // REQUIRES: catalogue_lock_ held (shared or exclusive).
  const test_definition* find_test(const std::wstring& context, const std::wstring& test_id) const;
  packet_responder_test_result run_test(const test_definition& test, const std::uint8_t* address,
                                        test_stopper& stopper);

  std::atomic<bool> shutdown_{false};
  resolver resolver_;
  catalogue_source source_;
  std::condition_variable request_posted_;
  std::condition_variable request_done_;
  std::mutex requests_lock_;  // guards pending_contexts_; the cvs' lock
  std::set<std::wstring> pending_contexts_;
  mutable std::shared_timed_mutex catalogue_lock_;  // guards catalogue_
  std::map<std::wstring, test_catalogue> catalogue_;
  std::thread download_thread_;
};

}  // namespace vrl::net_diag
