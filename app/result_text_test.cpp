#include "app/result_text.h"

#include <gtest/gtest.h>

namespace vrl {
namespace {

TEST(ResultText, StateAndTextFollowWhatTheJobDid) {
  struct Case {
    const char* name;
    UiState before;
    std::uint32_t result;
    UiState state;
    const wchar_t* text;
  };
  const Case cases[] = {
      {"uploaded", UiState::Uploading, 0, UiState::Created, L"Support file was uploaded"},
      {"created without an upload", UiState::Generating, 0, UiState::Created,
       L"Support file was created"},
      {"upload failed beside a finished package", UiState::Uploading, 12029, UiState::UploadFailed,
       L"Upload of support file failed"},
      {"upload cancelled", UiState::Uploading, 995, UiState::UploadFailed,
       L"Operation aborted by user."},
      {"generation cancelled", UiState::Generating, 995, UiState::Failed,
       L"Operation aborted by user."},
      {"generation failed", UiState::Generating, 575, UiState::Failed,
       L"Cannot generate support file, error code: 575"},
      {"a code above 2^31 prints signed", UiState::Idle, 0x80070005u, UiState::Failed,
       L"Cannot generate support file, error code: -2147024891"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ResultView view = ApplyResult(c.before, c.result);
    EXPECT_EQ(view.state, c.state);
    EXPECT_EQ(view.uploadAttempted, c.before == UiState::Uploading);
    EXPECT_EQ(FormatResultText(c.result, view), c.text);
  }
}

TEST(ResultText, LeftOutLinesNameTheItemAndWhy) {
  using Kind = LeftOut::Kind;
  struct Case {
    LeftOut item;
    const wchar_t* text;
  };
  const Case cases[] = {
      {{Kind::Screenshot, L"error box", 112},
       L"Screenshot \"error box\": there was no space left to save it"},
      {{Kind::Screenshot, L"error box", 39},
       L"Screenshot \"error box\": there was no space left to save it"},
      {{Kind::Attachment, L"/home/ann/notes.txt", 2},
       L"Attachment \"/home/ann/notes.txt\": the file does not exist"},
      {{Kind::Attachment, L"/gone/notes.txt", 3},
       L"Attachment \"/gone/notes.txt\": the file does not exist"},
      {{Kind::Attachment, L"/root/secret", 5},
       L"Attachment \"/root/secret\": the file may not be read"},
      {{Kind::Attachment, L"/run/pipe", 1},
       L"Attachment \"/run/pipe\": the file is not a regular file"},
      {{Kind::Attachment, L"/dev/bad", 0x80070005u},
       L"Attachment \"/dev/bad\": error code: -2147024891"},
      {{Kind::OwnFile, L"info/comment.txt", 112},
       L"File \"info/comment.txt\": there was no space left to save it"},
      {{Kind::OwnFile, L"xmltree.xml", 1117},
       L"File \"xmltree.xml\": an input/output error kept it from being saved"},
      {{Kind::OwnFile, L"xmltree.xml", 223},
       L"File \"xmltree.xml\": the file size limit kept it from being saved"},
      {{Kind::OwnFile, L"health/IpConfig.txt", 4},
       L"File \"health/IpConfig.txt\": the limit of open files kept it from being saved"},
      {{Kind::OwnFile, L"health/ProcessList.txt", 8},
       L"File \"health/ProcessList.txt\": there was not enough memory to make it"},
      {{Kind::OwnFile, L"Journal/journal-current-boot.txt", 89},
       L"File \"Journal/journal-current-boot.txt\": the limit of processes and threads kept it "
       L"from being made"},
      {{Kind::OwnFile, L"health/NetStat.txt", 574},
       L"File \"health/NetStat.txt\": an unexpected error kept it from being made"},
      {{Kind::OtherFiles, L"", 0},
       L"Other files: the limit of open files may have kept some of them out; the log names each "
       L"failure"},
      {{Kind::OtherFiles, L"", 4},
       L"Other files: the limit of open files may have kept some of them out; the log names each "
       L"failure"},
      {{Kind::OtherFiles, L"", 8},
       L"Other files: memory that ran short may have kept some of them out; the log names each "
       L"failure"},
      {{Kind::OtherFiles, L"", 89},
       L"Other files: the limit of processes and threads may have kept some of them out; the log "
       L"names each failure"},
      {{Kind::OtherFiles, L"", 574},
       L"Other files: an unexpected error may have kept some of them out; the log names each "
       L"failure"},
      {{Kind::Attachment, L"/var/log/app.log", 0, true},
       L"Attachment \"/var/log/app.log\": log files are switched off"},
      // What a name holds is never a conversion.
      {{Kind::Screenshot, L"100%s %d", 1359}, L"Screenshot \"100%s %d\": error code: 1359"},
  };
  const auto english = [](const wchar_t* text) { return std::wstring(text); };
  for (const Case& c : cases) EXPECT_EQ(FormatLeftOut(c.item, english), c.text);

  // Each English text is translated before it is filled in.
  const auto upper = [](const wchar_t* text) {
    std::wstring out(text);
    if (out == L"Attachment \"%s\": %s") return std::wstring(L"%s: ATTACHMENT (%s)");
    if (out == L"error code: %d") return std::wstring(L"CODE %d");
    return out;
  };
  EXPECT_EQ(FormatLeftOut({Kind::Attachment, L"/a", 1359}, upper), L"/a: ATTACHMENT (CODE 1359)");
}

// What a name holds cannot end its isolate early or leave one open beyond
// it: each line of it is isolated, and after a line break of its own a
// left-to-right mark gives the paragraph the program's direction.
TEST(ResultText, ANameIsIsolatedFromTheWordsAroundIt) {
  const struct {
    const wchar_t* name;
    const wchar_t* shown;
  } cases[] = {
      {L"notes.log", L"\u2068notes.log\u2069"},
      {L"", L"\u2068\u2069"},
      {L"rlo-\u202Egol.exe", L"\u2068rlo-\u202Egol.exe\u2069"},
      // A byte that is no UTF-8 (its stand-in) stays what it is.
      {L"caf\xDCE9.log", L"\u2068caf\xDCE9.log\u2069"},
      // Its own isolates: balanced, left open, or closing none.
      {L"\u2067ab\u2069c", L"\u2068\u2067ab\u2069c\u2069"},
      {L"\u2066\u2067ab", L"\u2068\u2066\u2067ab\u2069\u2069\u2069"},
      {L"a\u2069\u202Eb", L"\u2068a\u202Eb\u2069"},
      // Line breaks.
      {L"a\n\u202Eb", L"\u2068a\u2069\n\u200E\u2068\u202Eb\u2069"},
      {L"\u2067a\r\nb\n", L"\u2068\u2067a\u2069\u2069\r\n\u200E\u2068b\u2069\n\u200E\u2068\u2069"},
      {L"a\u2029b", L"\u2068a\u2069\u2029\u200E\u2068b\u2069"},
      // The other paragraph separators: NEL and the information separators.
      {L"a\x85\u202Eb", L"\u2068a\u2069\x85\u200E\u2068\u202Eb\u2069"},
      {L"a\x1C"
       L"b\x1D"
       L"c\x1E",
       L"\u2068a\u2069\x1C\u200E\u2068"
       L"b\u2069\x1D\u200E\u2068"
       L"c\u2069\x1E\u200E\u2068\u2069"},
  };
  for (const auto& c : cases) EXPECT_EQ(IsolatedName(c.name), c.shown) << c.shown;
}

TEST(ResultText, UploadFailuresSayWhyInOneSentence) {
  using Cause = UploadFailure::Cause;
  const std::wstring package = L"/home/ann/R&D/20240314_0905_K7Q2Z_1234.zip";
  struct Case {
    UploadFailure failure;
    std::wstring text;
  };
  const Case cases[] = {
      {{1006, package},
       L"The package \"" + package + L"\" is no longer the file this run made; nothing was sent."},
      {{110, package}, L"The package \"" + package + L"\" could not be read; nothing was sent."},
      {{1168, package}, L"No support-case service is configured; nothing was sent."},
      {{87, package},
       L"The support-case service in the settings file is not a host name with an optional port; "
       L"nothing was sent."},
      // Whatever the settings' read answered.
      {{5, package, L"/home/ann/.config/Support.ini"},
       L"The settings file \"/home/ann/.config/Support.ini\" cannot be read; nothing was sent."},
      {{12007, package}, L"The name of the support-case service could not be resolved."},
      {{12029, package}, L"No connection to the support-case service could be made."},
      {{12002, package}, L"The support-case service did not answer in time."},
      {{12030, package}, L"The connection to the support-case service broke off."},
      {{12152, package}, L"The support-case service did not accept the package."},
      {{12175, package},
       L"No secure connection to the support-case service could be made: its certificate could "
       L"not be verified, or the certificate file set as \"CaFile\" cannot be used."},
      // Causes that share a code with the service's failures are told apart.
      {{12007, package, L"", Cause::ProxyNotResolved, L"proxy.invalid"},
       L"The name of the proxy server \"proxy.invalid\" could not be resolved."},
      {{12029, package, L"", Cause::ProxyNotReached, L"127.0.0.1"},
       L"No connection to the proxy server \"127.0.0.1\" could be made."},
      {{12175, package, L"", Cause::NotTls},
       L"No secure connection to the support-case service could be set up: it did not answer as "
       L"a TLS server."},
      {{12152, package, L"", Cause::DescriptionRefused},
       L"The support-case service refused the case's description; nothing was sent."},
      {{12152, package, L"", Cause::ServiceFailed, L"", L"", L"", 503},
       L"The support-case service failed (status 503); nothing was sent."},
      // The proxy's own failures name it, with its answer.
      {{12030, package, L"", Cause::ProxyRefused, L"proxy.corp.test", L"", L"", 407},
       L"The proxy server \"proxy.corp.test\" asks for credentials (status 407)."},
      {{12030, package, L"", Cause::ProxyRefused, L"proxy.corp.test", L"", L"", 502},
       L"The proxy server \"proxy.corp.test\" did not connect to the support-case service "
       L"(status 502)."},
      {{12004, package, L"", Cause::ProxyFailed, L"::1"},
       L"The proxy server \"::1\" did not connect to the support-case service."},
      {{12004, package, L"", Cause::ProxyLoginRefused, L"127.0.0.1"},
       L"The proxy server \"127.0.0.1\" refused the credentials it was given."},
      {{12004, package, L"", Cause::ProxyLoginWanted, L"127.0.0.1"},
       L"The proxy server \"127.0.0.1\" asks for credentials."},
      {{12004, package, L"", Cause::ProxyLoginUnsupported, L"127.0.0.1"},
       L"The proxy server \"127.0.0.1\" accepts none of the ways to log in that this program "
       L"offers."},
      {{12002, package, L"", Cause::ProxySilent, L"10.0.0.1"},
       L"The proxy server \"10.0.0.1\" did not answer in time."},
      {{12175, package, L"", Cause::ProxyNotTls, L"proxy.corp.test"},
       L"No secure connection to the proxy server \"proxy.corp.test\" could be set up: it did not "
       L"answer as a TLS server."},
      {{12030, package, L"", Cause::ProxyBrokeOff, L"127.0.0.1"},
       L"The proxy server \"127.0.0.1\" broke off the connection."},
      {{12175, package, L"", Cause::ProxyCertificate, L"proxy.corp.test"},
       L"No secure connection to the proxy server \"proxy.corp.test\" could be made: its "
       L"certificate could not be verified."},
      {{12007, package, L"", Cause::ServiceNotResolved, L"10.0.0.1"},
       L"The name of the support-case service could not be resolved on this computer, which "
       L"resolves it for the proxy server \"10.0.0.1\"."},
      // The setting that cannot be read is named with its value as the
      // transfer gave it (a password hidden there).
      {{12007, package, L"", Cause::ProxyUnreadable, L"", L"http://proxy.corp.test:3128x",
        L"https_proxy"},
       L"The proxy setting https_proxy cannot be read: \"http://proxy.corp.test:3128x\"."},
      {{12007, package, L"", Cause::ProxyUnreadable, L"", L" http://ann:***@proxy:3128",
        L"all_proxy"},
       L"The proxy setting all_proxy cannot be read: \" http://ann:***@proxy:3128\"."},
      {{12029, package, L"", Cause::ProxyUnreadable, L"", L"ann@proxy:31 28", L"ALL_PROXY"},
       L"The proxy setting ALL_PROXY cannot be read: \"ann@proxy:31 28\"."},
      // One whose host reads two ways says how a password is written; the
      // "%" of its codes is no conversion.
      {{12007, package, L"", Cause::ProxyAmbiguous, L"", L"http://ann:***", L"https_proxy"},
       L"The proxy setting https_proxy cannot be read: \"http://ann:***\". In a password, \"@\", "
       L"\"#\", \"/\" and \"?\" are written as %40, %23, %2F and %3F."},
      // Refused before the kernel looked at it, there or not: the refusal
      // alone, not "cannot be read".
      {[&] {
         UploadFailure refused{5, package, L"/home/ann/.config/Support.ini"};
         refused.settingsRefusal =
             L"root takes no one's rights for what the environment names: SUDO_UID is not a user "
             L"id";
         return refused;
       }(),
       L"The settings file \"/home/ann/.config/Support.ini\" is not read (root takes no one's "
       L"rights for what the environment names: SUDO_UID is not a user id); nothing was sent."},
      // The settings come first whatever the cause.
      {{5, package, L"/s.ini", Cause::ProxyNotReached, L"p"},
       L"The settings file \"/s.ini\" cannot be read; nothing was sent."},
      {{1359, package}, L"The support file could not be sent, error code: 1359"},
      {{0x80070005u, package}, L"The support file could not be sent, error code: -2147024891"},
      // The result text says it was cancelled.
      {{995, package}, L""},
      // A path longer than a line or two keeps its ends; "%s" in it stays.
      {{1006, L"/" + std::wstring(200, L'a') + L"%s/p.zip"},
       L"The package \"/" + std::wstring(58, L'a') + L"\u2026" + std::wstring(51, L'a') +
           L"%s/p.zip\" is no longer the file this run made; nothing was sent."},
  };
  const auto english = [](const wchar_t* text) { return std::wstring(text); };
  for (const Case& c : cases)
    EXPECT_EQ(FormatUploadFailure(c.failure, english), c.text) << c.failure.code;

  // Each English text is translated before the path is filled in.
  const auto translated = [](const wchar_t* text) {
    return std::wstring(text).starts_with(L"The package") ? std::wstring(L"PAKET %s WEG")
                                                          : std::wstring(text);
  };
  EXPECT_EQ(FormatUploadFailure({1006, L"/a/b.zip"}, translated), L"PAKET /a/b.zip WEG");
  // A host is filled in after the translation; a "%s" in it stays.
  const auto proxy = [](const wchar_t*) { return std::wstring(L"PROXY %s"); };
  EXPECT_EQ(FormatUploadFailure({12007, L"", L"", Cause::ProxyNotResolved, L"a%sb"}, proxy),
            L"PROXY a%sb");
}

}  // namespace
}  // namespace vrl
