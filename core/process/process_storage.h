// Process-wide storage shared by every loaded object built on this framework.
//
// The executable and each library opened into the process carry their own
// copy of the framework's statics. Three things are shared through the
// executable instead:
//   - the storage block: named, typed entries (a binary tree under the
//     block's lock). The executable exports the carrier symbol
//     "vrl_process_storage_carrier"; the first module to look publishes its
//     block there and every later one takes that block. A host that exports
//     no carrier leaves each module with a block of its own.
//   - memory for the block and its entries, allocated and freed through the
//     executable's exported connectors, whichever module asks.
//   - the on-exit store: callbacks of every module ordered by key, run right
//     after the main function returns (core/process/main_exit.h). Modules reach it
//     through the export "onexit_register_connector_vorel_2"; the lifetime
//     layer hands each module longevity to it (core/process/lifetime.h).
//
// Every executable that links the core exports these symbols (the build adds
// an export list for every executable target linking vrl_core).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeinfo>

#include "core/exceptions.h"
#include "core/process/registration.h"
#include "core/text/type_name.h"

namespace vrl::storage {

// ---- The storage block ---------------------------------------------------------

// One named value. `value` points at the owner's object; `type_name` is the
// demangled run-time type name of that object ("bool", "unsigned long").
// Absent entries have a type-name length of 0. Heap handles are kept for the
// record's shape: Linux has one process heap and the connectors ignore them.
struct entry_record {
  void* value = nullptr;
  void* heap = nullptr;
  const char* type_name = nullptr;
  std::uint32_t type_name_length = 0;
};

struct entry_node;

// The block. Never freed while the process runs; all modules of one build
// share its layout.
struct process_storage {
  std::mutex lock;  // guards the tree
  void* heap = nullptr;
  entry_node* root = nullptr;
  std::uint32_t reserved = 0;
  entry_record empty;  // returned for absent names
};

// The process's block, created by the first caller of any module.
// Throws std::bad_alloc when it cannot be allocated.
process_storage* get_process_storage();

// The entry named `name` (null counts as empty), or the block's empty record.
// Throws std::bad_cast when the entry holds another type than `type_name`.
// REQUIRES: block.lock held.
const entry_record& find_entry(process_storage& block, const char* name, const char* type_name);

// The value of a named entry of type T; none when no module stored it.
// Throws std::bad_cast when it was stored as another type.
template <typename T>
std::optional<T> read_entry(const char* name) {
  const std::string expected = type_name<T>();
  process_storage* block = get_process_storage();
  std::lock_guard<std::mutex> lock(block->lock);
  const entry_record& record = find_entry(*block, name, expected.c_str());
  if (record.type_name_length == 0 || record.value == nullptr) return std::nullopt;
  return *static_cast<const T*>(record.value);
}

// Stores (or replaces) an entry. This program only reads entries; tests and
// test modules write them. `value` must outlive the process's readers.
void insert_entry_ForTesting(const char* name, const char* type_name, void* value);

// ---- Memory through the executable -------------------------------------------------

// Looks up the executable's allocate and deallocate connectors and keeps them
// (the program's static initialisation calls this once). Without them memory
// comes from this module's allocator, which on Linux is the same heap.
void find_connectors() noexcept;

struct heap_allocator {
  // Throws std::bad_alloc for SIZE_MAX or when out of memory.
  static void* allocate(std::size_t bytes, std::uint32_t flags = 0);
  static void deallocate(void* memory) noexcept;
};

// HeapAlloc's flag for zeroed memory, honoured by the allocate connector.
inline constexpr std::uint32_t heap_zero_memory = 0x8;

// ---- The on-exit store ---------------------------------------------------------------

// Stores callbacks with the address of the module they belong to and an
// order key; run_all calls them highest key first (the newest first among
// equal keys), each outside the store's lock with its module pinned.
class callback_store : public registrar {};

class on_exit_callback_store final : public callback_store,
                                     public std::enable_shared_from_this<on_exit_callback_store> {
 public:
  // REQUIRES: the store is owned by a shared_ptr.
  registration_holder add(const void* module_address, std::uint32_t order_key,
                          std::function<void()> callback);
  // Removes the entry from the pending list, or from the done list when it
  // has run; unknown and zero numbers are ignored.
  void unregister(registration_holder& holder) override;
  // Throws exceptions::error "Provided module is invalid or already unloaded"
  // when an entry's module is gone, and what a callback throws; the entries
  // after it stay pending.
  void run_all();

  std::vector<std::uint32_t> pending_keys_ForTesting() const;

 private:
  mutable std::mutex mutex_;
  std::atomic<std::uint32_t> counter_{0};
  internal::ordered_callback_list<std::uint32_t> entries_;
};

// The executable's store; null until the program's static initialisation has
// stored the start tick (store_start_tick). The creator puts the store's
// run_all on the main wrapper's exit list.
std::shared_ptr<on_exit_callback_store> process_on_exit_store();

// Records the program's start tick (the static initialisation calls this);
// the process on-exit store exists only afterwards.
void store_start_tick() noexcept;
std::uint64_t start_tick() noexcept;

// What the export onexit_register_connector_vorel_2 returns: the registration
// of one entry, released across module boundaries through its own vtable.
class callback_cookie_holder_ifc {
 public:
  // Unregisters the entry and destroys the holder.
  virtual void release() noexcept = 0;
  virtual std::uint32_t number() const noexcept = 0;

 protected:
  virtual ~callback_cookie_holder_ifc() = default;
};

// A client's callback: kept alive by its cookie wrapper for as long as the
// entry may run.
struct callback_data {
  std::function<void()> callback;
  const void* module_address = nullptr;
  std::uint32_t order_key = 0;
};

// The client side of one registration; its destruction unregisters the entry.
class callback_cookie_wrapper {
 public:
  callback_cookie_wrapper(callback_cookie_holder_ifc* cookie, std::shared_ptr<callback_data> data)
      : cookie_(cookie), data_(std::move(data)) {}
  callback_cookie_wrapper(const callback_cookie_wrapper&) = delete;
  callback_cookie_wrapper& operator=(const callback_cookie_wrapper&) = delete;
  ~callback_cookie_wrapper() { release(); }

  void release() noexcept {
    if (callback_cookie_holder_ifc* cookie = cookie_.exchange(nullptr)) cookie->release();
  }

 private:
  std::atomic<callback_cookie_holder_ifc*> cookie_;
  std::shared_ptr<callback_data> data_;
};

class exit_callback_not_found_exception : public exceptions::error {
 public:
  [[gnu::noinline]] exit_callback_not_found_exception()
      : error(VRL_RAISE_ADDRESS(), -1, "onexit_register_connector_vorel_2 export not found") {}
};

// Registers `callback` with the executable's on-exit store under
// `order_key`, for the module that contains `module_address`. Empty when the
// store is not available yet; throws exit_callback_not_found_exception when
// the executable does not export the connector.
std::shared_ptr<callback_cookie_wrapper> register_on_exit(const void* module_address,
                                                          std::uint32_t order_key,
                                                          std::function<void()> callback);

}  // namespace vrl::storage

// The executable's exports, looked up by name by every module of the process.
extern "C" {
void* vrl_process_storage_allocate_connector(void* heap, std::uint32_t flags, std::size_t bytes);
int vrl_process_storage_deallocate_connector(void* heap, std::uint32_t flags, void* memory);
void on_vorel_dll_unload();
vrl::storage::callback_cookie_holder_ifc* onexit_register_connector_vorel_2(
    void (*callback)(void*), void* user_data, const void* module_address, std::uint32_t order_key);
// Where the first module publishes the storage block.
extern std::atomic<vrl::storage::process_storage*> vrl_process_storage_carrier;
}
