// Tools for tests of code that uses the registry (header only: nothing
// here is built into the program).
//
// temporary_store: a fresh file store in a temporary folder, wrapped in a
// fault_injecting_backend and installed as the current store for the life
// of the object; the folder is removed afterwards.
//
// fault_injecting_backend: passes every operation to the store it wraps,
// records it, and lets a test refuse it (CI runs as root, so file modes
// cannot refuse anything) or act before it runs.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/registry_backend.h"
#include "platform/registry_format.h"
#include "platform/testing/temp_paths.h"

namespace vrl::registry_store {

enum class operation {
  open,
  create,
  read_values,
  set_value,
  store_values,
  delete_value,
  list_subkeys,
  delete_key,
  delete_contents,
  watch,
};

// One operation as the store is asked for it.
struct call {
  operation op = operation::open;
  hive root = hive::local_machine;
  std::wstring path;        // the key concerned; for open and create, the key asked for
  std::wstring value_name;  // set_value, delete_value
  REGSAM rights = 0;        // open, create, store_values
  DWORD options = 0;        // create
};

class fault_injecting_backend final : public backend {
 public:
  // Runs before each operation, outside the store's locks; a non-zero
  // answer is returned in place of the operation.
  using hook = std::function<LSTATUS(const call&)>;

  explicit fault_injecting_backend(std::shared_ptr<backend> inner) : inner_(std::move(inner)) {}

  void set_hook(hook h) {
    const std::lock_guard lock(mu_);
    hook_ = std::move(h);
  }

  // Refuses every `op` on the key at `path` (ignoring case) with `status`.
  void refuse(operation op, std::wstring path, LSTATUS status = win::ERROR_ACCESS_DENIED) {
    const std::lock_guard lock(mu_);
    refusals_.push_back({op, std::move(path), status});
  }

  void clear() {
    const std::lock_guard lock(mu_);
    refusals_.clear();
    hook_ = nullptr;
    calls_.clear();
  }

  std::vector<call> calls() const {
    const std::lock_guard lock(mu_);
    return calls_;
  }

  // The operations `op` seen so far.
  std::vector<call> calls(operation op) const {
    std::vector<call> out;
    for (call& c : calls()) {
      if (c.op == op) out.push_back(std::move(c));
    }
    return out;
  }

  backend& inner() { return *inner_; }

  LSTATUS open_root(hive root, key_ref& out) override { return inner_->open_root(root, out); }

  LSTATUS open(const key_ref& parent, std::span<const std::wstring> path, REGSAM rights,
               key_ref& out) override {
    call c = about(operation::open, *parent, path);
    c.rights = rights;
    if (const LSTATUS status = check(c)) return status;
    return inner_->open(parent, path, rights, out);
  }

  LSTATUS create(const key_ref& parent, std::span<const std::wstring> path, DWORD options,
                 REGSAM rights, key_ref& out, bool& created) override {
    call c = about(operation::create, *parent, path);
    c.rights = rights;
    c.options = options;
    if (const LSTATUS status = check(c)) return status;
    return inner_->create(parent, path, options, rights, out, created);
  }

  LSTATUS read_values(const key_ref& key, std::shared_ptr<const value_list>& out) override {
    if (const LSTATUS status = check(about(operation::read_values, *key, {}))) return status;
    return inner_->read_values(key, out);
  }

  LSTATUS set_value(const key_ref& key, const value_entry& value) override {
    call c = about(operation::set_value, *key, {});
    c.value_name = value.name;
    if (const LSTATUS status = check(c)) return status;
    return inner_->set_value(key, value);
  }

  LSTATUS store_values(const key_ref& parent, std::span<const std::wstring> path, REGSAM rights,
                       std::span<const value_entry> values) override {
    call c = about(operation::store_values, *parent, path);
    c.rights = rights;
    if (const LSTATUS status = check(c)) return status;
    return inner_->store_values(parent, path, rights, values);
  }

  LSTATUS delete_value(const key_ref& key, std::wstring_view name) override {
    call c = about(operation::delete_value, *key, {});
    c.value_name = name;
    if (const LSTATUS status = check(c)) return status;
    return inner_->delete_value(key, name);
  }

  LSTATUS list_subkeys(const key_ref& key, bool refresh,
                       std::shared_ptr<const std::vector<std::wstring>>& out) override {
    if (const LSTATUS status = check(about(operation::list_subkeys, *key, {}))) return status;
    return inner_->list_subkeys(key, refresh, out);
  }

  LSTATUS delete_key(const key_ref& key, bool only_if_leaf) override {
    if (const LSTATUS status = check(about(operation::delete_key, *key, {}))) return status;
    return inner_->delete_key(key, only_if_leaf);
  }

  LSTATUS delete_contents(const key_ref& key) override {
    if (const LSTATUS status = check(about(operation::delete_contents, *key, {}))) return status;
    return inner_->delete_contents(key);
  }

  LSTATUS watch(const key_ref& key, bool subtree, DWORD filter,
                std::unique_ptr<key_watch>& out) override {
    if (const LSTATUS status = check(about(operation::watch, *key, {}))) return status;
    return inner_->watch(key, subtree, filter, out);
  }

 private:
  struct refusal {
    operation op;
    std::wstring path;
    LSTATUS status;
  };

  static call about(operation op, const key_object& key, std::span<const std::wstring> more) {
    call c;
    c.op = op;
    c.root = key.root();
    c.path = key.path_text();
    for (const std::wstring& part : more) {
      if (!c.path.empty()) c.path += L'\\';
      c.path += part;
    }
    return c;
  }

  LSTATUS check(const call& c) {
    hook h;
    {
      const std::lock_guard lock(mu_);
      calls_.push_back(c);
      for (const refusal& r : refusals_) {
        if (r.op == c.op && names_equal(r.path, c.path)) return r.status;
      }
      h = hook_;
    }
    return h ? h(c) : win::ERROR_SUCCESS;
  }

  std::shared_ptr<backend> inner_;
  mutable std::mutex mu_;
  hook hook_;
  std::vector<refusal> refusals_;
  std::vector<call> calls_;
};

class temporary_store {
 public:
  temporary_store() {
    std::string pattern = testing::temp_pattern("vrl-registry-");
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    paths_ = store_paths::under(root_);
    file_ = make_file_backend(paths_);
    faults_ = std::make_shared<fault_injecting_backend>(file_);
    previous_ = set_backend_ForTesting(faults_);
  }

  ~temporary_store() {
    set_backend_ForTesting(std::move(previous_));
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  temporary_store(const temporary_store&) = delete;
  temporary_store& operator=(const temporary_store&) = delete;

  const std::string& root() const { return root_; }
  const store_paths& paths() const { return paths_; }
  fault_injecting_backend& faults() { return *faults_; }
  const std::shared_ptr<backend>& file_store() const { return file_; }

 private:
  std::string root_;
  store_paths paths_;
  std::shared_ptr<backend> file_;
  std::shared_ptr<fault_injecting_backend> faults_;
  std::shared_ptr<backend> previous_;
};

}  // namespace vrl::registry_store
