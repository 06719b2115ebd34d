// A program that logs through the default logger and reports, after its exit
// list has run, what logging still answers. The log module's own last
// records go to standard output.
#include <cstdio>
#include <string>

#include "core/log/log.h"
#include "core/log/logging_base.h"
#include "core/process/lifetime.h"
#include "core/process/main_exit.h"
#include "core/process/module_interface.h"
#include "core/process/process_storage.h"
#include "core/text/text.h"

int main() {
  using namespace vrl::log;
  vrl::storage::find_connectors();
  vrl::mi::register_module_lifetime_exit_hook();
  vrl::storage::store_start_tick();
  vrl::lifetime::impl::at_exit_actions::register_to_c_atexit();

  const int result = vrl::main::run_main([] {
    const auto logger = get_default_logger();
    logger->SetStream(stdout, level::info);
    log_stream(level::info, make_source("caddiwex")) << "main work done";
    return 0;
  });

  std::printf("default logger: %s\n", get_default_logger() ? "present" : "none");
  std::printf("log file path: '%s'\n", vrl::to_utf8(GetLogFilePath()).c_str());
  const logging_base late(nullptr, "nevo");
  std::printf("late component logs to: %s\n",
              late.logger().get() == &logging_base::empty_logger::instance() ? "the empty logger"
                                                                             : "a logger");
  return result;
}
