// Why a generation stopped before it could collect, as the user reads it: a
// folder or the package it could not make or use (the package's folder, the
// package, the run's folder). Thrown by the steps that make them, caught by
// GenerateSupportPackage, which hands the failure itself up
// (GenerationFailure()) so that the wizard can say it in its own language.
#pragma once

#include <utility>

#include "core/exceptions.h"
#include "platform/error_messages.h"

namespace vrl::support_fwk {

class generation_failure : public exceptions::error {
 public:
  // `code`: the Win32 code of why; the message is the failure's English text.
  [[gnu::noinline]] generation_failure(int code, platform::path_failure failure)
      : error(VRL_RAISE_ADDRESS(), code, platform::path_failure_text(failure)),
        failure_(std::move(failure)) {}
  const platform::path_failure& failure() const noexcept { return failure_; }

 private:
  platform::path_failure failure_;
};

}  // namespace vrl::support_fwk
