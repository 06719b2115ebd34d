// The names the Network List Manager gives a network of each class until it
// has a name of its own. Linux has no library of localised texts for them:
// these English texts are the ones a Network List Manager backend gives,
// and the ones the network libraries recognise as generic, so the two must
// come from here.
#pragma once

namespace vrl::platform::nlm {

inline constexpr wchar_t kIdentifyingNetworkName[] = L"Identifying...";         // class 1
inline constexpr wchar_t kIdentifiedNetworkName[] = L"Network";                 // class 2
inline constexpr wchar_t kUnidentifiedNetworkName[] = L"Unidentified network";  // class 3

}  // namespace vrl::platform::nlm
