/*
 * Keeps one shared snapshot of each settings record behind one reader/writer lock. Readers copy
 * the shared_ptr under a shared lock, setters swap it under an exclusive lock, and each
 * constructor copies the current snapshot's fields when one is set.
 */
#include "submission/proxy_settings.h"

#include <mutex>
#include <shared_mutex>

namespace vrl::net {
namespace {

// Leaked on purpose: read until the very end of the process.
std::shared_mutex& instance_lock() {
  static auto* lock = new std::shared_mutex;
  return *lock;
}
std::shared_ptr<const ProxySettings>& proxy_instance() {
  static auto* p = new std::shared_ptr<const ProxySettings>;
  return *p;
}
std::shared_ptr<const HttpSettings>& http_instance() {
  static auto* p = new std::shared_ptr<const HttpSettings>;
  return *p;
}

}  // namespace

ProxySettings::ProxySettings() {
  // The returned pointer keeps the snapshot alive while its fields are copied, even if a setter
  // replaces it meanwhile; with none set, the member initializers stand.
  if (const auto instance = proxy_settings_instance()) *this = *instance;
}

HttpSettings::HttpSettings() {
  if (const auto instance = http_settings_instance()) *this = *instance;
}

std::shared_ptr<const ProxySettings> proxy_settings_instance() {
  const std::shared_lock lock(instance_lock());
  return proxy_instance();
}

void set_proxy_settings_instance(std::shared_ptr<const ProxySettings> settings) {
  const std::unique_lock lock(instance_lock());
  // The swap leaves the old snapshot in `settings`, so it is released only after the lock is let
  // go.
  proxy_instance().swap(settings);
}

std::shared_ptr<const HttpSettings> http_settings_instance() {
  const std::shared_lock lock(instance_lock());
  return http_instance();
}

void set_http_settings_instance(std::shared_ptr<const HttpSettings> settings) {
  const std::unique_lock lock(instance_lock());
  http_instance().swap(settings);
}

}  // namespace vrl::net
