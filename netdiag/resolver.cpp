#include "netdiag/resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/last_error.h"
#include "platform/thread.h"
#include "platform/unicode.h"

namespace vrl::net_diag {
namespace {

// One lookup: owned jointly by execute() and the helper thread that runs
// it, which may finish after execute() has returned. The last of the two to
// let go frees the result chain and the block.
struct lookup {
  std::string host;
  addrinfo hints{};
  std::mutex lock;
  std::condition_variable changed;
  addrinfo* chain = nullptr;  // under lock, with done
  bool done = false;          // under lock
  bool cancelled = false;     // under lock
  int eai = 0;                // with done
  int err = 0;                // errno of the lookup, for EAI_SYSTEM
  std::atomic<int> owners{1};

  void release() {
    if (owners.fetch_sub(1) != 1) return;
    if (chain != nullptr) ::freeaddrinfo(chain);
    delete this;
  }
};

// The helper thread's body: resolves, records the outcome and lets go.
void run_lookup(lookup* l) {
  addrinfo* chain = nullptr;
  const int eai = ::getaddrinfo(l->host.c_str(), nullptr, &l->hints, &chain);
  const int err = errno;
  {
    std::lock_guard<std::mutex> guard(l->lock);
    l->chain = chain;
    l->eai = eai;
    l->err = err;
    l->done = true;
  }
  l->changed.notify_all();
  l->release();
}

int socket_family(std::uint16_t family) {
  switch (family) {
    case 0:
      return AF_UNSPEC;
    case ip::addr::kIPv4:
      return AF_INET;
    case ip::addr::kIPv6:
      return AF_INET6;
    default:
      return -1;
  }
}

}  // namespace

std::unique_ptr<resolver_intf> resolver::factory::create(std::shared_ptr<log::ILogger> logger) {
  return std::make_unique<resolver>(std::move(logger));
}

resolver::resolver(std::shared_ptr<log::ILogger> logger)
    : logging_base(std::move(logger), "net_diag") {}

resolve_test_result resolver::execute(const std::wstring& host, std::chrono::milliseconds timeout,
                                      std::uint16_t family, test_stopper& stopper) const {
  const std::string name = unicode::wide_to_utf8(host);
  write_format(log::level::debug, "Resolving host: {}", name);
  resolve_test_result result;
  const int af = socket_family(family);
  if (af < 0) {
    result.error = static_cast<std::uint32_t>(win::wsa_error_from_eai(EAI_FAMILY, 0));
    return result;
  }

  auto* l = new lookup;
  l->host = name;
  l->hints.ai_family = af;
  // Without a socket type glibc repeats every address once per type.
  l->hints.ai_socktype = SOCK_STREAM;

  const auto registration = stopper.register_callback([l] {
    {
      std::lock_guard<std::mutex> guard(l->lock);
      l->cancelled = true;
    }
    l->changed.notify_all();
  });

  // A lookup of its own thread, so that the wait below can end at the limit
  // or a stop while the lookup runs on (resolv.conf's retries have no limit
  // of ours). glibc's getaddrinfo_a would do the same on threads that the
  // thread sanitizer cannot see.
  l->owners = 2;
  try {
    platform::start_thread([l] { run_lookup(l); }).detach();
  } catch (const std::system_error& e) {
    l->owners = 1;
    warning("Async resolution of host failed (0x{:08X}) Calling sync version",
            static_cast<std::uint32_t>(e.code().value()));
    l->eai = ::getaddrinfo(l->host.c_str(), nullptr, &l->hints, &l->chain);
    l->err = errno;
    l->done = true;
  }

  // The wait takes the low 32 bits of the count, 0xFFFFFFFF meaning no limit.
  const auto limit = static_cast<std::uint32_t>(timeout.count());
  std::unique_lock<std::mutex> guard(l->lock);
  const auto finished = [l] { return l->done || l->cancelled; };
  bool in_time = true;
  if (limit == 0xFFFFFFFFu) {
    l->changed.wait(guard, finished);
  } else {
    in_time = l->changed.wait_for(guard, std::chrono::milliseconds(limit), finished);
  }
  // A completed lookup wins over a stop or the limit reached at the same time.
  if (l->done) {
    if (l->eai != 0) {
      result.error = static_cast<std::uint32_t>(win::wsa_error_from_eai(l->eai, l->err));
    }
    for (const addrinfo* ai = l->chain; ai != nullptr; ai = ai->ai_next) {
      result.addresses.push_back(ip::addr::from_sockaddr(ai->ai_addr, ai->ai_addrlen));
      write_format(log::level::debug, "host '{}' resolved to ip '{}'.", name,
                   result.addresses.back().to_string());
    }
  } else {
    result.error = in_time ? kCancelled : kTimedOut;
  }
  guard.unlock();
  registration->unregister();
  l->release();
  return result;
}

}  // namespace vrl::net_diag
