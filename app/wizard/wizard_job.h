// The support job as the wizard's main window runs it: on the window's
// worker thread, with its inputs copied by the main thread beforehand. The
// live one is SupportJob; tests put in a stand-in that decides the result
// and the timing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/result_text.h"
#include "app/support_job.h"
#include "platform/error_messages.h"

namespace vrl {

class WizardJob {
 public:
  using EventCallback = SupportJob::EventCallback;
  virtual ~WizardJob() = default;

  // One run on the calling (worker) thread, reporting through `onEvent` on
  // that thread; never throws. Not concurrently with itself.
  virtual std::uint32_t Run(SupportJobInputs inputs, const EventCallback& onEvent) = 0;
  // Any thread, any time; no effect once the run has ended.
  virtual void Cancel() = 0;
  // The package of the last run and its File ID; main thread after Run().
  virtual std::wstring packagePath() const = 0;
  virtual std::wstring fileId() const = 0;
  // Why the last run failed where it can say it (a folder it could not
  // make: the path and the system's reason); else none. Main thread after
  // Run().
  virtual std::optional<platform::path_failure> failure() const = 0;
  // Why the last upload failed (SupportJob's message); empty when none
  // did. Main thread after Run().
  virtual std::string lastError() const = 0;
  // What the last failed upload said beyond its code (SupportJob's). Main
  // thread after Run().
  virtual UploadFailure uploadFailure() const = 0;
  // Whether a run has made the package: a later run only uploads it (and
  // needs no screenshots). Main thread, between runs.
  virtual bool packageMade() const = 0;
  // Whether a support-case service is configured (SupportJob's); without
  // one no run can send the package. Main thread.
  virtual bool uploadConfigured() const = 0;
  // What the user chose that the package of the last run does not hold
  // (SupportJob::leftOut). Main thread after Run().
  virtual std::vector<LeftOut> leftOut() const = 0;
  // The wizard's state, shared with the run (which sets Uploading).
  virtual UiState state() const = 0;
  virtual void setState(UiState state) = 0;
};

// SupportJob over `backend`, which must outlive the job.
std::unique_ptr<WizardJob> MakeWizardJob(SupportJobConfig config, SupportJobBackend& backend);

}  // namespace vrl
