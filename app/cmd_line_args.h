// The program's start options, parsed once from its command line.
//
// Options are matched without regard to case; one that takes a value takes
// the next argument verbatim (even when it looks like an option) and is
// ignored when it is the last argument. Nothing here reports errors: what is
// not an option is skipped.
//
//   -addlogpath <path>   an extra log file or folder to collect (repeatable)
//   -browserpath <path>  the browser that opens the wizard's package and support links
//                        (in a root run that another user started, as that user)
//   -description <text>  the problem description
//   -email <address>     the user's e-mail address
//   -ftp                 upload even when automatic sending is off
//   -product <name>      the product ("antivirus", the only one known)
//   -reportpath <folder> where the package is written instead of the work folder
//   -silent              run without a window and print the result
//
// parse() runs on the main thread before any other thread reads the fields.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/process/simple_singleton.h"

class CmdLineArgs {
 public:
  // Throws vrl::exceptions::fatal "Singleton already destroyed" after exit.
  static std::shared_ptr<CmdLineArgs> instance() {
    return vrl::lifetime::simple_singleton<CmdLineArgs>::instance();
  }
  // The C-runtime exit hook the program's static initialisation registers.
  static void exitHook() noexcept { vrl::lifetime::simple_singleton<CmdLineArgs>::exit_hook(); }

  // `commandLine` is the whole command line, program path first, split with
  // the shell's quoting rules.
  void parse(const std::wstring& commandLine);

  std::int32_t product() const noexcept { return product_; }
  bool silent() const noexcept { return silent_; }
  bool upload() const noexcept { return upload_; }
  const std::wstring& browserPath() const noexcept { return browserPath_; }
  const std::wstring& email() const noexcept { return email_; }
  const std::wstring& description() const noexcept { return description_; }
  const std::vector<std::wstring>& addLogPaths() const noexcept { return addLogPaths_; }
  const std::wstring& reportPath() const noexcept { return reportPath_; }

 private:
  std::int32_t product_ = 0;
  bool silent_ = false;
  bool upload_ = false;
  std::wstring browserPath_;
  std::wstring email_;
  std::wstring description_;
  std::vector<std::wstring> addLogPaths_;
  std::wstring reportPath_;
};
