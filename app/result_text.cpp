#include "app/result_text.h"

#include <initializer_list>
#include <string_view>

#include "platform/win32.h"

namespace vrl {

ResultView ApplyResult(UiState before, std::uint32_t result) {
  ResultView view;
  view.uploadAttempted = before == UiState::Uploading;
  if (result != 0 && !view.uploadAttempted)
    view.state = UiState::Failed;
  else
    view.state = result != 0 ? UiState::UploadFailed : UiState::Created;
  return view;
}

std::wstring FormatResultText(std::uint32_t result, const ResultView& view) {
  if (result == 0)
    return view.uploadAttempted ? L"Support file was uploaded" : L"Support file was created";
  if (result == win::ERROR_OPERATION_ABORTED) return L"Operation aborted by user.";
  if (view.state == UiState::UploadFailed) return L"Upload of support file failed";
  return L"Cannot generate support file, error code: " +
         std::to_wstring(static_cast<std::int32_t>(result));
}

namespace {

// `format` with each "%s" or "%d" replaced by the next of `values`, in
// order; what the values hold is never read as a conversion.
std::wstring Substitute(std::wstring_view format, std::initializer_list<std::wstring> values) {
  std::wstring out;
  auto next = values.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == L'%' && i + 1 < format.size()) {
      const wchar_t conversion = format[i + 1];
      if (conversion == L'%') {
        out += L'%';
        ++i;
        continue;
      }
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
  std::wstring reason;
  if (item.logFilesOff) {
    reason = translate(L"log files are switched off");
  } else {
    switch (item.code) {
      case win::ERROR_FILE_NOT_FOUND:
      case win::ERROR_PATH_NOT_FOUND:
        reason = translate(L"the file does not exist");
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
      default:
        reason = Substitute(translate(L"error code: %d"),
                            {std::to_wstring(static_cast<std::int32_t>(item.code))});
    }
  }
  const wchar_t* format = L"Attachment \"%s\": %s";
  if (item.kind == LeftOut::Kind::Screenshot) format = L"Screenshot \"%s\": %s";
  if (item.kind == LeftOut::Kind::OwnFile) format = L"File \"%s\": %s";
  return Substitute(translate(format), {item.name, reason});
}

}  // namespace vrl
