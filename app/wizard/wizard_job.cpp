/*
 * Adapts SupportJob to the WizardJob interface that the wizard's main window drives. SupportJob is
 * built once with a fixed event callback that forwards through `onEvent_`. Each Run points
 * `onEvent_` at the callback it was given, so every run reports to its own caller without
 * rebuilding the job. All other members forward straight to the wrapped job.
 */
#include "app/wizard/wizard_job.h"

#include <utility>

namespace vrl {
namespace {

class SupportWizardJob final : public WizardJob {
 public:
  // `onEvent_` is declared before `job_`, so it is already null when `job_` receives this lambda,
  // which captures `this` to reach whichever callback the current Run set.
  SupportWizardJob(SupportJobConfig config, SupportJobBackend& backend)
      : job_(std::move(config), backend, [this](JobEvent event, std::uint32_t result) {
          // Only ever called from inside Run(), on its thread.
          if (*onEvent_) (*onEvent_)(event, result);
        }) {}

  std::uint32_t Run(SupportJobInputs inputs, const EventCallback& onEvent) override {
    // Kept as a pointer to the caller's callback, which lives at least as long as this call; the
    // next Run replaces it.
    onEvent_ = &onEvent;
    return job_.Run(std::move(inputs));
  }
  void Cancel() override { job_.Cancel(); }
  std::wstring packagePath() const override { return job_.packagePath(); }
  std::wstring fileId() const override { return job_.fileId(); }
  std::optional<platform::path_failure> failure() const override { return job_.failure(); }
  std::string lastError() const override { return job_.lastError(); }
  UploadFailure uploadFailure() const override { return job_.uploadFailure(); }
  // The package exists once SupportJob has run at least once, so that is what this reports.
  bool packageMade() const override { return job_.ranOnce(); }
  bool uploadConfigured() const override { return job_.uploadConfigured(); }
  std::vector<LeftOut> leftOut() const override { return job_.leftOut(); }
  UiState state() const override { return job_.state(); }
  void setState(UiState state) override { job_.setState(state); }

 private:
  const EventCallback* onEvent_ = nullptr;  // the running Run()'s callback
  SupportJob job_;
};

}  // namespace

std::unique_ptr<WizardJob> MakeWizardJob(SupportJobConfig config, SupportJobBackend& backend) {
  return std::make_unique<SupportWizardJob>(std::move(config), backend);
}

}  // namespace vrl
