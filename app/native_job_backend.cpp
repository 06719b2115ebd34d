/*
 * Connects the support job's backend interface to the live engine, logging, upload, usage-event,
 * endpoint, clock, random and setup-info calls; most methods just forward. The one with its own
 * logic is GenerateSupportPackage, which turns the engine's record of unadded files into LeftOut
 * entries after the package call returns. Those entries are screenshots by file stem, chosen
 * attachments and log paths, the program's own files, and one OtherFiles line for each kind of
 * shortage and for unexpected failures. NativeSupportJobBackend hands out a single function-local
 * instance that every caller shares.
 */
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/support_job.h"
#include "collection/engine/support_engine.h"
#include "core/exceptions.h"
#include "core/files/files.h"
#include "core/log/application_log.h"
#include "core/log/log.h"
#include "core/random.h"
#include "platform/clock.h"
#include "platform/endpoints.h"
#include "platform/shortages.h"
#include "platform/win32.h"
#include "product/setup_info.h"
#include "submission/submission.h"
#include "submission/usage_events.h"

namespace vrl {
namespace {

constexpr log::source_record kSource = log::make_source("caddiwex");
// The support-case service's port when its entry names none.
constexpr std::uint16_t kServicePort = 443;
// Now() divides the clock's ticks by this to get whole seconds, so 25'000'000 ticks give 2 and the
// remainder is dropped.
constexpr std::int64_t kTicksPerSecond = 10'000'000;

class NativeBackend final : public SupportJobBackend {
 public:
  std::uint32_t InitSupport() override { return support_fwk::InitSupport(); }
  void SetPackageFolder(platform::unique_fd folder, const std::wstring& name) override {
    support_fwk::SetPackageFolder(std::move(folder), name);
  }
  // leftOut is only appended to, never cleared, so entries left by an earlier call stay in front
  // of this call's.
  std::uint32_t GenerateSupportPackage(const std::wstring& infoText,
                                       const std::vector<std::wstring>& logPaths,
                                       const std::vector<std::wstring>& attachments,
                                       const std::vector<std::wstring>& screenshots,
                                       std::uint32_t flags,
                                       std::vector<LeftOut>& leftOut) override {
    support_fwk::UnaddedFiles unadded;
    // The engine's result is returned unchanged whatever was left out; the unadded record is
    // filled during this call and read only afterwards.
    const std::uint32_t result = support_fwk::GenerateSupportPackage(
        infoText.c_str(), logPaths, attachments, screenshots, flags, &unadded);
    for (const support_fwk::UnaddedFile& file : unadded.screenshots) {
      // Named as the user named it: the stem of its file.
      std::wstring name = files::get_file_name(file.path);
      // Only a lowercase ".png" suffix is cut, so "shot1.png" becomes "shot1" while "shot1.PNG" or
      // "shot1.jpg" keep theirs.
      if (name.ends_with(L".png")) name.resize(name.size() - 4);
      leftOut.push_back({LeftOut::Kind::Screenshot, std::move(name), file.code});
    }
    // The extra log paths are the files silent mode's user chose.
    for (const auto* files : {&unadded.attachments, &unadded.logPaths})
      for (const support_fwk::UnaddedFile& file : *files)
        leftOut.push_back({LeftOut::Kind::Attachment, file.path, file.code, file.logFilesOff});
    for (const support_fwk::UnaddedFile& file : unadded.ownFiles)
      leftOut.push_back({LeftOut::Kind::OwnFile, file.path, file.code});
    // What ran short, or failed as nothing should, may have kept out more
    // than the files named: one line for each.
    using platform::shortage;
    for (const auto& [kind, code] :
         {std::pair{shortage::descriptors, win::ERROR_TOO_MANY_OPEN_FILES},
          std::pair{shortage::memory, win::ERROR_NOT_ENOUGH_MEMORY},
          std::pair{shortage::processes, win::ERROR_NO_PROC_SLOTS}}) {
      // A shortage count only decides whether its line appears: a count of 5 still adds one entry
      // with no path, carrying that shortage's error code.
      if (unadded.shortages[kind] != 0) leftOut.push_back({LeftOut::Kind::OtherFiles, {}, code});
    }
    if (unadded.unexpectedFailures)
      leftOut.push_back({LeftOut::Kind::OtherFiles, {}, win::ERROR_UNHANDLED_EXCEPTION});
    return result;
  }
  std::optional<platform::path_failure> GenerationFailure() override {
    return support_fwk::GenerationFailure();
  }
  std::optional<platform::held_file> TakePackage() override {
    return support_fwk::TakeMadePackage();
  }
  std::uint32_t CleanupSupport() override { return support_fwk::CleanupSupport(); }
  void TerminateSupport() override { support_fwk::TerminateSupport(); }
  void StoreLastUploadTime() override { support_fwk::StoreLastUploadTime(); }
  void StartLog(const std::wstring&, int folder) override { log::start_application_log(folder); }
  void SubmitPackage(const platform::held_file& package, const std::wstring& email,
                     const std::wstring& ticket, upload_observer& observer) override {
    submit_support_package(package, email.c_str(), ticket.c_str(), &observer);
  }
  void SendUsageEvent(const wchar_t* action, const wchar_t* label, std::uint32_t value,
                      std::chrono::milliseconds within,
                      const std::function<bool()>& stop) override {
    try {
      usage_event_context context = default_usage_event_context();
      // Each limit becomes the smaller of its default and the caller's budget, so the event cannot
      // take longer than `within` allows; stop is passed on as the cancellation check.
      context.connect = std::min(context.connect, within);
      context.whole = std::min(context.whole, within);
      context.cancelled = stop;
      send_usage_event(action, label, &value, context);
    } catch (const std::exception& e) {
      // Usage events never change the job's outcome.
      log::write_formatted(log::level::warning, kSource, "Usage event: {}", e.what());
    }
  }
  bool UploadConfigured() override {
    // A settings file that cannot be read is the upload's error to report.
    if (platform::services_settings_problem()) return true;
    // Any endpoint status other than not_configured counts as configured, so a broken entry still
    // lets the upload run and report its own error; 443 fills in a missing port.
    return platform::find_endpoint(platform::support_case_service_key, kServicePort).status !=
           platform::endpoint_status::not_configured;
  }
  std::int64_t Now() override { return platform::system_clock_ticks() / kTicksPerSecond; }
  std::uint64_t Random() override { return random::next_u64(); }
  std::optional<std::wstring> InstallationGuid() override {
    try {
      const auto setup = SetupInfo::Instance();
      // A setup that did not load gives nullopt, the same as a caught error.
      if (setup->loaded) return setup->info.install_guid;
    } catch (const exceptions::error& e) {
      // The package number then stays random.
      log::log_exception(kSource, e);
    }
    return std::nullopt;
  }
};

}  // namespace

SupportJobBackend& NativeSupportJobBackend() {
  // Built on first call and shared by all callers; it holds no state of its own, so sharing it
  // keeps nothing between jobs here.
  static NativeBackend backend;
  return backend;
}

}  // namespace vrl
