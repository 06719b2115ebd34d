// What the package tells about the installed product itself: the
// statistics file "EmUpdateStats.txt".
//
// The file is a profile-string (ini) file in UTF-8, written one value at a
// time: section "Errors" with the code of every registry or socket step
// that failed, "Main" with the installation GUID, edition and version, and
// "Ports" with whether each of the product's local service ports accepts a
// loopback connection. Every failure becomes an "Errors" entry; nothing
// stops the report. The generating thread.
#pragma once

#include <cstdint>
#include <string>

namespace vrl::support_fwk {

// The product's local service ports, in the order they are checked.
inline constexpr std::uint16_t kProductServicePorts[] = {27275, 18821, 7754};

// Writes the statistics file at `path`, which it first empties. 0.
std::uint32_t WriteProductRegistryInfo(const std::wstring& path);

// Whether a TCP connection from an unbound IPv4 socket to 127.0.0.1:`port`
// is accepted within a few seconds. A failing step writes "Errors" key
// "socket-<port>", "bind-<port>" or "connect-<port>" with its Winsock code
// (10061 for a refusal, 10060 when nothing answered in time).
bool CheckLocalPorts(const std::wstring& path, std::uint16_t port);

}  // namespace vrl::support_fwk
