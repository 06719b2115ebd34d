// Where things are on this machine: the program's own file, the folders
// Windows knows as shell folders, absolute paths and device paths.
//
// The shell folders map to Linux folders (the XDG base directories and
// fixed system folders):
//
//   CSIDL_APPDATA                  $XDG_CONFIG_HOME, else $HOME/.config
//   CSIDL_LOCAL_APPDATA            $XDG_DATA_HOME, else $HOME/.local/share
//   CSIDL_COMMON_APPDATA           /var/lib
//   CSIDL_PROGRAM_FILES(X86)       /opt
//   CSIDL_PROGRAM_FILES_COMMON(X86) /opt/common
//   CSIDL_WINDOWS                  /usr      (where the system is installed)
//   CSIDL_SYSTEM                   /usr/lib  (the system's libraries)
//
// XDG values that are not absolute paths are ignored, as the XDG
// base-directory rules ask; without $HOME the user folders cannot be named and
// the fallbacks below answer. The fixed system folders move under the
// folder prefix of platform/host_paths.h (which only test programs set, to
// a temporary folder). Every folder answered is an absolute path, without a trailing
// separator unless it is "/" itself ($HOME=/ gives "/.config"); values of
// the environment or the registry that are not absolute count as missing.
// Any thread; the environment must not change while they read it.
#pragma once

#include <string>
#include <string_view>

#include "core/process/environment.h"

namespace vrl::files {

// The file of the module that contains this code (the executable, or the
// shared library the framework was linked into). Throws "Unable to get the
// path of the module!" when it cannot be named.
std::wstring get_module_path();

// The folder of a CSIDL value (flag bits allowed; CSIDL_FLAG_CREATE creates
// it, 0700). When the Linux mapping cannot answer: CSIDL_APPDATA and
// CSIDL_LOCAL_APPDATA read the "AppData" / "Local AppData" value of the
// shell-folders key and then expand "%APPDATA%" / "%LOCALAPPDATA%";
// CSIDL_COMMON_APPDATA reads "Common AppData". A folder without a mapping
// throws E_INVALIDARG "Unable to retrieve a path of the known folder ({})!"
// with the CSIDL as passed.
std::wstring get_special_folder(int csidl);

// The program-files and common-files folders for a platform: the Windows
// environment variable the platform names ("ProgramFiles(x86)" and so on)
// when it is set, else the matching value of HKLM
// "SOFTWARE\Microsoft\Windows\CurrentVersion" when the registry store holds
// one, else /opt and /opt/common (the same for every platform).
std::wstring get_program_files_directory(environment::platform platform);
std::wstring get_common_files_directory(environment::platform platform);

// The path made absolute against the working directory, with "." and ".."
// resolved lexically (links are not followed). No length limit. Throws
// "Unable convert path '{}' to absolute!" for an empty path (87) or when the
// working directory cannot be read.
std::wstring get_absolute_path(const std::wstring& path);

// Rewrites the leading device part of a path into a path a user can open,
// replacing only that prefix:
//   "\Device\LanmanRedirector\" and "\Device\Mup\"   "\\" (a UNC path)
//   "\SystemRoot\"                                  the CSIDL_WINDOWS folder and "/"
//   a mounted block device ("/dev/sda1/x" or "\")   its first mount point ("/x")
// An empty path throws code 87. When no rule applies, strict throws code 3;
// otherwise the result is "\\.\GLOBALROOT" followed by the path. The mount
// table is read from `mounts` (tests pass a fixture), "" for self/mounts of
// the host's /proc (platform/host_paths.h).
std::wstring device_path_to_dos_path(std::wstring path, bool strict,
                                     const std::string& mounts = {});

// The value of the system folder `path` ("/var/lib", "/opt", "/tmp") with
// the folder prefix of platform/host_paths.h (test programs only) in front
// when it is set.
std::wstring system_folder(std::wstring_view path);

// The value `name` of the key "Shell Folders" under HKLM
// "SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer". Throws vrl::exceptions::error when the
// store has no such value.
std::wstring get_shell_folder_value(std::wstring_view name);
// `variable` ("%APPDATA%") expanded. An undefined variable, or one that is
// not an absolute path, throws code 3 "Unable to retrieve a path of the
// known folder ({})!" with `csidl`.
std::wstring expand_known_folder_variable(std::wstring_view variable, int csidl);

}  // namespace vrl::files
