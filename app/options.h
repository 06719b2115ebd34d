// The user's options. They are never cached in memory: every reader reads
// them from the settings file when it needs them, so the object has no state
// and exists for the program's simple-singleton bookkeeping only.
#pragma once

#include <memory>

#include "core/process/simple_singleton.h"

namespace vrl {

class Options {
 public:
  // Throws exceptions::fatal "Singleton already destroyed" after exit.
  static std::shared_ptr<Options> instance() {
    return lifetime::simple_singleton<Options>::instance();
  }
  // The C-runtime exit hook the program's static initialisation registers.
  static void exitHook() noexcept { lifetime::simple_singleton<Options>::exit_hook(); }
};

}  // namespace vrl
