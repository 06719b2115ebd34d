// The address of a product setting: scheme "://" store "/" section "/" key,
// such as "avcfg://settings/Support/BetaSupportLastUpload".
//
// The scheme names the kind of store, the store one store of that kind;
// section and key address the value. The section may hold "/": the last
// "/" after the store separates it from the key ("a://s/x/y/k" is section
// "x/y", key "k"; "a://s/x" is section "x" and no key).
//
// A PropertyPath keeps its composed text and the positions of its four
// parts; the parts are views into the object's own text, valid while the
// object lives and unchanged, also in copies and moved-to objects.
//
// Parsing never fails: an unknown scheme is logged as a warning (source
// "settings") and gives StoreKind::unknown, which Validate refuses.
// Not thread-safe for writers: one object is changed by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/exceptions.h"

namespace vrl::exceptions {

// A refused property path or store.
class property_error : public error {
 public:
  [[gnu::noinline]] property_error(int code, const char* message)
      : error(VRL_RAISE_ADDRESS(), code, message ? message : "") {}
  [[gnu::noinline]] property_error(int code, std::string message)
      : error(VRL_RAISE_ADDRESS(), code, std::move(message)) {}
};

}  // namespace vrl::exceptions

namespace vrl::settings {

enum class StoreKind : std::int32_t {
  unknown = 0,
  product_configuration = 1,   // "avcfg" (also read: "vorelcfg")
  defaults = 2,                // "avdef" (also read: "voreldef")
  registry = 3,                // "registry"
  none = 4,                    // no scheme: a path of this kind cannot be built
  memory = 5,                  // "mem"
  resource_configuration = 6,  // "rescfg"
};

enum class PredefinedStore : std::int32_t {
  settings = 0,       // "settings", kind 1
  servers = 1,        // "servers", kind 2
  config = 2,         // "config", kind 2
  local_machine = 3,  // "LocalMachine", kind 3
  current_user = 4,   // "CurrentUser", kind 3
  none = 5,           // no store name, kind 6
};

// The kind of a scheme (exact comparison); an unknown scheme is logged as a
// warning and gives StoreKind::unknown.
StoreKind GetStoreKind(std::wstring_view scheme);

// Throws exceptions::error (50, "Unknown predefined store") outside 0 to 5.
StoreKind GetPredefinedStoreKind(PredefinedStore store);

class PropertyPath {
 public:
  // The four parts of a path text, as views into that text.
  struct Parts {
    std::wstring_view scheme;   // before the first "://", or the whole text
    std::wstring_view store;    // up to the next "/"
    std::wstring_view section;  // up to the last "/"
    std::wstring_view key;      // after the last "/"
  };

  // Parses `text`, recomposes it and classifies its scheme (a warning for an
  // unknown one). "avcfg" without "://" becomes "avcfg://".
  explicit PropertyPath(std::wstring_view text);

  PropertyPath(const PropertyPath&) = default;
  PropertyPath& operator=(const PropertyPath&) = default;
  PropertyPath(PropertyPath&&) noexcept = default;
  PropertyPath& operator=(PropertyPath&&) noexcept = default;

  // The path of a predefined store: the kind's scheme and the store's name.
  // Throws exceptions::error (50, "Unknown predefined store") for a store
  // outside 0 to 4.
  static PropertyPath FromPredefinedStore(PredefinedStore store, std::wstring_view section,
                                          std::wstring_view key);

  // Splits `text`; the views point into `text`.
  static Parts Split(std::wstring_view text);

  // Rebuilds the text: scheme "://" store, then "/" section only when store
  // and section are both non-empty, then "/" key only in that case and when
  // key is non-empty (a key without a section is dropped). The arguments may
  // be views into this object. The kind is left as it was.
  void Compose(std::wstring_view scheme, std::wstring_view store, std::wstring_view section,
               std::wstring_view key);

  // A copy of the text; throws exceptions::property_error (4317, "Path is
  // not valid") unless the kind is known, the store is not empty, and the
  // key is empty or the section is not.
  std::wstring Validate() const;

  // Rewrites the company-specific forms, each with a warning (source
  // "whitelabel") that quotes the validated path: store "vorel5" of a kind 1
  // path becomes "settings", scheme "vorelcfg" becomes "avcfg" and
  // "voreldef" becomes "avdef". The kind stays. Throws property_error when
  // a rewrite applies to an invalid path.
  void NormalizeCompanySpecific();

  const std::wstring& path() const noexcept { return path_; }
  std::wstring_view scheme() const noexcept { return view(scheme_); }
  std::wstring_view store() const noexcept { return view(store_); }
  std::wstring_view section() const noexcept { return view(section_); }
  std::wstring_view key() const noexcept { return view(key_); }
  StoreKind kind() const noexcept { return kind_; }

 private:
  PropertyPath() = default;

  // A part as a position in path_, so that copies and moves keep it right.
  struct span {
    std::size_t offset = 0;
    std::size_t length = 0;
  };
  std::wstring_view view(span s) const noexcept {
    return std::wstring_view(path_).substr(s.offset, s.length);
  }

  std::wstring path_;
  span scheme_;
  span store_;
  span section_;
  span key_;
  StoreKind kind_ = StoreKind::unknown;
};

// FromPredefinedStore, then NormalizeCompanySpecific.
PropertyPath MakePropertyPath(PredefinedStore store, std::wstring_view section,
                              std::wstring_view key);

}  // namespace vrl::settings
