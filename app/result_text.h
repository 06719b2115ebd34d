// How a finished support job is shown: the state the result page moves to
// and the one-line result text, shared by the wizard and silent mode so both
// say the same thing for the same outcome.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace vrl
