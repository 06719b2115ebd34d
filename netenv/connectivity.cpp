/*
 * Turns each connectivity_e enumerator into its own name as text.
 */
#include "netenv/connectivity.h"

namespace vrl::nevo {

std::string_view connectivity_name(connectivity_e value) noexcept {
  switch (value) {
    case connectivity_e::DISCONNECTED:
      return "DISCONNECTED";
    case connectivity_e::NONE:
      return "NONE";
    case connectivity_e::LOCAL_NETWORK:
      return "LOCAL_NETWORK";
    case connectivity_e::INTERNET_NO_DNS:
      return "INTERNET_NO_DNS";
    case connectivity_e::CAPTIVE_PORTAL:
      return "CAPTIVE_PORTAL";
    case connectivity_e::INTERNET:
      return "INTERNET";
  }
  // A value outside the enumerators, such as one cast from 150, falls through the switch to an
  // empty view.
  return {};
}

}  // namespace vrl::nevo
