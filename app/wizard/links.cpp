#include "app/wizard/links.h"

#include <wx/app.h>
#include <wx/utils.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>

#include "app/cmd_line_args.h"
#include "app/user_programs.h"
#include "app/wizard/notice.h"
#include "core/exceptions.h"
#include "core/files/known_folders.h"
#include "core/log/log.h"
#include "core/process/child_process.h"
#include "core/text/format.h"
#include "platform/clock.h"
#include "platform/endpoints.h"
#include "platform/environment_user.h"
#include "platform/unicode.h"

namespace vrl {
namespace {

constexpr std::uint16_t kHttpsPort = 443;
constexpr std::wstring_view kPrivacyPolicyPath = L"/privacy-policy";
constexpr std::wstring_view kVelquistArticlePath = L"/support-file";

// "https://host[:port]" of an endpoint, or none when it is unset or malformed.
std::optional<std::wstring> HttpsOrigin(std::wstring_view key) {
  const platform::endpoint_lookup lookup = platform::find_endpoint(key, kHttpsPort);
  if (lookup.status != platform::endpoint_status::ok) return std::nullopt;
  const platform::endpoint& where = lookup.where;
  const std::string authority = where.port == kHttpsPort ? where.url_host() : where.authority();
  return L"https://" + unicode::utf8_to_wide(authority);
}

struct LanguageSite {
  std::uint16_t languageId;
  std::wstring_view vorelLocale;  // empty: the Russian site
  std::wstring_view kyoLanguage;
};
constexpr LanguageSite kLanguageSites[] = {
    {1029, L"cs-cz", L"cs"}, {1033, L"en-us", L"en"}, {1036, L"fr-fr", L"fr"},
    {1031, L"de-de", L"de"}, {1040, L"it-it", L"it"}, {1045, L"pl-pl", L"pl"},
    {1046, L"pt-br", L"pt"}, {1049, L"", L"en"},      {3082, L"es-es", L"es"},
};

const LanguageSite& SiteOfLanguage(std::uint16_t languageId) {
  for (const LanguageSite& site : kLanguageSites) {
    if (site.languageId == languageId) return site;
  }
  return kLanguageSites[1];  // English
}

}  // namespace

std::optional<std::wstring> GetSupportArticleUrl(Brand brand, std::wstring_view articlePath,
                                                 std::uint16_t languageId) {
  const LanguageSite& site = SiteOfLanguage(languageId);
  std::optional<std::wstring> url;
  switch (brand) {
    case Brand::vorel:
      if (site.vorelLocale.empty()) {
        url = HttpsOrigin(platform::web_site_russian_key);
        if (url) *url += L"/";
      } else {
        url = HttpsOrigin(platform::web_site_key);
        if (url) *url += L"/" + std::wstring(site.vorelLocale) + L"/";
      }
      break;
    case Brand::kyo:
      url = HttpsOrigin(platform::support_site_kyo_key);
      if (url) *url += L"/SupportArticleView?l=" + std::wstring(site.kyoLanguage) + L"&urlName=";
      break;
    case Brand::velquist:
      url = HttpsOrigin(platform::support_article_velquist_key);
      if (url) *url += kVelquistArticlePath;
      return url;
    default:
      return std::nullopt;
  }
  if (url) *url += articlePath;
  return url;
}

std::optional<std::wstring> WhatNextUrl(Brand brand, std::uint16_t languageId) {
  const std::wstring_view article =
      brand == Brand::kyo ? kWhatNextArticleKyo : kWhatNextArticleVorel;
  return GetSupportArticleUrl(brand, article, languageId);
}

std::optional<std::wstring> PrivacyPolicyUrl(Brand brand) {
  std::wstring_view key = platform::web_site_key;
  switch (brand) {
    case Brand::kyo:
      key = platform::privacy_policy_kyo_key;
      break;
    case Brand::velquist:
      key = platform::privacy_policy_velquist_key;
      break;
    case Brand::lunet:
      key = platform::privacy_policy_lunet_key;
      break;
    case Brand::brisca:
      key = platform::privacy_policy_brisca_key;
      break;
    default:
      break;
  }
  std::optional<std::wstring> url = HttpsOrigin(key);
  if (url) *url += kPrivacyPolicyPath;
  return url;
}

void SetLinkAddress(wxHyperlinkCtrl& link, const std::optional<std::wstring>& address) {
  if (address) link.SetURL(wxString(*address));
  link.Show(address.has_value());
}

std::wstring AddressFolder(std::wstring_view address) {
  constexpr std::wstring_view kFileRoot = L"file:///";
  const std::size_t slash = address.rfind(L'/');
  if (slash == std::wstring_view::npos) return std::wstring(address);
  if (address.starts_with(kFileRoot) && slash < kFileRoot.size()) return std::wstring(kFileRoot);
  return std::wstring(address.substr(0, slash));
}

namespace {

constexpr log::source_record kSource = log::make_source("links");

enum class Start { started, failed, refused };

// How long after its start an opener's failure is its answer on the
// address: a desktop's opener hands the address on and ends, or fails, at
// once; one that ends later ran the browser itself, and its code is the
// browser's. Measured on the platform's steady clock, which tests move by
// hand (platform/clock.h).
constexpr std::int64_t kOpenerAnswerNs = std::chrono::nanoseconds(std::chrono::seconds(30)).count();

// Starts `arguments` as the user who started this root run. A failure is
// logged; where the link has nothing left to try (`last`: the desktop's
// opener) or nothing may be tried in its place (a refusal), it is told to
// the user (notice.h), as is an opener that ends with a code other than 0
// within kOpenerAnswerNs.
Start StartForStarter(const platform::run_starter& starter,
                      const std::vector<std::wstring>& arguments, bool last) {
  std::function<void(std::uint32_t)> ended;
  if (last && starter.identity) {
    ended = [program = unicode::wide_to_utf8(arguments.front()), uid = starter.identity->uid,
             since = platform::steady_clock_ns()](std::uint32_t code) {
      if (code == 0 || platform::steady_clock_ns() - since > kOpenerAnswerNs) return;
      const std::string text = vrl::format(
          "The browser was not started: '{}', run as uid {}, who started the run, ended with "
          "exit code {}.",
          program, uid, code);
      // Told on the main thread; the toolkit queues the call.
      if (wxTheApp != nullptr) wxTheApp->CallAfter([text] { TellUser(kSource, text); });
    };
  }
  const UserProgramStart start = StartAsUser(starter, arguments, std::move(ended));
  if (start.outcome == UserProgramStart::Outcome::started) return Start::started;
  const bool refused = start.outcome == UserProgramStart::Outcome::refused;
  const std::string text =
      !starter.identity
          ? vrl::format("The browser was not started: root takes no one's rights for it ({}).",
                        start.reason)
      : refused
          ? vrl::format(
                "The browser was not started: root may not take the rights of uid "
                "{}, who started the run ({}).",
                starter.identity->uid, start.reason)
          : vrl::format(
                "The browser was not started: '{}' cannot be run as uid {}, who "
                "started the run ({}).",
                unicode::wide_to_utf8(arguments.front()), starter.identity->uid, start.reason);
  if (refused || last)
    TellUser(kSource, text);
  else
    log::write_formatted(log::level::warning, kSource, "{}", text);
  return refused ? Start::refused : Start::failed;
}

// The desktop's opener, in the system's folders.
std::wstring DesktopOpener() { return files::system_folder(L"/usr") + L"/bin/xdg-open"; }

// What the opener is handed: the local path of a file address (as the
// toolkit hands it), its escapes undone byte by byte as FileUrl made them,
// else the address.
std::wstring OpenerTarget(const std::wstring& address) {
  constexpr std::wstring_view kFile = L"file://";
  if (!address.starts_with(kFile)) return address;
  const std::string escaped = unicode::wide_to_path(address.substr(kFile.size()));
  std::string path;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const auto hex = [&](std::size_t at) {
      return std::isxdigit(static_cast<unsigned char>(escaped[at]));
    };
    if (escaped[i] == '%' && i + 2 < escaped.size() && hex(i + 1) && hex(i + 2)) {
      path += static_cast<char>(std::stoi(escaped.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      path += escaped[i];
    }
  }
  return unicode::path_to_wide(path);
}

}  // namespace

bool OpenInBrowser(const std::wstring& browserPath, const std::wstring& address, bool folder) {
  if (browserPath.empty()) return false;
  const std::wstring target = folder ? AddressFolder(address) : address;
  const std::vector<std::wstring> arguments = {browserPath, L"--url=" + target};
  if (const platform::run_starter* starter = platform::run_started_by_another_user())
    return StartForStarter(*starter, arguments, false) != Start::failed;
  try {
    systools::process(arguments, systools::no_wait).detached().run();
  } catch (const exceptions::error&) {
    return false;
  }
  return true;
}

bool OpenInBrowser(const wxHyperlinkEvent& event, bool folder) {
  return OpenInBrowser(CmdLineArgs::instance()->browserPath(), event.GetURL().ToStdWstring(),
                       folder);
}

void OpenWithDesktop(wxHyperlinkEvent& event, bool folder) {
  std::wstring address = event.GetURL().ToStdWstring();
  if (folder) address = AddressFolder(address);
  if (const platform::run_starter* starter = platform::run_started_by_another_user()) {
    StartForStarter(*starter, {DesktopOpener(), OpenerTarget(address)}, true);
  } else if (folder) {
    wxLaunchDefaultBrowser(wxString(address));
  } else {
    // The toolkit's own handling of the link.
    event.Skip();
  }
}

void OpenLink(wxHyperlinkEvent& event) {
  if (!OpenInBrowser(event, false)) OpenWithDesktop(event, false);
}

void OpenFolderLink(wxHyperlinkEvent& event) {
  if (!OpenInBrowser(event, true)) OpenWithDesktop(event, true);
}

}  // namespace vrl
