/*
 * Maps scheme strings and predefined stores to store kinds, parses and rebuilds property path
 * text, and rewrites company-specific forms. A path is built from text, where Split cuts it into
 * views and Compose writes a fresh string with offset spans, or from a predefined store, where the
 * store's name and its kind's scheme are composed. Compose never sets the kind, so each builder
 * sets kind_ after it. Validate runs before any warning quotes a path. NormalizeCompanySpecific
 * hands Compose views into the object's own text, which works because Compose builds into a
 * separate string.
 */
#include "product/settings/property_path.h"

#include <array>
#include <utility>

#include "core/log/log.h"
#include "platform/win32.h"

namespace vrl::settings {

namespace {

// Only its first occurrence ends the scheme; Compose writes it back even when the parsed text
// lacked it.
constexpr std::wstring_view scheme_separator = L"://";

// The company-specific store name that NormalizeCompanySpecific replaces.
constexpr std::wstring_view company_store = L"vorel5";

// Scheme warnings go to the first source, rewrites of company-specific forms to the second.
constexpr log::source_record settings_source = log::make_source("settings");
constexpr log::source_record whitelabel_source = log::make_source("whitelabel");

// Exception codes are taken from Windows error constants, so callers compare against those
// numbers.
constexpr int unknown_predefined_store_code = static_cast<int>(win::ERROR_NOT_SUPPORTED);
constexpr int store_type_unknown_code = static_cast<int>(win::ERROR_INVALID_DATA);
constexpr int path_not_valid_code = static_cast<int>(win::ERROR_INVALID_OPERATION);

// Shared by the name and kind lookups so both raise the same code and message for a value outside
// the enumeration.
[[noreturn]] void throw_unknown_predefined_store() {
  throw exceptions::error(unknown_predefined_store_code, "Unknown predefined store");
}

// PredefinedStore::none has no name and lands in default, so it throws here although
// GetPredefinedStoreKind accepts it.
std::wstring_view predefined_store_name(PredefinedStore store) {
  switch (store) {
    case PredefinedStore::settings:
      return L"settings";
    case PredefinedStore::servers:
      return L"servers";
    case PredefinedStore::config:
      return L"config";
    case PredefinedStore::local_machine:
      return L"LocalMachine";
    case PredefinedStore::current_user:
      return L"CurrentUser";
    default:
      throw_unknown_predefined_store();
  }
}

// Gives only the generic scheme of each kind, never a company-specific one; unknown and none reach
// default and throw property_error.
std::wstring_view scheme_of_kind(StoreKind kind) {
  switch (kind) {
    case StoreKind::product_configuration:
      return L"avcfg";
    case StoreKind::defaults:
      return L"avdef";
    case StoreKind::registry:
      return L"registry";
    case StoreKind::memory:
      return L"mem";
    case StoreKind::resource_configuration:
      return L"rescfg";
    default:
      throw exceptions::property_error(store_type_unknown_code, "Store type is unknown");
  }
}

}  // namespace

// Linear, exact, case-sensitive search; two company-specific schemes map onto the same kinds as
// their generic ones, so an upper-case variant of a known scheme matches nothing and gives
// unknown.
StoreKind GetStoreKind(std::wstring_view scheme) {
  static constexpr std::array<std::pair<std::wstring_view, StoreKind>, 7> schemes{{
      {L"avcfg", StoreKind::product_configuration},
      {L"avdef", StoreKind::defaults},
      {L"mem", StoreKind::memory},
      {L"registry", StoreKind::registry},
      {L"vorelcfg", StoreKind::product_configuration},
      {L"voreldef", StoreKind::defaults},
      {L"rescfg", StoreKind::resource_configuration},
  }};
  for (const auto& [name, kind] : schemes) {
    if (name == scheme) return kind;
  }
  // The warning is the only effect of an unknown scheme; parsing still succeeds.
  log::log_stream(log::level::warning, settings_source)
      << "using unknown schema " << std::wstring(scheme);
  return StoreKind::unknown;
}

StoreKind GetPredefinedStoreKind(PredefinedStore store) {
  switch (store) {
    case PredefinedStore::settings:
      return StoreKind::product_configuration;
    case PredefinedStore::servers:
    case PredefinedStore::config:
      return StoreKind::defaults;
    case PredefinedStore::local_machine:
    case PredefinedStore::current_user:
      return StoreKind::registry;
    // none has a kind although predefined_store_name gives it no name.
    case PredefinedStore::none:
      return StoreKind::resource_configuration;
  }
  // Reached only for a value outside the enumerators, since every named case returns.
  throw_unknown_predefined_store();
}

// Compose copies the parts out of the caller's text, so the object never points into text; the
// kind comes from the raw scheme.
PropertyPath::PropertyPath(std::wstring_view text) {
  const Parts parts = Split(text);
  Compose(parts.scheme, parts.store, parts.section, parts.key);
  kind_ = GetStoreKind(parts.scheme);
}

PropertyPath PropertyPath::FromPredefinedStore(PredefinedStore store, std::wstring_view section,
                                               std::wstring_view key) {
  // The name lookup runs first, so a store without a name throws before its kind is looked up.
  const std::wstring_view name = predefined_store_name(store);
  const StoreKind kind = GetPredefinedStoreKind(store);
  PropertyPath path;
  path.Compose(scheme_of_kind(kind), name, section, key);
  path.kind_ = kind;
  return path;
}

PropertyPath::Parts PropertyPath::Split(std::wstring_view text) {
  Parts parts;
  const std::size_t separator = text.find(scheme_separator);
  // With no separator, substr(0, npos) yields the whole text as the scheme.
  parts.scheme = text.substr(0, separator);
  if (separator == std::wstring_view::npos) return parts;

  const std::wstring_view rest = text.substr(separator + scheme_separator.size());
  const std::size_t store_end = rest.find(L'/');
  parts.store = rest.substr(0, store_end);
  if (store_end == std::wstring_view::npos) return parts;

  const std::wstring_view after_store = rest.substr(store_end + 1);
  // rfind lets the section contain "/"; a trailing "/" yields an empty key.
  const std::size_t key_start = after_store.rfind(L'/');
  if (key_start == std::wstring_view::npos) {
    parts.section = after_store;
  } else {
    parts.section = after_store.substr(0, key_start);
    parts.key = after_store.substr(key_start + 1);
  }
  return parts;
}

void PropertyPath::Compose(std::wstring_view scheme, std::wstring_view store,
                           std::wstring_view section, std::wstring_view key) {
  // Built aside: the arguments may point into path_.
  std::wstring text;
  // Five covers the three separator characters and the two possible slashes.
  text.reserve(scheme.size() + store.size() + section.size() + key.size() + 5);
  auto append = [&text](std::wstring_view part) {
    // Records the start as an offset rather than a pointer, so growth or moves of the string leave
    // it right.
    const span s{text.size(), part.size()};
    text.append(part);
    return s;
  };
  span new_scheme = append(scheme);
  text.append(scheme_separator);
  span new_store = append(store);
  // Absent parts are empty spans at the current end of text, so their views end where the path
  // ends.
  span new_section{text.size(), 0};
  span new_key{text.size(), 0};
  if (!store.empty() && !section.empty()) {
    text.push_back(L'/');
    new_section = append(section);
    new_key = span{text.size(), 0};
    if (!key.empty()) {
      text.push_back(L'/');
      new_key = append(key);
    }
  }
  // Members are assigned only after the new text is complete, so argument views into the old path_
  // stay readable throughout.
  path_ = std::move(text);
  scheme_ = new_scheme;
  store_ = new_store;
  section_ = new_section;
  key_ = new_key;
}

// Example: a path with an empty store such as scheme "://" alone throws, as does any path of
// unknown kind.
std::wstring PropertyPath::Validate() const {
  const bool valid =
      kind_ != StoreKind::unknown && !store().empty() && (key().empty() || !section().empty());
  if (!valid) throw exceptions::property_error(path_not_valid_code, "Path is not valid");
  return path_;
}

// The store rewrite runs first and needs kind product_configuration, which the company-specific
// config scheme also has; a path with both forms gets two warnings, the second quoting text
// already rewritten once.
void PropertyPath::NormalizeCompanySpecific() {
  if (kind_ == StoreKind::product_configuration && store() == company_store) {
    // An invalid path throws here instead of being logged or rewritten.
    const std::wstring validated = Validate();
    log::log_stream(log::level::warning, whitelabel_source)
        << "Attempted to use company-specific property path: " << validated
        << ". Please update 'vorel5' to 'settings";
    Compose(scheme(), L"settings", section(), key());
  }
  static constexpr std::array<std::pair<std::wstring_view, std::wstring_view>, 2> schemes{{
      {L"vorelcfg", L"avcfg"},
      {L"voreldef", L"avdef"},
  }};
  // A replacement never equals a later company scheme, so at most one scheme rewrite applies.
  for (const auto& [company_scheme, replacement] : schemes) {
    if (scheme() != company_scheme) continue;
    const std::wstring validated = Validate();
    log::log_stream(log::level::warning, whitelabel_source)
        << "Attempted to use company-specific property schema: " << validated
        << ". Please update it to " << std::wstring(replacement) << "://";
    // kind_ already matches, since GetStoreKind maps each company scheme to its replacement's
    // kind.
    Compose(replacement, store(), section(), key());
  }
}

PropertyPath MakePropertyPath(PredefinedStore store, std::wstring_view section,
                              std::wstring_view key) {
  // None of the predefined store names equals the company store and the scheme is always generic,
  // so normalizing leaves these paths unchanged and logs nothing.
  PropertyPath path = PropertyPath::FromPredefinedStore(store, section, key);
  path.NormalizeCompanySpecific();
  return path;
}

}  // namespace vrl::settings
