// Registry key paths of the stored values, below HKEY_LOCAL_MACHINE:
//
//   <root>\<application>                           application values
//   <root>\<application>\Networks\<network id>     an identified network
//   <root>\<application>\Gateways\<router MAC>     an unidentified network
//   <root>\<application>\Adapters\<adapter id>     an adapter
//
// Ids are the libraries' GUID text (upper case, braces); a router MAC is
// its bytes as upper-case hexadecimal without separators. The builders only
// join: the storage manager checks the names it passes in.
#pragma once

#include <string>
#include <string_view>

#include "netenv/ip_addr.h"
#include "platform/win32.h"

namespace vrl::nevo {

// `path` with `name` appended after exactly one backslash: a separator ('\'
// or '/') already ending the path or starting the name serves as that one.
std::wstring append_key_path(std::wstring_view path, std::wstring_view name);

std::wstring network_id_key_path(std::wstring_view root, const win::GUID& network_id,
                                 std::wstring_view application);
std::wstring adapter_id_key_path(std::wstring_view root, const win::GUID& adapter_id,
                                 std::wstring_view application);
// root\application\Networks\<name>, for a name as listed in the store.
std::wstring network_name_key_path(std::wstring_view root, std::wstring_view name,
                                   std::wstring_view application);

// The GUID text as a key name.
std::wstring guid_key_name(const win::GUID& id);
// "001A2B3C4D5E": the bytes within the length, two hexadecimal digits each.
std::wstring mac_key_name(const ip::macaddr_lite& mac);

}  // namespace vrl::nevo
