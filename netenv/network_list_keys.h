// Where the Network List Manager keeps its networks in the registry
// (HKEY_LOCAL_MACHINE, 64-bit view): the signature of each network, by
// which it is recognised, and its profile (name, category, times). The
// stand-in writes them and the network libraries read them, so both take
// the names from here.
#pragma once

namespace vrl::nevo {

// The registry keys whose sub-keys hold the networks' signatures.
inline constexpr wchar_t kManagedSignaturesKey[] =
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Signatures\\Managed";
inline constexpr wchar_t kUnmanagedSignaturesKey[] =
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Signatures\\Unmanaged";

// One sub-key per network, named by its braced profile GUID.
inline constexpr wchar_t kNetworkProfilesKey[] =
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Profiles";

}  // namespace vrl::nevo
