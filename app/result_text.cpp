/*
 * Turns a finished support job into what the wizard and silent mode show. ApplyResult picks the
 * result page's state from the state before the job and its result code. FormatResultTextInto
 * reads that view and writes the one-line result text into a fixed ASCII buffer without
 * allocating, and FormatResultText widens the same text. FormatLeftOut and FormatUploadFailure
 * pick an English sentence by kind, cause or code, pass it through the caller's translate and fill
 * it with Substitute, which never treats the inserted names, paths or hosts as conversions.
 * IsolatedName wraps a name in bidirectional isolates so its own direction controls cannot reorder
 * the wizard's words around it.
 */
#include "app/result_text.h"

#include <cstdio>
#include <initializer_list>
#include <string_view>

#include "platform/http_status.h"
#include "platform/win32.h"

namespace vrl {

// Only a job that was Uploading counts as an upload. For example, Uploading with result 12002
// gives UploadFailed, Generating with result 5 gives Failed, and result 0 gives Created from
// either state, with uploadAttempted deciding between "uploaded" and "created".
ResultView ApplyResult(UiState before, std::uint32_t result) {
  ResultView view;
  view.uploadAttempted = before == UiState::Uploading;
  if (result != 0 && !view.uploadAttempted)
    view.state = UiState::Failed;
  else
    view.state = result != 0 ? UiState::UploadFailed : UiState::Created;
  return view;
}

std::size_t FormatResultTextInto(std::uint32_t result, const ResultView& view,
                                 char (&buffer)[kResultTextSize]) noexcept {
  // Checks run in a fixed order: success, then the abort code (which wins even during an upload),
  // then the UploadFailed state. A null text falls through to the numeric form.
  const char* text = nullptr;
  if (result == 0)
    text = view.uploadAttempted ? "Support file was uploaded" : "Support file was created";
  else if (result == win::ERROR_OPERATION_ABORTED)
    text = "Operation aborted by user.";
  else if (view.state == UiState::UploadFailed)
    text = "Upload of support file failed";
  // No text is ever cut short by the 64-byte buffer. The longest possible one is the 42-character
  // prefix plus 11 characters for "-2147483648", 53 in all. The int32 cast prints HRESULT-style
  // codes as negatives, so 0x80004005 becomes -2147467259.
  const int length = text != nullptr ? std::snprintf(buffer, sizeof buffer, "%s", text)
                                     : std::snprintf(buffer, sizeof buffer,
                                                     "Cannot generate support file, error code: %d",
                                                     static_cast<std::int32_t>(result));
  // A negative snprintf result (an encoding error) is reported as length 0.
  return length > 0 ? static_cast<std::size_t>(length) : 0;
}

std::wstring FormatResultText(std::uint32_t result, const ResultView& view) {
  char text[kResultTextSize];
  const std::size_t length = FormatResultTextInto(result, view, text);
  // Widening byte by byte is exact because every text written here is ASCII.
  return std::wstring(text, text + length);
}

namespace {

// `format` with each "%s" or "%d" replaced by the next of `values`, in
// order; what the values hold is never read as a conversion.
std::wstring Substitute(std::wstring_view format, std::initializer_list<std::wstring> values) {
  std::wstring out;
  auto next = values.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    // A '%' in the last position has no conversion after it and is copied as it is.
    if (format[i] == L'%' && i + 1 < format.size()) {
      const wchar_t conversion = format[i + 1];
      // "%%" yields one '%'. This is how "%%40" in the proxy message comes out as "%40".
      if (conversion == L'%') {
        out += L'%';
        ++i;
        continue;
      }
      // Once the values run out, a further "%s" or "%d" is kept literally, as is any other
      // conversion. The loop only indexes `format`, so an inserted value is never scanned again.
      if ((conversion == L's' || conversion == L'd') && next != values.end()) {
        out += *next++;
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

}  // namespace

std::wstring FormatLeftOut(const LeftOut& item,
                           const std::function<std::wstring(const wchar_t*)>& translate) {
  // The default case covers the open-files limit (codes 4 and 0) and any code not listed above it.
  if (item.kind == LeftOut::Kind::OtherFiles) {
    switch (item.code) {
      case win::ERROR_NOT_ENOUGH_MEMORY:
        return translate(
            L"Other files: memory that ran short may have kept some of them out; the log names "
            L"each failure");
      case win::ERROR_NO_PROC_SLOTS:
        return translate(
            L"Other files: the limit of processes and threads may have kept some of them out; "
            L"the log names each failure");
      case win::ERROR_UNHANDLED_EXCEPTION:
        return translate(
            L"Other files: an unexpected error may have kept some of them out; the log names "
            L"each failure");
      default:
        return translate(
            L"Other files: the limit of open files may have kept some of them out; the log "
            L"names each failure");
    }
  }
  std::wstring reason;
  // Switched-off log files explain the omission whatever `code` holds.
  if (item.logFilesOff) {
    reason = translate(L"log files are switched off");
  } else {
    switch (item.code) {
      case win::ERROR_FILE_NOT_FOUND:
      case win::ERROR_PATH_NOT_FOUND:
        reason = translate(L"the file does not exist");
        break;
      case win::ERROR_INVALID_FUNCTION:
        reason = translate(L"the file is not a regular file");
        break;
      case win::ERROR_ACCESS_DENIED:
        reason = translate(L"the file may not be read");
        break;
      case win::ERROR_DISK_FULL:
      case win::ERROR_HANDLE_DISK_FULL:
        reason = translate(L"there was no space left to save it");
        break;
      case win::ERROR_IO_DEVICE:
        reason = translate(L"an input/output error kept it from being saved");
        break;
      case win::ERROR_FILE_TOO_LARGE:
        reason = translate(L"the file size limit kept it from being saved");
        break;
      case win::ERROR_TOO_MANY_OPEN_FILES:
        reason = translate(L"the limit of open files kept it from being saved");
        break;
      case win::ERROR_NOT_ENOUGH_MEMORY:
        reason = translate(L"there was not enough memory to make it");
        break;
      case win::ERROR_NO_PROC_SLOTS:
        reason = translate(L"the limit of processes and threads kept it from being made");
        break;
      case win::ERROR_UNHANDLED_EXCEPTION:
        reason = translate(L"an unexpected error kept it from being made");
        break;
      default:
        // An unlisted code is shown as signed decimal, with the number inserted after translation.
        reason = Substitute(translate(L"error code: %d"),
                            {std::to_wstring(static_cast<std::int32_t>(item.code))});
    }
  }
  // OtherFiles returned earlier, so only three kinds reach this point. Substitute fills the slots
  // in order, so a translated format must keep the name before the reason.
  const wchar_t* format = L"Attachment \"%s\": %s";
  if (item.kind == LeftOut::Kind::Screenshot) format = L"Screenshot \"%s\": %s";
  if (item.kind == LeftOut::Kind::OwnFile) format = L"File \"%s\": %s";
  return Substitute(translate(format), {item.name, reason});
}

namespace {

constexpr wchar_t kFirstStrongIsolate = 0x2068;
constexpr wchar_t kPopIsolate = 0x2069;
constexpr wchar_t kLeftToRightMark = 0x200E;

// Left-to-right, right-to-left and first strong isolates.
bool OpensIsolate(wchar_t c) { return c >= 0x2066 && c <= 0x2068; }

// The paragraph separators of the bidirectional algorithm: each ends the
// isolates and overrides before it.
bool EndsParagraph(wchar_t c) {
  return c == L'\n' || c == L'\r' || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2029;
}

}  // namespace

std::wstring IsolatedName(std::wstring_view name) {
  std::wstring out;
  // Two extra characters make room for the usual single opening isolate and single closing pop
  // when the name has no line breaks.
  out.reserve(name.size() + 2);
  bool isolated = false;  // ours is open
  std::size_t open = 0;   // the name's own, inside ours
  bool afterBreak = false;
  // Closes the name's still-open isolates and then ours. For example, "a" + U+2067 + "b" ends with
  // two U+2069.
  const auto close = [&] {
    out.append(open + 1, kPopIsolate);
    open = 0;
    isolated = false;
  };
  for (const wchar_t c : name) {
    // Each isolate is closed before a paragraph separator, since the separator would end them
    // anyway. The next segment then starts with a left-to-right mark and a new isolate.
    if (EndsParagraph(c)) {
      if (isolated) close();
      out += c;
      afterBreak = true;
      continue;
    }
    // Our isolate is opened only at the first character that is not a break. A run of breaks
    // therefore never gets isolates of its own.
    if (!isolated) {
      if (afterBreak) out += kLeftToRightMark;
      out += kFirstStrongIsolate;
      isolated = true;
      afterBreak = false;
    }
    // U+2068 is inside this range too, so a first strong isolate in the name is counted like the
    // other two.
    if (OpensIsolate(c)) {
      ++open;
    } else if (c == kPopIsolate) {
      // A pop that matches none of the name's isolates is dropped so it cannot close ours.
      if (open == 0) continue;
      --open;
    }
    out += c;
  }
  // An empty name, or one that ends in a break, still gets an empty isolate. An empty name gives
  // U+2068 U+2069, and "x\n" ends with newline, U+200E, U+2068, U+2069.
  if (!isolated) {
    if (afterBreak) out += kLeftToRightMark;
    out += kFirstStrongIsolate;
  }
  close();
  return out;
}

namespace {

// A path in a sentence: one longer than this many characters keeps its
// start and its end around an ellipsis, so that the sentence stays a few
// lines long (the whole path is the folder link's, or the user's own).
constexpr std::size_t kShownPath = 120;

std::wstring ShownPath(const std::wstring& path) {
  if (path.size() <= kShownPath) return path;
  // With 120 as the limit, `half` is 59. A 200-character path keeps its first 59 and last 59
  // characters around one ellipsis, 119 characters in all.
  const std::size_t half = kShownPath / 2 - 1;
  return path.substr(0, half) + L"\u2026" + path.substr(path.size() - half);
}

}  // namespace

std::wstring FormatUploadFailure(const UploadFailure& failure,
                                 const std::function<std::wstring(const wchar_t*)>& translate) {
  // A cancel gives empty text because the result text already reports it.
  if (failure.code == win::ERROR_OPERATION_ABORTED) return {};
  // The settings are read before anything else, so their failure is the
  // upload's whatever code it gave.
  if (!failure.unreadableSettings.empty() && !failure.settingsRefusal.empty()) {
    // When a refusal is known, the "not read" wording carries the refusal. Otherwise the plain
    // "cannot be read" sentence follows.
    return Substitute(translate(L"The settings file \"%s\" is not read (%s); nothing was sent."),
                      {ShownPath(failure.unreadableSettings), failure.settingsRefusal});
  }
  if (!failure.unreadableSettings.empty()) {
    return Substitute(translate(L"The settings file \"%s\" cannot be read; nothing was sent."),
                      {ShownPath(failure.unreadableSettings)});
  }
  using Cause = UploadFailure::Cause;
  // The cause is checked before the code because several causes share one code. Cause::Other
  // breaks out to the code switch below.
  switch (failure.cause) {
    case Cause::ProxyUnreadable:
      return Substitute(translate(L"The proxy setting %s cannot be read: \"%s\"."),
                        {failure.proxyVariable, ShownPath(failure.proxyValue)});
    case Cause::ProxyAmbiguous:
      return Substitute(
          translate(L"The proxy setting %s cannot be read: \"%s\". In a password, \"@\", \"#\", "
                    L"\"/\" and \"?\" are written as %%40, %%23, %%2F and %%3F."),
          {failure.proxyVariable, ShownPath(failure.proxyValue)});
    case Cause::ProxyNotResolved:
      return Substitute(translate(L"The name of the proxy server \"%s\" could not be resolved."),
                        {failure.proxy});
    case Cause::ProxyNotReached:
      return Substitute(translate(L"No connection to the proxy server \"%s\" could be made."),
                        {failure.proxy});
    case Cause::ProxyRefused:
      // A 407 from the proxy gets its own credentials sentence. Any other status is printed inside
      // the general refusal.
      if (failure.status == 407) {
        return Substitute(translate(L"The proxy server \"%s\" asks for credentials (status 407)."),
                          {failure.proxy});
      }
      return Substitute(
          translate(L"The proxy server \"%s\" did not connect to the support-case service "
                    L"(status %d)."),
          {failure.proxy, std::to_wstring(failure.status)});
    case Cause::ProxyFailed:
      return Substitute(
          translate(L"The proxy server \"%s\" did not connect to the support-case service."),
          {failure.proxy});
    case Cause::ProxyLoginRefused:
      return Substitute(translate(L"The proxy server \"%s\" refused the credentials it was given."),
                        {failure.proxy});
    case Cause::ProxyLoginWanted:
      return Substitute(translate(L"The proxy server \"%s\" asks for credentials."),
                        {failure.proxy});
    case Cause::ProxyLoginUnsupported:
      return Substitute(translate(L"The proxy server \"%s\" accepts none of the ways to log in "
                                  L"that this program offers."),
                        {failure.proxy});
    case Cause::ProxySilent:
      return Substitute(translate(L"The proxy server \"%s\" did not answer in time."),
                        {failure.proxy});
    case Cause::ProxyNotTls:
      return Substitute(translate(L"No secure connection to the proxy server \"%s\" could be set "
                                  L"up: it did not answer as a TLS server."),
                        {failure.proxy});
    case Cause::ProxyBrokeOff:
      return Substitute(translate(L"The proxy server \"%s\" broke off the connection."),
                        {failure.proxy});
    case Cause::ProxyCertificate:
      return Substitute(translate(L"No secure connection to the proxy server \"%s\" could be made: "
                                  L"its certificate could not be verified."),
                        {failure.proxy});
    case Cause::ServiceNotResolved:
      return Substitute(
          translate(L"The name of the support-case service could not be resolved on this "
                    L"computer, which resolves it for the proxy server \"%s\"."),
          {failure.proxy});
    case Cause::NotTls:
      return translate(
          L"No secure connection to the support-case service could be set up: it did not answer "
          L"as a TLS server.");
    case Cause::DescriptionRefused:
      return translate(
          L"The support-case service refused the case's description; nothing was sent.");
    case Cause::ServiceFailed:
      return Substitute(
          translate(L"The support-case service failed (status %d); nothing was sent."),
          {std::to_wstring(failure.status)});
    case Cause::Other:
      break;
  }
  // Reached only with Cause::Other. The package path is shortened like the settings path.
  switch (failure.code) {
    case win::ERROR_FILE_INVALID:
      return Substitute(
          translate(L"The package \"%s\" is no longer the file this run made; nothing was sent."),
          {ShownPath(failure.package)});
    case win::ERROR_OPEN_FAILED:
      return Substitute(translate(L"The package \"%s\" could not be read; nothing was sent."),
                        {ShownPath(failure.package)});
    case win::ERROR_NOT_FOUND:
      return translate(L"No support-case service is configured; nothing was sent.");
    case win::ERROR_INVALID_PARAMETER:
      return translate(
          L"The support-case service in the settings file is not a host name with an optional "
          L"port; nothing was sent.");
    case win::ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return translate(L"The name of the support-case service could not be resolved.");
    case win::ERROR_WINHTTP_CANNOT_CONNECT:
      return translate(L"No connection to the support-case service could be made.");
    case win::ERROR_WINHTTP_TIMEOUT:
      return translate(L"The support-case service did not answer in time.");
    case win::ERROR_WINHTTP_CONNECTION_ERROR:
      return translate(L"The connection to the support-case service broke off.");
    case win::ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return translate(L"The support-case service did not accept the package.");
    case win::ERROR_WINHTTP_SECURE_FAILURE:
      return translate(
          L"No secure connection to the support-case service could be made: its certificate "
          L"could not be verified, or the certificate file set as \"CaFile\" cannot be used.");
    default:
      // An unlisted code is printed as signed decimal, as in the result text.
      return Substitute(translate(L"The support file could not be sent, error code: %d"),
                        {std::to_wstring(static_cast<std::int32_t>(failure.code))});
  }
}

}  // namespace vrl
