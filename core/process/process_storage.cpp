/*
 * Shares one storage block, one allocator and one on-exit callback store between an executable and
 * the modules it loads. Each module looks up the executable's exported carrier and connectors by
 * name and falls back to its own copies when they are absent. The block holds a binary search tree
 * of named, typed entries. The on-exit store keeps callbacks by key and runs them from an exit
 * action, pinning each callback's module while it runs. Modules register through an exported
 * connector that returns a cookie whose release unregisters the callback.
 */
#include "core/process/process_storage.h"

#include <time.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/process/lifetime.h"
#include "core/process/main_exit.h"
#include "platform/loaded_module.h"

// Defined here so that every executable linking the core carries them; the
// build's export list publishes them from executables only.
constinit std::atomic<vrl::storage::process_storage*> vrl_process_storage_carrier{nullptr};

namespace vrl::storage {

// Node of an unbalanced binary search tree ordered by compare_names. The name and the record's
// type_name are copies made by heap_allocator.
struct entry_node {
  entry_node* left = nullptr;
  entry_node* right = nullptr;
  char* name = nullptr;
  entry_record record;
};

namespace {

using allocate_connector = void* (*)(void*, std::uint32_t, std::size_t);
using deallocate_connector = int (*)(void*, std::uint32_t, void*);
using register_connector = callback_cookie_holder_ifc* (*)(void (*)(void*), void*, const void*,
                                                           std::uint32_t);

// Null until find_connectors finds the executable's exports; while null, allocation uses this
// module's malloc and free.
std::atomic<allocate_connector> g_allocate{nullptr};
std::atomic<deallocate_connector> g_deallocate{nullptr};
std::atomic<process_storage*> g_block{nullptr};
// Zero means store_start_tick has not run, and process_on_exit_store returns null until it has.
std::atomic<std::uint64_t> g_start_tick{0};
// Never freed: other modules may still unregister after the store has run.
std::atomic<std::shared_ptr<on_exit_callback_store>*> g_store{nullptr};

void* allocate_here(std::uint32_t flags, std::size_t bytes) noexcept {
  // malloc(0) may return null, which allocate would report as bad_alloc, so a zero request is
  // rounded up to one byte.
  if (bytes == 0) bytes = 1;
  return (flags & heap_zero_memory) != 0 ? std::calloc(1, bytes) : std::malloc(bytes);
}

// Byte-wise as unsigned characters; null counts as empty.
int compare_names(const char* a, const char* b) noexcept {
  // strcmp orders by unsigned char, and a null name sorts like an empty one.
  return std::strcmp(a != nullptr ? a : "", b != nullptr ? b : "");
}

char* copy_text(const char* text) {
  const std::size_t length = text != nullptr ? std::strlen(text) : 0;
  // At least one byte is always allocated, so null text gives an empty string that must still be
  // deallocated.
  auto* copy = static_cast<char*>(heap_allocator::allocate(length + 1));
  if (length != 0) std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

// Passed through the C connector as a plain function. Its argument is the std::function inside
// callback_data, which must outlive the registration.
void invoke_callback(void* function) { (*static_cast<std::function<void()>*>(function))(); }

// The executable's side of one registration.
class callback_cookie_holder final : public callback_cookie_holder_ifc {
 public:
  explicit callback_cookie_holder(registration_holder holder) : holder_(std::move(holder)) {}
  // The destructor is private, so the only way to destroy the object is release(), which also
  // unregisters through holder_.
  void release() noexcept override { delete this; }
  std::uint32_t number() const noexcept override { return holder_.number(); }

 private:
  ~callback_cookie_holder() override = default;  // unregisters through holder_
  registration_holder holder_;
};

}  // namespace

// ---- The storage block ---------------------------------------------------------

process_storage* get_process_storage() {
  // Fast path once a block is cached; g_block is set only by the compare-exchange below and never
  // changes afterwards.
  if (process_storage* cached = g_block.load(std::memory_order_acquire)) return cached;

  // The executable's exported carrier is preferred so that all modules share one block. Without
  // the export, this module's own carrier is used.
  auto* carrier = static_cast<std::atomic<process_storage*>*>(
      platform::find_program_export("vrl_process_storage_carrier"));
  if (carrier == nullptr) carrier = &vrl_process_storage_carrier;

  process_storage* block = carrier->load(std::memory_order_acquire);
  if (block == nullptr) {
    void* memory = heap_allocator::allocate(sizeof(process_storage));
    auto* fresh = new (memory) process_storage();
    // The compare-exchange settles the race between modules. The loser destroys its block and
    // adopts the winner's pointer, which the failed exchange wrote into block.
    if (carrier->compare_exchange_strong(block, fresh, std::memory_order_acq_rel)) {
      block = fresh;
    } else {
      // Another module published first: take its block.
      fresh->~process_storage();
      heap_allocator::deallocate(memory);
    }
  }
  process_storage* expected = nullptr;
  // Threads racing to cache the block: the loser returns the pointer that was already cached.
  if (!g_block.compare_exchange_strong(expected, block, std::memory_order_acq_rel)) return expected;
  return block;
}

// Takes no lock itself, unlike insert_entry_ForTesting.
const entry_record& find_entry(process_storage& block, const char* name, const char* type_name) {
  entry_node* node = block.root;
  while (node != nullptr) {
    const int order = compare_names(node->name, name);
    if (order == 0) break;
    // Descends right when the node's name sorts before the wanted one. Insertion uses the same
    // rule, so lookups reach inserted nodes.
    node = order < 0 ? node->right : node->left;
  }
  // A missing name returns the block's shared empty record instead of throwing.
  if (node == nullptr) return block.empty;
  // A zero type_name_length accepts any requested type. Otherwise the names must match exactly, or
  // bad_cast is thrown.
  if (node->record.type_name_length != 0 && compare_names(node->record.type_name, type_name) != 0)
    throw std::bad_cast();
  return node->record;
}

void insert_entry_ForTesting(const char* name, const char* type_name, void* value) {
  process_storage* block = get_process_storage();
  std::lock_guard<std::mutex> lock(block->lock);
  entry_node** link = &block->root;
  while (*link != nullptr) {
    const int order = compare_names((*link)->name, name);
    if (order == 0) break;
    link = order < 0 ? &(*link)->right : &(*link)->left;
  }
  // A new name gets a node built in heap_allocator memory. An existing name keeps its node and
  // only frees the old type name before storing the new one.
  if (*link == nullptr) {
    *link = new (heap_allocator::allocate(sizeof(entry_node))) entry_node();
    (*link)->name = copy_text(name);
  } else {
    heap_allocator::deallocate(const_cast<char*>((*link)->record.type_name));
  }
  entry_record& record = (*link)->record;
  record.type_name = copy_text(type_name);
  // An empty type_name stores length zero, which disables the type check in find_entry.
  record.type_name_length = static_cast<std::uint32_t>(std::strlen(record.type_name));
  record.value = value;
}

// ---- Memory through the executable -------------------------------------------------

void find_connectors() noexcept {
  // Stores whatever each lookup returns, including null, so a repeated call can also clear a
  // connector found earlier.
  g_allocate.store(reinterpret_cast<allocate_connector>(
                       platform::find_program_export("vrl_process_storage_allocate_connector")),
                   std::memory_order_release);
  g_deallocate.store(reinterpret_cast<deallocate_connector>(
                         platform::find_program_export("vrl_process_storage_deallocate_connector")),
                     std::memory_order_release);
}

void* heap_allocator::allocate(std::size_t bytes, std::uint32_t flags) {
  // SIZE_MAX is refused up front, and a null result from either path becomes bad_alloc, so callers
  // never receive null.
  if (bytes == static_cast<std::size_t>(-1)) throw std::bad_alloc();
  const allocate_connector connector = g_allocate.load(std::memory_order_acquire);
  void* memory =
      connector != nullptr ? connector(nullptr, flags, bytes) : allocate_here(flags, bytes);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void heap_allocator::deallocate(void* memory) noexcept {
  const deallocate_connector connector = g_deallocate.load(std::memory_order_acquire);
  if (connector != nullptr) {
    connector(nullptr, 0, memory);
  } else {
    std::free(memory);
  }
}

// ---- The on-exit store ---------------------------------------------------------------

registration_holder on_exit_callback_store::add(const void* module_address, std::uint32_t order_key,
                                                std::function<void()> callback) {
  // Numbers start at 1, leaving 0 for an empty holder, which unregister ignores.
  const std::uint32_t number = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.insert({std::move(callback), module_address, order_key, number});
  }
  // The holder keeps only a weak reference and does not keep the store alive.
  return registration_holder(number, weak_from_this());
}

void on_exit_callback_store::unregister(registration_holder& holder) {
  const std::uint32_t number = holder.number();
  holder.clear();
  if (number == 0) return;
  std::vector<std::function<void()>> removed;  // destroyed outside the lock
  std::lock_guard<std::mutex> lock(mutex_);
  removed = entries_.remove_pending(number);
  if (removed.empty()) entries_.erase_done(number);
}

void on_exit_callback_store::run_all() {
  // Takes one entry per lock so that each callback runs without the mutex. The loop ends when
  // nothing is pending.
  for (;;) {
    internal::ordered_callback_list<std::uint32_t>::entry entry;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!entries_.has_pending()) return;
      entry = entries_.take_front();
    }
    platform::module_pin pin = platform::module_pin::acquire(entry.module);
    // Throwing here ends run_all: the taken entry is not run and later entries stay pending.
    if (!pin.valid()) throw exceptions::error("Provided module is invalid or already unloaded");
    entry.callback();
    entry.callback = nullptr;  // destroyed while its module is still pinned
  }
}

std::vector<std::uint32_t> on_exit_callback_store::pending_keys_ForTesting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.pending_keys();
}

void store_start_tick() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Milliseconds of the monotonic clock: 12 s plus 345000000 ns gives 12345.
  const auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                  static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
  // Zero is reserved for "not started", so a reading of 0 ms is stored as 1.
  g_start_tick.store(ms != 0 ? ms : 1, std::memory_order_release);
}

std::uint64_t start_tick() noexcept { return g_start_tick.load(std::memory_order_acquire); }

std::shared_ptr<on_exit_callback_store> process_on_exit_store() {
  // Before store_start_tick has run, no store is created and null is returned.
  if (start_tick() == 0) return nullptr;
  std::shared_ptr<on_exit_callback_store>* holder = g_store.load(std::memory_order_acquire);
  if (holder == nullptr) {
    auto* fresh =
        new std::shared_ptr<on_exit_callback_store>(std::make_shared<on_exit_callback_store>());
    // Only the thread that publishes the holder registers the exit action, so run_all is scheduled
    // once; the loser deletes its unused holder.
    if (g_store.compare_exchange_strong(holder, fresh, std::memory_order_acq_rel)) {
      holder = fresh;
      main::impl::push_exit_action([] { (*g_store.load(std::memory_order_acquire))->run_all(); });
    } else {
      delete fresh;
    }
  }
  return *holder;
}

std::shared_ptr<callback_cookie_wrapper> register_on_exit(const void* module_address,
                                                          std::uint32_t order_key,
                                                          std::function<void()> callback) {
  auto data = std::make_shared<callback_data>(
      callback_data{std::move(callback), module_address, order_key});
  // Registration always goes through the executable's exported connector. If that export is
  // absent, registration throws.
  const auto connector = reinterpret_cast<register_connector>(
      platform::find_program_export("onexit_register_connector_vorel_2"));
  if (connector == nullptr) throw exit_callback_not_found_exception();
  callback_cookie_holder_ifc* cookie =
      connector(&invoke_callback, &data->callback, module_address, order_key);
  // A null cookie is passed on as a null result, without an exception.
  if (cookie == nullptr) return nullptr;
  try {
    return std::make_shared<callback_cookie_wrapper>(cookie, std::move(data));
  } catch (...) {
    // If the wrapper cannot be built, releasing the cookie unregisters the callback before data is
    // freed.
    cookie->release();
    throw;
  }
}

}  // namespace vrl::storage

// ---- The executable's exports -------------------------------------------------------

extern "C" {

void* vrl_process_storage_allocate_connector(void* /*heap*/, std::uint32_t flags,
                                             std::size_t bytes) {
  // Modules that find this export allocate through the executable's allocate_here; the heap
  // argument is ignored.
  return vrl::storage::allocate_here(flags, bytes);
}

int vrl_process_storage_deallocate_connector(void* /*heap*/, std::uint32_t /*flags*/,
                                             void* memory) {
  std::free(memory);
  // Reports success for every call.
  return 1;
}

void on_vorel_dll_unload() {
  vrl::lifetime::impl::at_exit_actions::run(vrl::lifetime::dll_unload_threshold);
}

vrl::storage::callback_cookie_holder_ifc* onexit_register_connector_vorel_2(
    void (*callback)(void*), void* user_data, const void* module_address, std::uint32_t order_key) {
  try {
    // Only std::exception is turned into null here. A call made before store_start_tick, or with a
    // null callback, also returns null.
    const auto store = vrl::storage::process_on_exit_store();
    if (store == nullptr || callback == nullptr) return nullptr;
    return new vrl::storage::callback_cookie_holder(
        store->add(module_address, order_key, [callback, user_data] { callback(user_data); }));
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // extern "C"
