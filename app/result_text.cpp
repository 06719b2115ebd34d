#include "app/result_text.h"

#include "platform/win32.h"

namespace vrl {

ResultView ApplyResult(UiState before, std::uint32_t result) {
  ResultView view;
  view.uploadAttempted = before == UiState::Uploading;
  if (result != 0 && !view.uploadAttempted) view.state = UiState::Failed;
  else view.state = result != 0 ? UiState::UploadFailed : UiState::Created;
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

}  // namespace vrl
