// The wizard's web links and the user's browser.
//
// Every address is HTTPS on a host of the endpoint table (section
// "Services", platform/endpoints.h); a link whose host is unset or malformed
// has no address and is hidden. Addresses follow the brand and, for the
// support articles, the UI language id of the last language switch.
//
// OpenInBrowser starts the browser named on the command line directly, as
// [browser path, "--url=" + address]: no shell and no quoting, so an address
// or a path with blanks or quotes reaches it whole. The browser runs in its
// own session with no time limit, and is reaped, never killed. It serves the
// details page's last-package link and the result page's folder and "What
// next?" links; the privacy policy link always opens in the desktop's
// default browser, as every link does without a browser on the command line.
//
// In a root run that another user started, whatever a link starts (the
// browser of the command line, the desktop's opener xdg-open in place of the
// toolkit's, which would start it as root) runs as that user, with that
// user's environment (app/user_programs.h). Where root may not take that
// user's rights, nothing starts in its place; that, a desktop's opener that
// cannot be run, and one that ends with a failure within 30 s of its start
// are told to the user (notice.h).
#pragma once

#include <wx/hyperlink.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "product/brand_tables.h"

namespace vrl {

// The page of the support article behind the result page's "What next?"
// link for brands 1 and 2; brand 4 has one fixed address.
inline constexpr std::wstring_view kWhatNextArticleVorel = L"faq.php?article=RUQ117";
inline constexpr std::wstring_view kWhatNextArticleKyo = L"Kyo-Submit-support-file";

// The support article `articlePath` for `brand` in the language
// `languageId`: brand 1 on its web site under the language's locale folder
// (its Russian site without one), brand 2 on its support host with the
// language's code, brand 4 its fixed article whatever the path. None for
// other brands or an unset host.
std::optional<std::wstring> GetSupportArticleUrl(Brand brand, std::wstring_view articlePath,
                                                 std::uint16_t languageId);
// The "What next?" address of the brand with the brand's own article.
std::optional<std::wstring> WhatNextUrl(Brand brand, std::uint16_t languageId);
// The privacy policy: brands 2, 4, 5 and 6 each on their own host, every
// other brand on brand 1's web site.
std::optional<std::wstring> PrivacyPolicyUrl(Brand brand);

// Gives `link` the address and shows it, or hides it without one.
void SetLinkAddress(wxHyperlinkCtrl& link, const std::optional<std::wstring>& address);

// The folder of an address: everything before its last "/" ("file:///a/b"
// for "file:///a/b/c.zip"), keeping the root of a file address.
std::wstring AddressFolder(std::wstring_view address);

// Starts `browserPath` (absolute) with "--url=" and the address, or with
// `folder` its folder. False when the path is empty or the browser cannot
// be started (the caller then lets the link open the default browser); true
// also where the rights of the user who started a root run were refused,
// since nothing may start in its place then.
bool OpenInBrowser(const std::wstring& browserPath, const std::wstring& address, bool folder);
// The same with the browser of the command line ("-browserpath") and the
// link's address.
bool OpenInBrowser(const wxHyperlinkEvent& event, bool folder);

// The desktop's default handler opens the link's address, or with `folder`
// its folder: in a root run that another user started, the desktop's opener
// as that user (with a local path for a file address); otherwise the
// toolkit's handling (the event is skipped on to it, a folder goes to
// wxLaunchDefaultBrowser).
void OpenWithDesktop(wxHyperlinkEvent& event, bool folder);
// A link of the browser of the command line ("Last file", "What next?"):
// that browser, else the desktop's handler.
void OpenLink(wxHyperlinkEvent& event);
// The folder link: the browser of the command line with the folder of the
// link's address, else the desktop's default handler with that folder (the
// address names the package file, which a handler of its own would open).
void OpenFolderLink(wxHyperlinkEvent& event);

}  // namespace vrl
