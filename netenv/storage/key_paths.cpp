/*
 * Builds registry key paths by joining root, application, scope and name with single separators,
 * and turns GUIDs and MAC bytes into key names.
 */
#include "netenv/storage/key_paths.h"

#include "core/text/text.h"
#include "netenv/id_text.h"

namespace vrl::nevo {

namespace {

// Both slash kinds count, so a name or path using '/' is still joined without doubling.
bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

std::wstring scope_path(std::wstring_view root, std::wstring_view application,
                        std::wstring_view scope, std::wstring_view name) {
  // Joined in the order root, application, scope, name.
  return append_key_path(append_key_path(append_key_path(root, application), scope), name);
}

}  // namespace

std::wstring append_key_path(std::wstring_view path, std::wstring_view name) {
  std::wstring out(path);
  const bool path_ends = !out.empty() && is_separator(out.back());
  const bool name_starts = !name.empty() && is_separator(name.front());
  // "A\" with "\B" drops the name's separator, giving "A\B"; "A" with "B" inserts one; when only
  // one side has a separator it is kept, so "A/" with "B" gives "A/B". An empty path with "B"
  // yields "\B".
  if (path_ends && name_starts) {
    name.remove_prefix(1);
  } else if (!path_ends && !name_starts) {
    out += L'\\';
  }
  out += name;
  return out;
}

std::wstring guid_key_name(const win::GUID& id) { return to_wide_utf8(guid_to_string(id)); }

std::wstring mac_key_name(const ip::macaddr_lite& mac) {
  return bytes_to_hex(mac.address, mac.size(), false);
}

std::wstring network_id_key_path(std::wstring_view root, const win::GUID& network_id,
                                 std::wstring_view application) {
  return scope_path(root, application, L"Networks", guid_key_name(network_id));
}

std::wstring adapter_id_key_path(std::wstring_view root, const win::GUID& adapter_id,
                                 std::wstring_view application) {
  return scope_path(root, application, L"Adapters", guid_key_name(adapter_id));
}

std::wstring network_name_key_path(std::wstring_view root, std::wstring_view name,
                                   std::wstring_view application) {
  return scope_path(root, application, L"Networks", name);
}

}  // namespace vrl::nevo
