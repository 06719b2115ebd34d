// What the package tells about the installed product itself: the
// statistics file "EmUpdateStats.txt", the product's edition in the item
// tree (job "vorelInfo") and its micro-updates in "av-microupdates.txt"
// (job "vorelMicroupdates").
//
// The statistics file is a profile-string (ini) file in UTF-8, written one
// value at a time: section "Errors" with the code of every registry or
// socket step that failed, "Main" with the installation GUID, edition,
// version and the counts of security products, "Ports" with whether each of
// the product's local service ports accepts a loopback connection, and one
// section per security product ("AV-1", "FW-1", ...). Every failure becomes
// an "Errors" entry or a skipped source; nothing stops the report. The
// interpreter's or the generating thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "collection/engine/item_tree.h"

namespace vrl::platform {
class security_center;
}

namespace vrl::support_fwk {

class DispatchTables;

// The product's local service ports, in the order they are checked.
inline constexpr std::uint16_t kProductServicePorts[] = {27275, 18821, 7754};

// Writes the statistics file at `path`, which it first empties. 0.
std::uint32_t WriteProductRegistryInfo(const std::wstring& path);

// Whether a TCP connection from an unbound IPv4 socket to 127.0.0.1:`port`
// is accepted within a few seconds. A failing step writes "Errors" key
// "socket-<port>", "bind-<port>" or "connect-<port>" with its Winsock code
// (10061 for a refusal, 10060 when nothing answered in time).
bool CheckLocalPorts(const std::wstring& path, std::uint16_t port);

// Writes one section per security product of the source, kinds in the
// order "AV", "AS", "FW", namespaces "root\SecurityCenter" then
// "root\SecurityCenter2" (a namespace or class the source cannot answer is
// skipped), then "Main" "AV", "AS", "FW" with the counts. Products whose
// display name is empty or begins with "Vorel" or "Windows Defender" (any
// case) are left out; a missing version or company is taken from the
// version resource of the product's executable where it has one.
void WriteSecurityCenterProducts(const std::wstring& path, const platform::security_center& source);

// Fills whichever of `productVersion` and `company` is empty from the
// file's version resource, translation by translation; a file without one
// changes nothing.
void ReadFileVersionStrings(const std::wstring& path, std::wstring& productVersion,
                            std::wstring& company);

// The job "vorelInfo": a folder "Vorel info" with the leaf "Edition" (the
// edition's display name, "Invalid" for -1) appended to `parent`, whose
// status becomes 0. 0.
std::uint32_t CollectProductInfo(cNode* parent);

// The job "vorelMicroupdates": one line per entry of the product key's
// multi-string "MicroUpdates", CR LF after each, in UTF-8; an entry
// "name=<seconds since 1970>" continues with " : " and that time as UTC
// (FileTimeToLocalText). A time part that is not a number or does not fit
// a FILETIME is left off. Added as "av-microupdates.txt"; nothing when the
// key or value is missing or of another type.
void GetVorelMicroupdates();
// The file's text for the value's entries.
std::string MicroupdatesText(const std::vector<std::wstring>& entries);

// Registers the jobs "vorelInfo" (the item's folder) and
// "vorelMicroupdates" (no folder), and the statistics file of the package.
void RegisterProductReports(DispatchTables& tables);

}  // namespace vrl::support_fwk
