// The file operations of the product state (installer files, framework and
// cache ini files, marker files, product-information files), in one place
// so that tests can make any of them fail.
//
// Times are FILETIME ticks: 100 ns since 1601-01-01 UTC. Every function may
// be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/files/ini.h"
#include "platform/win32.h"

namespace vrl::product_files {

struct file_attributes {
  bool directory = false;
  std::uint64_t last_write = 0;  // FILETIME ticks
};

// GetFileAttributesExW: none when the path cannot be examined (last error
// set). Follows symbolic links.
std::optional<file_attributes> query_attributes(const std::wstring& path);

// The path names something that is not a directory.
bool is_file(const std::wstring& path);

// IniFile::load; false with the last error as the load left it (a writer
// holding its lock past the deadline: ERROR_LOCK_VIOLATION).
bool load_ini(ini::IniFile& file, const std::wstring& path);

// The whole file; none when it cannot be read (last error set).
std::optional<std::string> read_file(const std::wstring& path);

// Replaces the file with `bytes` (files::set_file_content: parents created,
// the old content kept on failure). Throws exceptions::error.
void write_file(const std::wstring& path, const std::vector<std::uint8_t>& bytes);

// Renames the file to a new name beside it ("<name>.unusable-<16 hex
// digits>", never replacing anything) and returns that name. Throws
// exceptions::error when it cannot.
std::wstring move_aside(const std::wstring& path, std::wstring_view reason);

// FILETIME ticks of a POSIX time.
std::uint64_t filetime_from_unix(std::int64_t seconds, std::uint32_t nanoseconds);

enum class operation { attributes, load, read, write, move };

// Makes an operation fail with the Win32 code the hook answers (0: run it
// normally); null removes the hook. Tests only.
void set_fault_ForTesting(std::function<win::DWORD(operation, const std::wstring& path)> hook);

// How long load_ini waits for a writer's lock; zero restores the reader's
// default. Tests only.
void set_load_timeout_ForTesting(std::chrono::milliseconds timeout);

}  // namespace vrl::product_files
