// The user's settings file "Support.ini" and the option reads behind the
// support job, the wizard and its options dialog. All keys live in section
// "Common"; nothing is cached: every read goes to the file, so a change by the
// options dialog counts at the next job.
//
// The file lies directly in $XDG_CONFIG_HOME (no subfolder). Its path is
// fixed once at start-up by InitSettingsFile(); before that (and in tests
// that do not call it) the readers see the built-in defaults and writes fail.
// Writes create the missing folders first (mode 0700): on a fresh account
// $XDG_CONFIG_HOME may not exist yet. A write that fails changes nothing and
// is not reported, as none of the writers can do anything about it.
//
// Run as root (perhaps with another user's environment), the file is read
// and written only through its folder as root's walk opened it (a link on
// the way is followed only within its owner's own folders; reads make
// nothing) and held from then on, and a link named "Support.ini" is never
// followed. With another user's environment the walk, the reads and the
// writes have that user's rights (platform/environment_user.h), also for a
// folder XDG_CONFIG_HOME names directly. Where the walk refuses, the
// settings keep their defaults, nothing is written, and the log says why
// once.
//
// Every function may be called from any thread; the path must be set before
// other threads start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vrl {

// The package flag that the job keeps for itself: upload the package without
// being asked. The engine's own bits are support_fwk::PackageFlag.
inline constexpr std::uint32_t kPackageAutoSend = 0x40;

// $XDG_CONFIG_HOME + "/Support.ini", remembered for every reader and handed
// to the endpoint table (section "Services"). Main thread, at start-up.
void InitSettingsFile();
// Sets the path directly (tests, and InitSettingsFile).
void SetSettingsFile(std::wstring path);
// The path; empty until set.
std::wstring SettingsFile();

// Brand 4 of the installed-product descriptor: never uploads, sends no usage
// event, minidumps off by default. Read once per process.
bool IsVelquistBrand();
// The same, read anew (tests that change the product record).
void ResetVelquistBrandForTesting();

// The five switches of the options dialog, in its order.
struct OptionValues {
  bool systemInfo = true;
  bool systemLog = true;
  bool minidumps = true;
  bool fullDumps = false;
  bool autoSend = true;
};

// The switches as stored, missing keys with their defaults ("Minidumps" 0
// for brand 4); for brand 4 "AutoSend" is not read and is off. Any non-zero
// leading number counts as on.
OptionValues ReadOptions(bool velquist);
// Writes all five keys as "1" or "0", in the dialog's order.
void WriteOptions(const OptionValues& values);
// Whether a finished package is sent without being asked: never for brand 4.
bool AutoSendEnabled(bool velquist);

// The package flags of the stored options, without the later-run part of
// kPackageAutoSend: silent mode forces info, logs and UI resources on and adds
// support_fwk::PackageSilent.
std::uint32_t ReadOptionFlags(bool silent, bool velquist);
// The names of the set bits in ascending order, joined by ","; "none".
std::string OptionFlagNames(std::uint32_t flags);

// The e-mail the wizard starts with: the command line's when not empty, else
// the stored "Email" when not empty, else "AccountEmail" of the product's
// own settings file when the product's "DataFolder" can be read (even when
// empty), else empty.
std::wstring InitialEmail(const std::wstring& commandLineEmail);
void SaveEmail(const std::wstring& email);

// "LatestPackage": the last package's full path, whole (no length cut).
std::wstring ReadLatestPackage();
void WriteLatestPackage(const std::wstring& path);

// The last package as the wizard shows it: none when "LatestPackage" is
// empty, names no regular file, or its modification time cannot be read.
struct LastPackage {
  std::wstring path;
  std::wstring url;           // FileUrl(path)
  std::int64_t modified = 0;  // seconds since 1970, UTC
};
std::optional<LastPackage> FindLastPackage();

// "file://" + the absolute path with every byte outside the unreserved set
// and "/" percent-encoded (UTF-8; a name byte that is not UTF-8 keeps its own
// value), so blanks, "#", "?" and "%" in names survive.
std::wstring FileUrl(std::wstring_view absolutePath);

}  // namespace vrl
