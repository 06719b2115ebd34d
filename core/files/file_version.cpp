// The version resource of a file (part of core/files/files.h).
#include <sys/stat.h>
#include <unistd.h>

#include <exception>

#include "core/exceptions.h"
#include "core/files/files.h"
#include "core/process/resources.h"
#include "core/process/version_resource.h"
#include "core/text/format.h"
#include "platform/last_error.h"
#include "platform/posix_io.h"
#include "platform/process_protection.h"

namespace vrl::files {

namespace {

// Adapts an open file_handle to byte_source so the PE parser can read it at any offset; it only
// refers to the handle, which must outlive it.
class file_source final : public byte_source {
 public:
  explicit file_source(const file_handle& file) : file_(file) {}
  std::ptrdiff_t read(std::uint64_t offset, void* buffer, std::size_t size) const override {
    // A negative count is a failure; the last error is set from errno first, so callers see a
    // Win32-style code.
    const std::ptrdiff_t got = platform::read_at(file_.fd(), offset, buffer, size);
    if (got < 0) win::set_last_error_from_errno();
    return got;
  }

 private:
  const file_handle& file_;
};

// The running program is an ELF file: its version block is the embedded one.
bool is_running_program(const file_handle& file) {
  // Compares device and inode of /proc/self/exe with the open file; if either stat fails the
  // answer is false, and the file is then parsed as a PE image.
  struct stat self {};
  struct stat other {};
  return ::stat("/proc/self/exe", &self) == 0 && ::fstat(file.fd(), &other) == 0 &&
         self.st_dev == other.st_dev && self.st_ino == other.st_ino;
}

// GetFileVersionInfoW: the file's version block. A failure throws `message`
// with its Win32 code.
std::vector<std::uint8_t> read_version_resource(const std::wstring& path, std::string message) {
  try {
    const file_handle file = open_file(path);
    // For the running program, the block is copied from the program's own embedded resource table
    // instead of parsing the file.
    if (is_running_program(file)) {
      const std::span<const std::uint8_t> block = find_resource(version_resource_id, rt_version);
      return {block.begin(), block.end()};
    }
    return find_pe_version_resource(file_source(file));
  } catch (const exceptions::error& e) {
    throw exceptions::error(e.code(), std::move(message));
  }
}

// Case-insensitive suffix test: "a.SYS" matches, while "sys" is too short and never does.
bool ends_with_sys(const std::wstring& path) {
  return path.size() >= 4 &&
         nocase::iequals(std::wstring_view(path).substr(path.size() - 4), L".sys");
}

// A driver is read from a temporary copy, which `copy` holds until the
// caller is done. Returns the path to read.
std::wstring readable_path(const std::wstring& path, temp_file& copy, const char* ppl_message,
                           const std::function<bool()>& stop = {}) {
  // Other paths are read in place, and `copy` stays empty.
  if (!ends_with_sys(path)) return path;
  // A protected process light refuses with code -1 and a message naming the path.
  if (systools::is_protected_process_light())
    throw exceptions::error(-1, vrl::format_runtime(ppl_message, path));
  // Move assignment removes any file `copy` held before taking the new one.
  copy = make_temp_file(get_temp_directory(), L"vrl", L"tmp");
  if (!copy_file(path, copy.path(), stop))
    throw exceptions::error(-1, "Unable to make a .sys copy");
  return copy.path();
}

}  // namespace

file_version get_file_version(const std::wstring& path, const std::function<bool()>& stop) {
  try {
    // Declared before `source` so the driver copy lives until the function returns, past the read
    // of its block.
    temp_file copy;
    const std::wstring source =
        readable_path(path, copy, "Cannot query a .sys file version from PPL process '{}'", stop);
    const std::optional<fixed_file_info> fixed =
        version_block(read_version_resource(source, "GetFileVersionInfoSizeW")).fixed_info();
    // A block without fixed info reports ERROR_RESOURCE_TYPE_NOT_FOUND both as the last error and
    // as the thrown code.
    if (!fixed) {
      win::set_last_error(win::ERROR_RESOURCE_TYPE_NOT_FOUND);
      throw exceptions::error(static_cast<int>(win::ERROR_RESOURCE_TYPE_NOT_FOUND),
                              "VerQueryValueW");
    }
    if (fixed->signature != fixed_file_info_signature) {
      // The code thrown is the last error already in force, which this branch does not set.
      throw exceptions::error(static_cast<int>(win::get_last_error()),
                              "VerQueryValueW signature is invalid");
    }
    return file_version::from_dwords(fixed->file_version_ms, fixed->file_version_ls);
  } catch (const std::exception&) {
    // Every std::exception, including those thrown above, is rethrown nested in an error with code
    // -1 naming the path.
    std::throw_with_nested(exceptions::error(-1, "get_version: '{}'", path));
  }
}

// Unlike get_file_version, there is no stop callback, and errors propagate without being wrapped.
std::vector<file_version_info> get_file_version_info(const std::wstring& path) {
  temp_file copy;
  const std::wstring source =
      readable_path(path, copy, "Cannt query a .sys file version info from PPL process '{}'");
  const version_block block(
      read_version_resource(source, vrl::format("GetFileVersionInfoSizeW '{}'", path)));
  const auto translations = block.translations();
  // A missing translation table throws; an empty table yields an empty vector.
  if (!translations) {
    win::set_last_error(win::ERROR_RESOURCE_TYPE_NOT_FOUND);
    throw exceptions::error(static_cast<int>(win::ERROR_RESOURCE_TYPE_NOT_FOUND),
                            "VerQueryValueW '{}'", path);
  }
  std::vector<file_version_info> records;
  // One record per translation, in table order.
  for (const auto& [language, code_page] : *translations) {
    file_version_info info;
    info.language = language;
    info.code_page = code_page;
    // Keys use four lowercase hex digits each for language and code page; for example, 0x0409 and
    // 0x04b0 give "\StringFileInfo\040904b0\CompanyName". A missing string becomes empty.
    const auto value = [&](const wchar_t* name) {
      return block
          .query_string(vrl::wformat(L"\\StringFileInfo\\{:04x}{:04x}\\{}", info.language,
                                     info.code_page, name))
          .value_or(std::wstring());
    };
    info.company_name = value(L"CompanyName");
    info.product_name = value(L"ProductName");
    info.product_version = value(L"ProductVersion");
    info.file_description = value(L"FileDescription");
    info.file_version = value(L"FileVersion");
    info.original_filename = value(L"OriginalFilename");
    info.internal_name = value(L"InternalName");
    info.legal_copyright = value(L"LegalCopyright");
    info.legal_trademarks = value(L"LegalTrademarks");
    info.comments = value(L"Comments");
    info.private_build = value(L"PrivateBuild");
    info.special_build = value(L"SpecialBuild");
    info.product_id = value(L"ProductId");
    records.push_back(std::move(info));
  }
  return records;
}

}  // namespace vrl::files
