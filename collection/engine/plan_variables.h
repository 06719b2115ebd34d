// The collection plan's variables and the expansion of percent-delimited
// names in plan paths, and the plan's operating-system lists.
//
// expandPath replaces, in this fixed order: the process environment (then,
// for names it left, the aliases of what Windows always defines), the
// company name, the plan's own variables, the four shell folders, the
// product's folders and keys, and the persistent data folder (an empty one
// expands to nothing). A "%" left over (other than one starting "%4") fails
// the expansion.
//
// Any thread: the variable map takes a shared lock, so a definition made
// while item threads expand paths is safe (a "variable" element may follow
// items of its category that already run).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "collection/engine/os_string_ids.h"
#include "collection/engine/xml_node.h"

namespace vrl::lifetime {
template <typename T>
class simple_singleton;
}

namespace vrl::support_fwk {

class Environment {
 public:
  // The process's environment (a simple singleton; its exit hook,
  // EnvironmentExitHook in support_engine.h, is registered by the
  // program's initialisation).
  static std::shared_ptr<Environment> instance();

  // Stores or replaces a variable; `name` is kept with its percent signs
  // and matched case-sensitively. Logs the definition at level info.
  void addCustomVariable(const std::wstring& name, const std::wstring& value);

  // The text with every known name replaced; empty for null. Throws
  // vrl::exceptions::error "unable to expand {}" (the partly expanded
  // text) when a name remains. Logs the result at level info.
  std::wstring expandPath(const wchar_t* text) const;

  // Forgets every plan variable, and the shell folders and persistent data
  // folder kept since the first expansion. Tests only.
  void clearForTesting();
  // Makes the persistent data folder `path` (none: unreadable) until the
  // next clearForTesting. Tests only.
  void setPersistentDataPathForTesting(std::optional<std::wstring> path);

 private:
  friend class lifetime::simple_singleton<Environment>;
  Environment() = default;

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::wstring, std::wstring> custom_;
};

// The names that Windows always defines, for the names the process
// environment leaves unset: SystemRoot and windir (the CSIDL_WINDOWS
// folder), ProgramData and ALLUSERSPROFILE (the common application-data
// folder), USERPROFILE ($HOME), TMP and TEMP ($TMPDIR, else /tmp).
// Replaced without regard to letter case, as Windows names are.
void ExpandWindowsAliases(std::wstring& text);

// Defines one plan variable from its element: source "constant" (name,
// value) or "registry" (type "REG_SZ", name, path, value, default). A
// variable that cannot be defined (unknown source or type, a bad path) is
// logged as an engine error and skipped. Any thread.
void DefineVariable(const XmlNode& element);

// The OS id of a Windows version (1 for 5.1 and 5.2 up to 6 for 10.0), 0
// for any other.
OperatingSystem::Id OsIdOfVersion(std::uint32_t major, std::uint32_t minor) noexcept;
// The running system's id, worked out once per process (Linux reports the
// newest platform, 6).
OperatingSystem::Id RunningOsId();
// The ids an "os" list admits: ";"-separated names or "-" ranges, names
// compared after lower-casing, an empty range end meaning "xp" or "win10".
// Nothing when a name is unknown. Needs the OS name table.
std::optional<std::set<int>> ParseOsList(std::wstring_view list);

}  // namespace vrl::support_fwk
