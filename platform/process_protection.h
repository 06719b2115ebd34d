// Whether the current process runs as a protected process light.
//
// Windows restricts such processes (they cannot load unsigned images, so a
// driver's version is not read from a copy of it, and they launch children
// only with a cached signing level). Linux has no protected processes: the
// answer is false, unless a test says otherwise. Any thread; never throws.
#pragma once

namespace vrl::systools {

bool is_protected_process_light() noexcept;

// Makes is_protected_process_light answer `value` until called again.
void set_protected_process_light_ForTesting(bool value) noexcept;

}  // namespace vrl::systools
