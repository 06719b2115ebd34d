// A scope that switches off WOW64 file-system redirection, which lets a
// 32-bit Windows process see the native system folders.
//
// Linux has no such redirection: the program is native and sees every
// folder as it is, so the scope does nothing and never fails. Callers keep
// it where Windows code has it, which costs nothing.
#pragma once

namespace vrl::files {

class fs_redirection {
 public:
  virtual ~fs_redirection() = default;

  // The process runs under WOW64 (never, here).
  bool is_wow64() const noexcept { return is_wow64_; }
  // This object has switched redirection off (never, here).
  bool disabled() const noexcept { return disabled_; }

 protected:
  fs_redirection() = default;

  bool is_wow64_ = false;
  bool disabled_ = false;
};

class fs_redirection_auto final : public fs_redirection {
 public:
  fs_redirection_auto() noexcept = default;
  fs_redirection_auto(const fs_redirection_auto&) = delete;
  fs_redirection_auto& operator=(const fs_redirection_auto&) = delete;
  ~fs_redirection_auto() override = default;
};

}  // namespace vrl::files
