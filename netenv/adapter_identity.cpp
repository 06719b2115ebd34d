/*
 * Makes adapter GUIDs that stay stable. The namespace GUID is written out in network byte order
 * and hashed with a name using SHA-1. The version and variant bits are then stamped into the
 * digest, and it is read back as a GUID. adapter_guid builds that name from the machine id and
 * either the permanent address or the interface name.
 */
#include "netenv/adapter_identity.h"

#include <cstdint>
#include <fstream>

#include "core/digest/sha1.h"
#include "netenv/id_text.h"

namespace vrl::nevo {

const win::GUID kAdapterGuidNamespace = {
    0x3E6F7E10, 0xBD21, 0x4CA2, {0x86, 0xA6, 0x72, 0xFA, 0x41, 0x65, 0x8E, 0xD7}};

namespace {

// A UUID's bytes in network order, as the hash takes them.
void to_bytes(const win::GUID& guid, std::uint8_t* out) {
  // Data1's most significant byte comes first: 0x11223344 gives 11 22 33 44.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(guid.Data1 >> (24 - 8 * i));
  out[4] = static_cast<std::uint8_t>(guid.Data2 >> 8);
  out[5] = static_cast<std::uint8_t>(guid.Data2);
  out[6] = static_cast<std::uint8_t>(guid.Data3 >> 8);
  out[7] = static_cast<std::uint8_t>(guid.Data3);
  // Data4 is already a byte array, so it is copied as it stands.
  for (int i = 0; i < 8; ++i) out[8 + i] = guid.Data4[i];
}

}  // namespace

win::GUID name_based_guid(const win::GUID& name_space, std::string_view name) {
  std::uint8_t prefix[16];
  to_bytes(name_space, prefix);
  root::sha1_context context;
  root::sha1_update(context, prefix, sizeof(prefix));
  root::sha1_update(context, name.data(), name.size());
  std::uint8_t digest[root::sha1_digest_size];
  root::sha1_final(context, digest);
  // Keeps the low nibble and sets the high one to 5: 0x3A becomes 0x5A.
  digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0F) | 0x50);  // version 5
  // Keeps the low six bits and sets the top two to 10: 0xFF becomes 0xBF.
  digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3F) | 0x80);  // RFC 4122 variant
  win::GUID guid;
  // Reads the first 16 of the digest's bytes back big-endian, the inverse of to_bytes.
  guid.Data1 = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
               (std::uint32_t{digest[2]} << 8) | digest[3];
  guid.Data2 = static_cast<std::uint16_t>((digest[4] << 8) | digest[5]);
  guid.Data3 = static_cast<std::uint16_t>((digest[6] << 8) | digest[7]);
  for (int i = 0; i < 8; ++i) guid.Data4[i] = digest[8 + i];
  return guid;
}

win::GUID adapter_guid(std::string_view machine_id, const ip::macaddr_lite& permanent_address,
                       std::string_view interface_name) {
  std::string name(machine_id);
  // A size of 0 means the link has no permanent address. The machine id is joined to the tag with
  // no separator.
  if (permanent_address.size() != 0) {
    name += "mac:";
    name += mac_to_string(permanent_address);
  } else {
    name += "name:";
    name += interface_name;
  }
  return name_based_guid(kAdapterGuidNamespace, name);
}

std::string read_machine_id(const std::string& path) {
  // An empty path selects /etc/machine-id.
  std::ifstream file(path.empty() ? std::string("/etc/machine-id") : path);
  std::string line;
  // A missing file, or one without a first line, gives an empty id.
  if (!file || !std::getline(file, line)) return {};
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

}  // namespace vrl::nevo
