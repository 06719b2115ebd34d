// The table between the collection plan's operating-system identifiers and
// their names ("xp" to "win10"), used to read the plan's "os" filters.
//
// The program's static initialisation builds it once (init_os_string_ids,
// support_engine.h) and registers its destruction with the C runtime;
// reading it before that or after the destruction is a fatal error.
// Read-only once built: any thread may read it.
#pragma once

#include <string>

#include "core/text/enum_stringizer.h"

namespace vrl::support_fwk {

struct OperatingSystem {
  // 0 stands for any other system and has no name.
  enum Id { Other = 0, XP = 1, Vista = 2, Win7 = 3, Win8 = 4, Win81 = 5, Win10 = 6 };
};

using OsStringIdTable = EnumStringizer<std::string, OperatingSystem::Id>;

// The process-wide table. Throws exceptions::fatal when it is not built.
const OsStringIdTable& OsStringId();

}  // namespace vrl::support_fwk
