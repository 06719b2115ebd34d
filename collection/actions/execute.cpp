#include "collection/actions/execute.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collection/engine/archive_registry.h"
#include "collection/engine/dispatch_tables.h"
#include "collection/engine/item_failure.h"
#include "collection/engine/log_source.h"
#include "collection/engine/plan_variables.h"
#include "collection/engine/run_context.h"
#include "collection/engine/xml_processor.h"
#include "collection/zip/lzma_packer.h"
#include "core/exceptions.h"
#include "core/files/files.h"
#include "core/process/child_process.h"
#include "core/process/command_line.h"
#include "core/process/resources.h"
#include "core/text/text.h"
#include "platform/environment_user.h"
#include "platform/host_paths.h"
#include "platform/last_error.h"
#include "platform/program_variables.h"
#include "platform/unicode.h"
#include "platform/win32.h"

namespace vrl::support_fwk {
namespace {

constexpr std::wstring_view kBinPrefix = L"%IDR_BIN_";
constexpr std::wstring_view kOutputPlaceholder = L"%OutputFilePath%";
// What a leaf keeps of a command's output.
constexpr std::size_t kLeafOutputLimit = 4095;

std::atomic<std::int64_t> g_timeLimitMs{5 * 60 * 1000};

[[noreturn]] void failSystem(const char* what) {
  const int code = static_cast<int>(win::set_last_error_from_errno());
  throw exceptions::error(code, what);
}

// The bytes in a memory file sealed against every change, reopened
// read-only so that no writable descriptor remains (execve refuses a file
// open for writing).
files::file_handle sealedMemoryFile(const std::wstring& name,
                                    const std::vector<std::uint8_t>& bytes) {
  const files::file_handle writable(
      ::memfd_create(to_utf8(name).c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING), name);
  if (!writable.valid()) failSystem("Unable to create memory file!");
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(writable.fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) failSystem("Unable to write memory file!");
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(writable.fd(), 0500) != 0 ||
      ::fcntl(writable.fd(), F_ADD_SEALS,
              F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    failSystem("Unable to seal memory file!");
  const std::string proc = "/proc/self/fd/" + std::to_string(writable.fd());
  const int readable = ::open(proc.c_str(), O_RDONLY | O_CLOEXEC);
  if (readable < 0) failSystem("Unable to reopen memory file!");
  files::file_handle tool(readable, {});
  tool.set_path(L"/proc/self/fd/" + std::to_wstring(readable));
  return tool;
}

void expandEach(std::vector<std::wstring>& arguments) {
  for (std::wstring& argument : arguments)
    argument = Environment::instance()->expandPath(argument.c_str());
}

// Runs the command under the limit and the run's cancel flag, in `directory`
// when it is not empty. Logs "execute" with `shownAs`, or with the
// arguments when it is null.
std::uint32_t run(std::vector<std::wstring> arguments, std::vector<std::uint8_t>* output,
                  const std::wstring* shownAs, std::size_t outputLimit = SIZE_MAX,
                  const std::wstring& directory = {},
                  std::optional<std::vector<std::string>> environment = std::nullopt) {
  if (arguments.empty())
    throw exceptions::error(win::ERROR_INVALID_PARAMETER, "execute: no command");
  systools::process child(std::move(arguments),
                          static_cast<std::uint32_t>(ExecuteTimeLimit().count()));
  if (!directory.empty()) child.current_directory(directory);
  if (environment) child.environment(std::move(*environment));
  log::log_stream(log::level::info, engine_log_source)
      << "execute '" << (shownAs != nullptr ? *shownAs : child.display_text()) << "'";
  child.cancel_when(CurrentRun().CancelCheck());
  if (output != nullptr) child.capture_stdout(*output).stdout_limit(outputLimit);
  return child.run();
}

// The package folder (ending in "/", or empty) and the entry name of
// archiveFilePath. The plan writes its package paths the Windows way
// ("Dobrin\Runvale.exec"): there "\" separates folders, as "/" does.
std::pair<std::wstring, std::wstring> archiveName(const std::wstring& archiveFilePath) {
  std::wstring entry = archiveFilePath;
  std::replace(entry.begin(), entry.end(), L'\\', L'/');
  const std::size_t split = entry.rfind(L'/');
  if (split == std::wstring::npos) return {std::wstring(), entry};
  return {entry.substr(0, split + 1), entry.substr(split + 1)};
}

// Adds `file` under archiveFilePath and sets the leaf on success.
std::uint32_t archive(const std::wstring& file, const std::wstring& archiveFilePath, cLeaf& leaf) {
  const auto [folder, name] = archiveName(archiveFilePath);
  const std::uint32_t result = AddFileToArchive(name.c_str(), file.c_str(), folder.c_str());
  if (result == 0) leaf.SetText(archiveFilePath);
  return result;
}

// The run's own folder, never the user's shared temporary one, where a
// planted name would cost the run its output. Outside a generation there
// is none: never fall back to "/".
std::wstring runFolder() {
  std::wstring folder = CurrentRun().temporaryFolder();
  if (folder.empty())
    throw exceptions::error(win::ERROR_PATH_NOT_FOUND, "execute: no temporary folder");
  return folder;
}

// "%OutputFilePath%" replaced by a new name in `folder`; the path there.
std::wstring outputFileIn(const std::wstring& folder, std::vector<std::wstring>& arguments) {
  for (std::wstring& argument : arguments) {
    const std::size_t at = argument.find(kOutputPlaceholder);
    if (at == std::wstring::npos) continue;
    // A name in the run's private folder, where nobody else can make one;
    // the tool creates the file, so one that writes nothing leaves nothing.
    // The tool runs in that folder and gets the bare name: the folder's
    // own path means it in this process only.
    const std::wstring made = files::make_unique_file_name(folder, L"vrl", L"tmp");
    files::delete_file(made);
    std::wstring name = files::get_file_name(made);
    const std::size_t after = at + kOutputPlaceholder.size();
    if (after < argument.size() && argument[after] == L'.') {
      const std::size_t blank = argument.find(L' ', after);
      const std::size_t end = blank == std::wstring::npos ? argument.size() : blank;
      name += argument.substr(after, end - after);
      argument.erase(after, end - after);
    }
    for (std::wstring& each : arguments) replace_all_w(each, kOutputPlaceholder, name);
    return join_path(folder, name);
  }
  throw exceptions::error(-1, "Files::createOutputFilePath placeholder not found");
}

}  // namespace

std::uint16_t ResourceIdString(std::wstring_view name) noexcept {
  static constexpr struct {
    std::wstring_view name;
    std::uint16_t id;
  } table[] = {{L"IDR_BIN_RUNVALE", 210}};
  for (const auto& row : table)
    if (row.name == name) return row.id;
  return 0;
}

UnpackedTool Files::extractResource(std::vector<std::wstring>& arguments) {
  std::wstring name;
  bool found = false;
  for (const std::wstring& argument : arguments) {
    const std::size_t start = argument.find(kBinPrefix);
    if (start == std::wstring::npos) continue;
    const std::size_t end = argument.find(L'%', start + 1);
    if (end == std::wstring::npos)
      throw exceptions::error(-1, "Files::extractResource end of bin prefix not found");
    name = argument.substr(start + 1, end - start - 1);
    found = true;
    break;
  }
  if (!found) throw exceptions::error(-1, "Files::extractResource bin prefix not found");
  const std::uint16_t id = ResourceIdString(name);
  if (id == 0) {
    throw exceptions::error(static_cast<int>(win::ERROR_RESOURCE_NAME_NOT_FOUND),
                            "Files::extractResource unknown resource '{}'", name);
  }
  const std::span<const std::uint8_t> packed = files::find_resource(id, L"BIN");
  const std::vector<std::uint8_t> bytes =
      packers::lzma_packer(9, 0x800000).decompress_to_buffer(packed.data(), packed.size());
  UnpackedTool tool(sealedMemoryFile(name, bytes));
  for (std::wstring& argument : arguments) replace_all_w(argument, L"%" + name + L"%", tool.path());
  return tool;
}

std::wstring Files::createOutputFilePath(std::vector<std::wstring>& arguments) {
  return outputFileIn(runFolder(), arguments);
}

void SetExecuteTimeLimit(std::chrono::milliseconds limit) { g_timeLimitMs.store(limit.count()); }

std::chrono::milliseconds ExecuteTimeLimit() {
  return std::chrono::milliseconds(g_timeLimitMs.load());
}

std::uint32_t ExecuteAndArchiveOutputFile(const std::wstring& commandLine,
                                          const std::wstring& archiveFilePath, cLeaf& leaf) {
  std::vector<std::wstring> arguments = split_command_line(commandLine.c_str());
  UnpackedTool tool;
  const bool packed = std::any_of(arguments.begin(), arguments.end(), [](const std::wstring& a) {
    return a.find(kBinPrefix) != std::wstring::npos;
  });
  if (packed) tool = Files::extractResource(arguments);
  const std::wstring folder = runFolder();
  // The file as the package would name it, where the run cannot save it.
  const auto noteUnsaved = [&](std::uint32_t reason) {
    const auto [archiveFolder, name] = archiveName(archiveFilePath);
    CurrentRun().NoteUnsaved(unicode::utf8_to_wide(unicode::wide_to_utf8(archiveFolder + name)),
                             reason);
  };
  files::temp_file output;
  try {
    output = files::temp_file(outputFileIn(folder, arguments));
  } catch (const exceptions::error& e) {
    // The output's name could not be reserved: its Win32 code is all that is
    // left of the errno, and 112 is only a full disk (no space or no inode).
    if (e.code() == static_cast<int>(win::ERROR_DISK_FULL)) noteUnsaved(win::ERROR_DISK_FULL);
    throw;
  }
  expandEach(arguments);
  // Root with another user's environment: a packed tool of ours reads that
  // user's folders with that user's rights, which an exec does not carry
  // over, so it is told whose they are (platform/environment_user.h).
  std::optional<std::vector<std::string>> environment;
  if (const platform::environment_user* user = platform::environment_user_in_force();
      packed && user != nullptr) {
    // Its HOME is the user's, which the process keeps for its own reads
    // (platform/program_variables.h).
    environment = platform::environment_with_kept_folders();
    arguments.push_back(L"/asuser");
    // No one's: a value the tool cannot take leaves the user's folders out.
    arguments.push_back(user->identity
                            ? unicode::utf8_to_wide(platform::fs_identity_text(*user->identity))
                            : std::wstring(L"none"));
  }
  // Where a test program moved the system folders, the tool reads them there
  // too; it never takes them from its environment.
  if (const std::string prefix = platform::current_host_paths()->folder_prefix;
      packed && !prefix.empty()) {
    arguments.push_back(L"/prefix");
    arguments.push_back(unicode::path_to_wide(prefix));
  }
  const std::uint32_t exitCode =
      run(std::move(arguments), nullptr, nullptr, SIZE_MAX, folder, std::move(environment));
  // A packed tool of ours says why it wrote no report: its disk had no
  // space left (3), answered an I/O error (4), or a limit refused it (5 the
  // file size, 6 descriptors). The run names the file.
  const std::uint32_t unsaved = !packed         ? 0
                                : exitCode == 3 ? win::ERROR_DISK_FULL
                                : exitCode == 4 ? win::ERROR_IO_DEVICE
                                : exitCode == 5 ? win::ERROR_FILE_TOO_LARGE
                                : exitCode == 6 ? win::ERROR_TOO_MANY_OPEN_FILES
                                                : 0;
  if (unsaved != 0) noteUnsaved(unsaved);
  return archive(output.path(), archiveFilePath, leaf);
}

std::uint32_t ExecuteAndArchiveStdout(const std::wstring& commandLine,
                                      const std::wstring& archiveFilePath, cLeaf& leaf) {
  std::vector<std::wstring> arguments = split_command_line(commandLine.c_str());
  expandEach(arguments);
  std::vector<std::uint8_t> output;
  run(std::move(arguments), &output, nullptr);
  const auto [folder, name] = archiveName(archiveFilePath);
  const std::uint32_t result =
      AddOwnFile(CurrentRun(), name, folder,
                 std::string_view(reinterpret_cast<const char*>(output.data()), output.size()));
  if (result == 0) leaf.SetText(archiveFilePath);
  return result;
}

std::uint32_t ExecuteToLeaf(const std::wstring& commandLine, cLeaf& leaf) {
  std::vector<std::uint8_t> output;
  run(split_command_line(commandLine.c_str()), &output, &commandLine, kLeafOutputLimit);
  const std::string_view text(reinterpret_cast<const char*>(output.data()), output.size());
  leaf.SetText(unicode::utf8_to_wide(text.substr(0, text.find('\0'))));
  return 0;
}

std::unique_ptr<cLeaf> MakeExecuteLeaf(const XmlNode& item, cNode* folder) {
  const std::wstring* command = item.getAttribute(L"commandLine");
  auto leaf = std::make_unique<cLeaf>();
  leaf->SetShortDesc(command != nullptr ? command->c_str() : L"");
  leaf->SetStatus(0);
  if (folder != nullptr) folder->SetStatus(0);
  return leaf;
}

namespace {

// The output of an item that names one, where the run could not make it.
void noteUnsaved(const std::wstring* archiveFilePath, std::uint32_t reason) {
  if (reason == 0 || archiveFilePath == nullptr) return;
  const auto [folder, name] = archiveName(*archiveFilePath);
  CurrentRun().NoteUnsaved(unicode::utf8_to_wide(unicode::wide_to_utf8(folder + name)), reason);
}

}  // namespace

void RunExecuteItem(const XmlNode& item, cLeaf& leaf) {
  const std::wstring* command = item.getAttribute(L"commandLine");
  const std::wstring commandLine = command != nullptr ? *command : std::wstring();
  const std::wstring* archiveFilePath = item.getAttribute(L"archiveFilePath");
  try {
    if (archiveFilePath == nullptr) {
      ExecuteToLeaf(commandLine, leaf);
    } else if (const std::size_t redirect = commandLine.find(L'>');
               redirect != std::wstring::npos) {
      ExecuteAndArchiveStdout(commandLine.substr(0, redirect), *archiveFilePath, leaf);
    } else {
      ExecuteAndArchiveOutputFile(commandLine, *archiveFilePath, leaf);
    }
  } catch (const exceptions::fatal&) {
    throw;
  } catch (const exceptions::error& e) {
    log::log_exception(engine_log_source, e);
    // A tool that could not be run or waited for, or its output saved, for
    // lack of a descriptor, memory or a process, or past the file-size
    // limit: the run names what the package lacks. (A tool the machine
    // lacks is not named.)
    noteUnsaved(archiveFilePath, UnsavedReasonOfCode(static_cast<std::uint32_t>(e.code())));
  } catch (const std::exception& e) {
    log::log_exception(engine_log_source, e);
    noteUnsaved(archiveFilePath, ReasonOfFailure(std::current_exception()));
  }
}

std::unique_ptr<cNode> ExecuteAction(const XmlNode& item, cNode* folder) {
  std::unique_ptr<cLeaf> leaf = MakeExecuteLeaf(item, folder);
  RunExecuteItem(item, *leaf);
  return leaf;
}

void RegisterExecuteAction(DispatchTables& tables) {
  // The leaf now, the tool on a worker: a tool may take minutes, and the
  // category's other items should not wait for it.
  tables.AddAction(
      L"execute", false,
      [](XmlProcessor& processor, const XmlNode& item, cNode* folder) -> std::unique_ptr<cNode> {
        std::unique_ptr<cLeaf> leaf = MakeExecuteLeaf(item, folder);
        // Outside a tree the leaf is dropped at once: the run keeps its own.
        processor.RunOnWorkerForLeaf(folder != nullptr ? leaf.get() : nullptr,
                                     [item](cLeaf& own) { RunExecuteItem(item, own); });
        return leaf;
      });
}

}  // namespace vrl::support_fwk
