// How a finished support job is shown: the state the result page moves to
// and the one-line result text, shared by the wizard and silent mode so both
// say the same thing for the same outcome.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vrl {

// The wizard's state, shared with the support job (which sets Uploading).
enum class UiState : std::int32_t {
  Idle = 0,
  Generating = 2,
  Uploading = 3,
  Stopping = 4,
  Created = 5,
  UploadFailed = 6,
  Failed = 7,
};

struct ResultView {
  UiState state = UiState::Idle;
  bool uploadAttempted = false;
};

// The state after a job ended with `result` while the state was `before`:
// an upload under way ends as UploadFailed or Created, anything else that
// failed as Failed.
ResultView ApplyResult(UiState before, std::uint32_t result);

// "Support file was uploaded" only when an upload was attempted and
// succeeded, else "Support file was created"; 995 "Operation aborted by
// user."; a failed upload "Upload of support file failed"; any other code
// "Cannot generate support file, error code: <signed decimal>".
std::wstring FormatResultText(std::uint32_t result, const ResultView& view);
// The same text, ASCII, into `buffer` with its terminating null, without
// allocating (for a report that memory cuts short); answers its length.
inline constexpr std::size_t kResultTextSize = 64;
std::size_t FormatResultTextInto(std::uint32_t result, const ResultView& view,
                                 char (&buffer)[kResultTextSize]) noexcept;

// Something the user chose, or the run made, that the package does not
// hold, and why.
struct LeftOut {
  // OwnFile: a file the run itself makes for the package, or any file the
  // package's disk refused, which the run could not save or make.
  // OtherFiles: what may have been kept out beyond the files named, by what
  // `code` says ran short or failed: the limit of open files (4, also 0),
  // memory (8), the limit of processes and threads (89), an unexpected
  // error (574).
  enum class Kind { Screenshot, Attachment, OwnFile, OtherFiles };
  Kind kind = Kind::Attachment;
  // The screenshot's name as the user gave it; the attachment's (or extra
  // log path's) path; the own file's name in the package.
  std::wstring name;
  // The Win32 code of why; not read where `logFilesOff` says why.
  std::uint32_t code = 0;
  // An extra log path not collected because the log files are switched off.
  bool logFilesOff = false;
};

// The heading above the lines of what was left out.
inline constexpr wchar_t kLeftOutHeading[] = L"Left out of the support file:";

// One line of what was left out: "Screenshot \"%s\": %s", "Attachment
// \"%s\": %s" or "File \"%s\": %s" with the name and the reason ("the file
// does not exist", "the file is not a regular file", "the file may not be
// read", "there was no space left to save it", "an input/output error kept
// it from being saved", "the file size limit kept it from being saved", "the
// limit of open files kept it from being saved", "log files are switched
// off", "there was not enough memory to make it", "the limit of processes
// and threads kept it from being made", "an unexpected error kept it from
// being made", or "error code: %d"); for OtherFiles "Other files: the limit
// of open files may have kept some of them out; the log names each failure"
// and its kin for memory, processes and an unexpected error.
// Each English text goes through `translate` first, so that the wizard says
// it in the user's language.
std::wstring FormatLeftOut(const LeftOut& item,
                           const std::function<std::wstring(const wchar_t*)>& translate);

// A name as a line the wizard shows holds it among the program's words:
// between U+2068 (first strong isolate) and U+2069 (pop directional
// isolate), so that its own direction controls (a right-to-left override
// U+202E) and letters reorder the name alone. An isolate the name opens is
// closed within it, and a U+2069 of its own that closes none is left out,
// so that nothing in it ends ours early. A line break in the name ends
// every isolate and starts a paragraph, whose direction its first letter
// would choose: each of its lines starts with a left-to-right mark (U+200E),
// the direction of the program's words in every language it speaks, and
// is isolated anew. What is copied or printed holds the name as it is.
std::wstring IsolatedName(std::wstring_view name);

// A failed upload as the wizard tells it: its code, the package it was to
// send, the settings file when that could not be read (the upload's first
// step, whatever the code), and what the code alone does not tell.
struct UploadFailure {
  // Causes that share their code with others but ask something else of
  // the user.
  enum class Cause {
    Other,
    ProxyUnreadable,        // 12007 or 12029: the proxy's setting cannot be taken as a proxy
    ProxyAmbiguous,         // 12007: the proxy's setting, whose host reads two ways, unused
    ProxyNotResolved,       // 12007: the proxy's name (of any scheme), not the service's
    ProxyNotReached,        // 12029: no connection to the proxy
    ProxyRefused,           // 12030: the proxy answered the tunnel's request with `status`
    ProxyFailed,            // 12004: a SOCKS proxy did not connect to the service
    ProxyLoginRefused,      // 12004 or 12030 (407): the proxy refused the login it was given
    ProxyLoginWanted,       // 12004: a SOCKS 5 proxy asks for a login, and none was given
    ProxyLoginUnsupported,  // 12004: a SOCKS 5 proxy takes no way to log in the program offers
    ProxySilent,            // 12002: the proxy did not answer in time
    ProxyNotTls,            // 12175: an https:// proxy did not answer as a TLS server
    ProxyBrokeOff,          // 12030 (12004): the proxy ended the connection
    ProxyCertificate,       // 12175: an https:// proxy's certificate failed verification
    ServiceNotResolved,     // 12007: the service's name, resolved here for a SOCKS proxy
    NotTls,                 // 12175: the service's port did not answer as a TLS server
    DescriptionRefused,     // 12152: the case's description refused, nothing sent
    ServiceFailed,          // 12152: a 5xx (`status`) to the case's description, nothing sent
  };
  std::uint32_t code = 0;
  std::wstring package;
  std::wstring unreadableSettings;  // empty: the settings were read
  Cause cause = Cause::Other;
  std::wstring proxy;          // the proxy's host, with the proxy causes
  std::wstring proxyValue;     // the proxy as its setting gives it, its password hidden
  std::wstring proxyVariable;  // the variable that named it
  long status = 0;             // with ProxyRefused the proxy's, with ServiceFailed the service's
  // With unreadableSettings: why root was refused the file before the kernel
  // looked at it (platform::settings_problem::refusal); empty: the file's
  // own failure.
  std::wstring settingsRefusal;
};

// Why the upload failed, in one sentence chosen by the failure's code and
// cause: the package replaced (1006) or unreadable (110), no service or no
// usable one configured (1168, 87), the settings file unreadable (or not
// read, with the refusal that kept root from it), the
// proxy's setting unreadable (with the variable and its value; where its
// host reads two ways, with how a password writes "@", "#", "/" and "?"), the proxy
// (named by its host) not found, not reached, asking for credentials (407
// where none was given) or answering with another status, refusing the
// credentials it was given (SOCKS 5, or 407 to them), not connecting to the
// service, silent,
// breaking off the connection, not speaking TLS or with a certificate that
// failed verification, the service's name not resolved here for the proxy,
// the service not found, not reached, silent, cut off (in its TLS handshake
// too),
// failing on the case's description (its status) or refusing it or the
// package (12007, 12029, 12002, 12030, 12152), not speaking TLS, or without
// a secure connection (12175, a bad "CaFile" too), else "error code: %d".
// Empty for a cancel (995), which the result text says. A path longer than
// a line or two is shortened in its middle. Each English text goes through
// `translate` first; what a path or host holds is never a conversion.
std::wstring FormatUploadFailure(const UploadFailure& failure,
                                 const std::function<std::wstring(const wchar_t*)>& translate);

}  // namespace vrl
