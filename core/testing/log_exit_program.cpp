// A program that logs through the default logger and reports, after its exit
// list has run, what logging still answers. The log module's own last
// records go to standard output.
//
// With "unmade-logger <folder>" the log module's making fails as memory that
// ran out makes it fail, and the program starts the application log in
// <folder> and prints what application_log_failure() answers.
#include <cstdio>
#include <string>
#include <string_view>

#include "core/files/file_handle.h"
#include "core/log/application_log.h"
#include "core/log/log.h"
#include "core/log/logging_base.h"
#include "core/process/lifetime.h"
#include "core/process/main_exit.h"
#include "core/process/module_interface.h"
#include "core/process/process_storage.h"
#include "core/text/text.h"

int main(int argc, char** argv) {
  using namespace vrl::log;
  vrl::storage::find_connectors();
  vrl::mi::register_module_lifetime_exit_hook();
  vrl::storage::store_start_tick();
  vrl::lifetime::impl::at_exit_actions::register_to_c_atexit();

  if (argc == 3 && std::string_view(argv[1]) == "unmade-logger") {
    detail::fail_logger_making_ForTesting();
    start_application_log(vrl::files::wide_path(argv[2]));
    std::printf("failure %u\n", static_cast<unsigned>(application_log_failure()));
    return 0;
  }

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
