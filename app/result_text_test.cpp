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
      {"upload failed beside a finished package", UiState::Uploading, 12029,
       UiState::UploadFailed, L"Upload of support file failed"},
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

}  // namespace
}  // namespace vrl
