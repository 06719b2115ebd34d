/*
 * Keeps the process's single Network List Manager backend in a mutex-guarded static slot and
 * forwards manager creation and service opening to it. Each call copies the shared pointer under
 * the lock and calls the backend after releasing it, so a concurrent replacement cannot destroy
 * the backend mid-call.
 */
#include "platform/network_list.h"

#include <mutex>
#include <utility>

namespace vrl::platform::nlm {

namespace {

std::mutex& backend_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<network_list_backend>& backend_slot() {
  static std::shared_ptr<network_list_backend> slot;
  return slot;
}

std::shared_ptr<network_list_backend> current_backend() {
  std::lock_guard<std::mutex> lock(backend_mutex());
  return backend_slot();
}

}  // namespace

HRESULT create_network_list_manager(std::shared_ptr<INetworkListManager>* manager) {
  if (manager == nullptr) return win::E_POINTER;
  // The out pointer is emptied first, so every failure, including a missing backend, leaves it
  // empty.
  manager->reset();
  const auto backend = current_backend();
  if (!backend) return win::REGDB_E_CLASSNOTREG;
  const HRESULT hr = backend->CreateNetworkListManager(manager);
  if (win::failed(hr)) manager->reset();
  return hr;
}

DWORD open_service(const std::wstring& name, std::shared_ptr<IService>* service) {
  if (service == nullptr) return win::ERROR_INVALID_PARAMETER;
  service->reset();
  const auto backend = current_backend();
  if (!backend) return win::ERROR_SERVICE_DOES_NOT_EXIST;
  const DWORD rc = backend->OpenService(name, service);
  if (rc != win::ERROR_SUCCESS) service->reset();
  return rc;
}

std::shared_ptr<network_list_backend> set_network_list_backend(
    std::shared_ptr<network_list_backend> backend) {
  std::lock_guard<std::mutex> lock(backend_mutex());
  // exchange returns the previous backend, which stays alive as long as the caller holds it.
  return std::exchange(backend_slot(), std::move(backend));
}

}  // namespace vrl::platform::nlm
