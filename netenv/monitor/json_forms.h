// The compact JSON texts by which the monitors describe their records in
// trace records, and the names of the records' enumerations. The texts are
// only written, never parsed back. Free functions without state; they throw
// only std::bad_alloc.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

#include "netenv/connectivity.h"
#include "netenv/monitor/adapter_record.h"
#include "netenv/monitor/network_profile.h"
#include "netenv/monitor/route_record.h"

namespace vrl::nevo {

// One line without blanks, object members sorted by key, every character
// outside ASCII as a \u escape. The storage writes its values with it too.
std::string json_to_compact_string(const Json::Value& value);

// A narrow text from outside (an SSID) as a JSON string: bytes that are not
// UTF-8 become U+FFFD, so the writer never sees an invalid sequence.
Json::Value json_text(const std::string& text);

// The names of the enumerations; an unknown value gives kUnknownName
// (connectivity_to_string: the empty string).
inline constexpr char kUnknownName[] = "this should not happen. FIX IT!!!";
std::string adapter_type_to_string(std::uint32_t value);
std::string auth_algorithm_to_string(std::uint32_t value);
std::string cipher_algorithm_to_string(std::uint32_t value);
std::string phy_type_to_string(std::uint32_t value);
std::string connectivity_to_string(std::uint32_t value);
std::string network_category_to_string(std::uint32_t value);

std::string adapter_record_to_json(const adapter_record& adapter);
std::string route_record_to_json(const route_record& route);
// Each connection's adapter is embedded as its JSON text, a string.
std::string network_profile_to_json(const network_profile& profile);
std::string connectivity_pair_to_json(const connectivity_pair& pair);

}  // namespace vrl::nevo
