// A stand-in of the support job for the wizard's display tests: the test
// decides each run's result, whether it waits to be released, how it takes
// a cancel and whether it uploads, and sees what each run was given.
// JobScript is shared by the test (main thread) and the window's worker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/wizard/wizard_job.h"

namespace vrl::testing {

struct JobScript {
  std::mutex lock;
  std::condition_variable changed;
  // Set by the test (under `lock` once a run may be going).
  std::uint32_t result = 0;   // what a run returns when it ends on its own
  bool hold = false;          // a run waits for Release() (or a cancel)
  bool ignoreCancel = false;  // a cancel does not end a held run
  std::uint32_t resultOnCancel = 995;
  bool uploads = false;           // a run reports an upload before its end
  bool serviceConfigured = true;  // what uploadConfigured() answers
  std::wstring packagePath = L"/tmp/CaddiwexSupport/20240314_0905_K7Q2Z_1234.zip";
  std::wstring fileId = L"K7Q2Z";
  std::optional<platform::path_failure> failure;  // what failure() answers
  std::vector<LeftOut> leftOut;                   // what leftOut() answers
  std::string lastError;                          // why the last upload failed; empty: none did
  UploadFailure uploadFailure;                    // its cause and proxy
  // Seen by the job.
  int runs = 0;
  int ended = 0;
  bool packageMade = false;  // a run has ended with 0
  bool cancelled = false;
  bool released = false;
  std::vector<SupportJobInputs> inputs;

  // Ends the held run (or the next one) with `result`.
  void Release() {
    {
      std::lock_guard guard(lock);
      released = true;
    }
    changed.notify_all();
  }
  // No run waits any more; for the end of a test.
  void ReleaseAll() {
    {
      std::lock_guard guard(lock);
      hold = false;
      released = true;
    }
    changed.notify_all();
  }
  int Ended() {
    std::lock_guard guard(lock);
    return ended;
  }
  int Runs() {
    std::lock_guard guard(lock);
    return runs;
  }
};

class ScriptedJob final : public WizardJob {
 public:
  explicit ScriptedJob(std::shared_ptr<JobScript> script) : script_(std::move(script)) {}

  std::uint32_t Run(SupportJobInputs inputs, const EventCallback& onEvent) override {
    bool uploads = false;
    {
      std::lock_guard guard(script_->lock);
      ++script_->runs;
      script_->cancelled = false;
      script_->inputs.push_back(std::move(inputs));
      uploads = script_->uploads;
    }
    onEvent(JobEvent::BusyCursor, 0);
    if (uploads) {
      state_.store(UiState::Uploading);
      onEvent(JobEvent::UploadStarted, 0);
    }
    std::uint32_t result = 0;
    {
      std::unique_lock guard(script_->lock);
      const auto cancelEnds = [this] { return script_->cancelled && !script_->ignoreCancel; };
      script_->changed.wait(guard,
                            [&] { return !script_->hold || script_->released || cancelEnds(); });
      result = cancelEnds() && !script_->released ? script_->resultOnCancel : script_->result;
      script_->released = false;
      ++script_->ended;
      if (result == 0) script_->packageMade = true;
    }
    onEvent(JobEvent::Finished, result);
    return result;
  }
  void Cancel() override {
    {
      std::lock_guard guard(script_->lock);
      script_->cancelled = true;
    }
    script_->changed.notify_all();
  }
  std::wstring packagePath() const override {
    std::lock_guard guard(script_->lock);
    return script_->packagePath;
  }
  std::wstring fileId() const override {
    std::lock_guard guard(script_->lock);
    return script_->fileId;
  }
  std::optional<platform::path_failure> failure() const override {
    std::lock_guard guard(script_->lock);
    return script_->failure;
  }
  bool packageMade() const override {
    std::lock_guard guard(script_->lock);
    return script_->packageMade;
  }
  std::string lastError() const override {
    std::lock_guard guard(script_->lock);
    return script_->lastError;
  }
  UploadFailure uploadFailure() const override {
    std::lock_guard guard(script_->lock);
    return script_->uploadFailure;
  }
  bool uploadConfigured() const override {
    std::lock_guard guard(script_->lock);
    return script_->serviceConfigured;
  }
  std::vector<LeftOut> leftOut() const override {
    std::lock_guard guard(script_->lock);
    return script_->leftOut;
  }
  UiState state() const override { return state_.load(); }
  void setState(UiState state) override { state_.store(state); }

 private:
  std::shared_ptr<JobScript> script_;
  std::atomic<UiState> state_{UiState::Idle};
};

}  // namespace vrl::testing
