/*
 * Answers folder and path questions on Linux in the framework's Windows style. Special folders
 * come from XDG variables and HOME, or from fixed system folders behind the host's folder prefix.
 * Failing that, the registry's Shell Folders values or expanded environment variables are used.
 * Program and common files folders try an environment variable, then a CurrentVersion registry
 * value, then the folders under /opt. Path helpers make a path absolute by pure text and turn
 * device paths into usable ones through UNC prefixes, SystemRoot or the mount table. Failures set
 * the thread's last error and throw exceptions::error carrying that code.
 */
#include "core/files/known_folders.h"

#include <unistd.h>

#include <fstream>
#include <optional>
#include <vector>

#include "core/exceptions.h"
#include "core/files/files.h"
#include "core/process/os_version.h"
#include "core/registry/registry.h"
#include "core/text/text.h"
#include "platform/environment_strings.h"
#include "platform/host_paths.h"
#include "platform/last_error.h"
#include "platform/loaded_module.h"

namespace vrl::files {

namespace {

// Only a leading "/" makes a path absolute, and an empty path is not.
bool is_absolute(std::wstring_view path) { return !path.empty() && path.front() == L'/'; }

// An absolute path without its trailing separators; "/" (however many)
// stays "/", so that a folder joined below it stays absolute.
std::wstring without_trailing_separators(std::wstring_view path) {
  while (path.size() > 1 && path.back() == L'/') path.remove_suffix(1);
  return std::wstring(path);
}

// A variable that is missing, fails with a framework error or holds a relative path all give
// nothing.
std::optional<std::wstring> absolute_variable(std::wstring_view name) {
  try {
    std::wstring value = environment::get_environment_variable(name);
    if (is_absolute(value)) return without_trailing_separators(value);
  } catch (const exceptions::error&) {
  }
  return std::nullopt;
}

// An XDG base directory: its variable, else $HOME and the default below it.
std::optional<std::wstring> xdg_folder(std::wstring_view variable, std::wstring_view below_home) {
  // The variable wins when it holds an absolute path. Otherwise $HOME is joined with the default,
  // so XDG_CONFIG_HOME unset and HOME="/home/u/" gives "/home/u" joined with ".config".
  if (auto value = absolute_variable(variable)) return value;
  if (auto home = absolute_variable(L"HOME")) return join_path(*home, below_home);
  return std::nullopt;
}

// What the shell answers on Linux; nothing for a folder it cannot name.
std::optional<std::wstring> shell_folder(int folder) {
  // System folders go through system_folder so that the host prefix applies. Any other folder
  // gives nothing, leaving get_special_folder to try its fallbacks or throw.
  switch (folder) {
    case win::CSIDL_APPDATA:
      return xdg_folder(L"XDG_CONFIG_HOME", L".config");
    case win::CSIDL_LOCAL_APPDATA:
      return xdg_folder(L"XDG_DATA_HOME", L".local/share");
    case win::CSIDL_COMMON_APPDATA:
      return system_folder(L"/var/lib");
    case win::CSIDL_WINDOWS:
      return system_folder(L"/usr");
    case win::CSIDL_SYSTEM:
      return system_folder(L"/usr/lib");
    case win::CSIDL_PROGRAM_FILES:
    case win::CSIDL_PROGRAM_FILESX86:
      return system_folder(L"/opt");
    case win::CSIDL_PROGRAM_FILES_COMMON:
    case win::CSIDL_PROGRAM_FILES_COMMONX86:
      return system_folder(L"/opt/common");
    default:
      return std::nullopt;
  }
}

// A value that is not an absolute path names no folder of this machine and
// counts as missing.
std::wstring from_shell_folders_or_variable(std::wstring_view value_name,
                                            std::wstring_view variable, int csidl) {
  // Any std::exception from the registry read, and any relative value, fall through to the
  // environment variable. That path throws code 3 when it too has no absolute path.
  try {
    const std::wstring value = get_shell_folder_value(value_name);
    if (is_absolute(value)) return without_trailing_separators(value);
  } catch (const std::exception&) {
  }
  return expand_known_folder_variable(variable, csidl);
}

// Which environment variable, and which CurrentVersion value, names the
// folder for a platform. This process is never under WOW64.
struct folder_names {
  const wchar_t* variable;
  const wchar_t* value;
};

// Only a request for a platform other than the native one gets the suffixed names. Asking for x86
// on a 64-bit host gives "ProgramFiles(x86)" and "ProgramFilesDir (x86)". Asking for the native
// platform, or any other platform, gives the plain names.
folder_names names_for(environment::platform platform, bool common) {
  const environment::platform native = environment::os_version::native_platform();
  if (platform == environment::platform::x86 && native != environment::platform::x86) {
    return common ? folder_names{L"CommonProgramFiles(x86)", L"CommonFilesDir (x86)"}
                  : folder_names{L"ProgramFiles(x86)", L"ProgramFilesDir (x86)"};
  }
  if (platform == environment::platform::arm && native != environment::platform::arm) {
    return common ? folder_names{L"CommonProgramFiles(Arm)", L"CommonFilesDir (Arm)"}
                  : folder_names{L"ProgramFiles(Arm)", L"ProgramFilesDir (arm)"};
  }
  return common ? folder_names{L"CommonProgramFiles", L"CommonFilesDir"}
                : folder_names{L"ProgramFiles", L"ProgramFilesDir"};
}

// A value of the CurrentVersion key, or nothing when the store has no such
// key or value (Linux installations do not write them; an administrator or
// a test may). Other registry failures pass on.
std::optional<std::wstring> current_version_value(std::wstring_view name) {
  try {
    return registry::key(win::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion")
        .get_string(name);
  } catch (const registry::exceptions::key_not_exists&) {
    return std::nullopt;
  }
}

std::wstring program_folder(environment::platform platform, bool common) {
  const folder_names names = names_for(platform, common);
  // Values that are not absolute paths are passed over, as missing ones.
  try {
    const std::wstring value = environment::get_environment_variable(names.variable);
    if (is_absolute(value)) return without_trailing_separators(value);
  } catch (const exceptions::error& e) {
    // Only a missing variable moves on to the registry; any other failure of the variable read
    // propagates.
    if (e.code() != static_cast<int>(win::ERROR_ENVVAR_NOT_FOUND)) throw;
  }
  if (auto value = current_version_value(names.value); value && is_absolute(*value))
    return without_trailing_separators(*value);
  return system_folder(common ? L"/opt/common" : L"/opt");
}

// One mount: its source device and where it is mounted.
struct mount_entry {
  std::string source;
  std::string target;
};

// Undoes the octal escapes of the mount table ("\040" for a blank).
std::string unescape_mount_field(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// Each line's first two space-separated fields are the source and the mount point. A line with no
// space is skipped. With no second space, the target runs to the end of the line.
std::vector<mount_entry> read_mounts(const std::string& mounts) {
  std::vector<mount_entry> entries;
  std::ifstream in(mounts);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t first = line.find(' ');
    if (first == std::string::npos) continue;
    const std::size_t second = line.find(' ', first + 1);
    entries.push_back({unescape_mount_field(line.substr(0, first)),
                       unescape_mount_field(line.substr(first + 1, second - first - 1))});
  }
  return entries;
}

// The path with a mounted device's name in front replaced by its mount
// point; throws code 3 when no mounted device owns the path.
std::wstring mounted_device_path(const std::wstring& path, const std::string& mounts) {
  // Mounts are tried in table order and the first match wins. Sources that are not absolute paths,
  // such as pseudo file systems, cannot match.
  for (const mount_entry& mount : read_mounts(mounts)) {
    if (mount.source.empty() || mount.source.front() != '/') continue;
    const std::wstring device = wide_path(mount.source);
    // The device must be followed by a separator, so "/dev/sda1" does not claim "/dev/sda10/x".
    // The prefix match ignores case. "/dev/sda1/home/x" on a mount "/dev/sda1 /mnt/d" gives
    // "/mnt/d" joined with "home/x".
    if (path.size() <= device.size() || !nocase::istarts_with(path, device) ||
        (path[device.size()] != L'/' && path[device.size()] != L'\\'))
      continue;
    return join_path(wide_path(mount.target), std::wstring_view(path).substr(device.size() + 1));
  }
  // The code matters: device_path_to_dos_path treats it as a path it may fall back on when not
  // strict.
  win::set_last_error(win::ERROR_PATH_NOT_FOUND);
  throw exceptions::error(static_cast<int>(win::ERROR_PATH_NOT_FOUND),
                          "Unable to convert NT path '{}' to a volume GUID path!", path);
}

}  // namespace

std::wstring get_module_path() {
  // The address of this function makes the answer the file of the module that contains this code.
  const std::string path =
      platform::module_file_name(reinterpret_cast<const void*>(&get_module_path));
  if (path.empty()) {
    win::set_last_error(win::ERROR_MOD_NOT_FOUND);
    throw exceptions::error(static_cast<int>(win::ERROR_MOD_NOT_FOUND),
                            "Unable to get the path of the module!");
  }
  return wide_path(path);
}

std::wstring get_special_folder(int csidl) {
  // The flag bits are masked off before the folder is chosen. CSIDL_FLAG_CREATE creates
  // directories only for folders that shell_folder names.
  const int folder = csidl & ~win::CSIDL_FLAG_MASK;
  if (std::optional<std::wstring> path = shell_folder(folder)) {
    if ((csidl & win::CSIDL_FLAG_CREATE) != 0) create_directories(*path);
    return *path;
  }
  // Reached only when shell_folder gave nothing. These folders try the registry and then a
  // variable; any other folder throws E_INVALIDARG.
  switch (folder) {
    case win::CSIDL_APPDATA:
      return from_shell_folders_or_variable(L"AppData", L"%APPDATA%", csidl);
    case win::CSIDL_LOCAL_APPDATA:
      return from_shell_folders_or_variable(L"Local AppData", L"%LOCALAPPDATA%", csidl);
    case win::CSIDL_COMMON_APPDATA:
      return get_shell_folder_value(L"Common AppData");
    default:
      throw exceptions::error(static_cast<int>(win::E_INVALIDARG),
                              "Unable to retrieve a path of the known folder ({})!", csidl);
  }
}

std::wstring get_program_files_directory(environment::platform platform) {
  return program_folder(platform, false);
}

std::wstring get_common_files_directory(environment::platform platform) {
  return program_folder(platform, true);
}

// Works on text alone: "." and ".." are resolved without touching the file system or following
// links. A relative path is placed below the current directory.
std::wstring get_absolute_path(const std::wstring& path) {
  if (path.empty()) {
    win::set_last_error(win::ERROR_INVALID_PARAMETER);
    throw exceptions::error(static_cast<int>(win::ERROR_INVALID_PARAMETER),
                            L"Unable convert path '{}' to absolute!", path);
  }
  std::wstring full;
  if (!is_absolute(path)) {
    std::vector<char> cwd(4096);
    // The buffer starts at 4096 and doubles on ERANGE. Once it holds more than 1 MiB (after 2 MiB
    // is tried), or on any other errno, it throws with the code taken from errno.
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      if (errno != ERANGE || cwd.size() > (1u << 20)) {
        const int code = static_cast<int>(win::set_last_error_from_errno());
        throw exceptions::error(code, L"Unable convert path '{}' to absolute!", path);
      }
      cwd.resize(cwd.size() * 2);
    }
    full = wide_path(cwd.data());
    full.push_back(L'/');
  }
  full += path;

  std::vector<std::wstring_view> parts;
  const std::wstring_view all(full);
  // Running to start <= size also visits the text after a trailing "/". A ".." at the top stays at
  // the top: "/a/./b/../c//" gives "/a/c", and "/.." gives "/".
  for (std::size_t start = 0; start <= all.size();) {
    std::size_t end = all.find(L'/', start);
    if (end == std::wstring_view::npos) end = all.size();
    const std::wstring_view part = all.substr(start, end - start);
    if (part == L"..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != L".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::wstring result;
  for (const std::wstring_view part : parts) {
    result.push_back(L'/');
    result.append(part);
  }
  return result.empty() ? std::wstring(L"/") : result;
}

std::wstring device_path_to_dos_path(std::wstring path, bool strict, const std::string& mounts) {
  if (path.empty()) {
    win::set_last_error(win::ERROR_INVALID_PARAMETER);
    throw exceptions::error(static_cast<int>(win::ERROR_INVALID_PARAMETER));
  }
  static constexpr std::wstring_view unc_prefixes[] = {L"\\Device\\LanmanRedirector\\",
                                                       L"\\Device\\Mup\\"};
  static constexpr std::wstring_view system_root = L"\\SystemRoot\\";
  try {
    for (const std::wstring_view prefix : unc_prefixes) {
      // "\Device\Mup\srv\share" becomes "\\srv\share".
      if (nocase::istarts_with(path, prefix)) return L"\\\\" + path.substr(prefix.size());
    }
    if (nocase::istarts_with(path, system_root)) {
      return join_path(get_special_folder(win::CSIDL_WINDOWS),
                       std::wstring_view(path).substr(system_root.size()));
    }
    // The mount table defaults to self/mounts under the host's proc folder.
    return mounted_device_path(
        path, mounts.empty() ? platform::current_host_paths()->proc + "/self/mounts" : mounts);
  } catch (const exceptions::error& e) {
    // Only a path that is not found, and only when not strict, falls back to the GLOBALROOT form.
    // Every other error propagates.
    if (e.code() != static_cast<int>(win::ERROR_PATH_NOT_FOUND) || strict) throw;
    return L"\\\\.\\GLOBALROOT" + path;
  }
}

std::wstring system_folder(std::wstring_view path) {
  const std::string prefix = platform::current_host_paths()->folder_prefix;
  // With a prefix of "/host", "/opt" becomes "/host/opt".
  if (prefix.empty()) return std::wstring(path);
  return remove_trailing_separator(wide_path(prefix)) + std::wstring(path);
}

std::wstring get_shell_folder_value(std::wstring_view name) {
  return registry::key(win::HKEY_LOCAL_MACHINE,
                       L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders")
      .get_string(name);
}

std::wstring expand_known_folder_variable(std::wstring_view variable, int csidl) {
  const std::wstring value = win::expand_environment_strings(variable);
  // An undefined variable stays "%NAME%"; a relative value names no folder.
  if (!is_absolute(value)) {
    win::set_last_error(win::ERROR_PATH_NOT_FOUND);
    throw exceptions::error(static_cast<int>(win::ERROR_PATH_NOT_FOUND),
                            "Unable to retrieve a path of the known folder ({})!", csidl);
  }
  // A defined "%APPDATA%" of "/home/u/data/" gives "/home/u/data".
  return without_trailing_separators(value);
}

}  // namespace vrl::files
