/*
 * Gathers two kinds of product evidence for a collection run. Crash dump files from the data
 * folder's log folder go into the run's package. A protection check writes folder sizes and
 * write/delete test results into the item tree. Folder paths come from a "ProgramFolder" or
 * "DataFolder" leaf in the category tree when it holds an absolute path, else from the product's
 * own lookups, and the probe file and probe keys are made only where nothing stands yet and are
 * then removed.
 */
#include "collection/collectors/protection_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "collection/collectors/internal/append_node.h"
#include "collection/engine/archive_registry.h"
#include "collection/engine/dispatch_tables.h"
#include "collection/engine/run_context.h"
#include "collection/engine/xml_processor.h"
#include "collection/zip/source_file.h"
#include "core/exceptions.h"
#include "core/files/files.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/unicode.h"
#include "platform/unique_fd.h"
#include "product/product_keys.h"

namespace vrl::support_fwk {
namespace {

using internal::AppendNode;

// A "Delete Test" leaf is written only after a write that succeeded (code 0), since no delete is
// tried otherwise; a failed write leaves the single "Write Test" leaf.
void add_results(cNode& folder, std::uint32_t write, std::uint32_t remove) {
  AppendNode<cLeaf>(folder, L"Write Test").SetUInt32(write);
  if (write == 0) AppendNode<cLeaf>(folder, L"Delete Test").SetUInt32(remove);
}

// The full text of a leaf found in the tree (no display cut), or none.
std::optional<std::wstring> folder_from_tree(const cNode* root, const wchar_t* name) {
  if (root == nullptr) return std::nullopt;
  const cNode* node = root->FindByText(name);
  // Only a node of kind 3, the kind read as a leaf, carries a value; a folder or a name not found
  // gives none.
  if (node == nullptr || node->GetKind() != 3) return std::nullopt;
  const auto& leaf = static_cast<const cLeaf&>(*node);
  if (leaf.ValueType() == TextValue) {
    const auto& bytes = leaf.Value();
    // A text value is held as UTF-16LE bytes, decoded whole and then cut at the first NUL so a
    // stored terminator does not end up in the path; with no NUL, find gives npos and min keeps
    // the full length.
    std::wstring text = unicode::utf16le_path_to_wide(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    text.resize(std::min(text.find(L'\0'), text.size()));
    return text;
  }
  // Any other value type is rendered as text, which must still pass is_absolute in find_folder.
  return leaf.FormatValue();
}

// An absolute path: an empty or relative folder would probe and measure
// "/test" or the working folder.
bool is_absolute(const std::wstring& folder) { return !folder.empty() && folder.front() == L'/'; }

// The leaf's folder, else the product's; none when neither is known.
template <typename ProductFolder>
std::optional<std::wstring> find_folder(const cNode* root, const wchar_t* name,
                                        ProductFolder product_folder) {
  // A tree leaf wins only with an absolute path; an empty or relative one falls through to the
  // product's folder.
  if (auto text = folder_from_tree(root, name); text && is_absolute(*text)) return text;
  // A product lookup that throws counts as unknown, so the caller records a missing path instead
  // of failing the whole check.
  try {
    std::wstring folder = product_folder();
    if (is_absolute(folder)) return folder;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

bool key_exists(const std::wstring& path) {
  win::HKEY key{};
  // Opening read-only is the whole test: the handle is closed at once, and any nonzero result,
  // missing or denied alike, counts as absent.
  if (win::reg_open_key(win::HKEY_LOCAL_MACHINE, path, 0, win::KEY_READ, &key) != 0) return false;
  win::reg_close_key(key);
  return true;
}

}  // namespace

std::uint32_t CollectProductDumps(const RunContext& run, const std::wstring& data_folder) {
  // An empty folder would make the listing look at "/log", so the path-not-found code is returned
  // at once.
  if (data_folder.empty()) return win::ERROR_PATH_NOT_FOUND;
  const std::wstring log_folder = data_folder + L"/log";
  DIR* dir = ::opendir(unicode::wide_to_path(log_folder).c_str());
  if (dir == nullptr) return win::error_from_errno(errno);
  // Names first, then the adds: the listing is not held open while the
  // package grows.
  std::vector<std::pair<std::string, FileIdentity>> dumps;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // Case-sensitive substring match: "crashdmp.txt" is taken, "APP.DMP" is not.
    if (name.find("dmp") == std::string_view::npos) continue;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW stats a link itself, so S_ISREG drops links as well as FIFOs, devices
    // and folders; the device and inode kept here go to the open below so it can be matched to
    // this same file.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      dumps.emplace_back(name, FileIdentity{st.st_dev, st.st_ino});
    }
  }
  ::closedir(dir);
  // Sorting by byte name makes the package order independent of readdir order: "app.dmp" comes
  // before "crashdmp.txt".
  std::sort(dumps.begin(), dumps.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // Each added only while it is still the file listed.
  for (const auto& [name, identity] : dumps) {
    const std::wstring wide = unicode::path_to_wide(name);
    // The add's result is not checked, so once the folder could be listed the function answers 0
    // whatever each add did.
    AddSourceToArchive(
        run, SourceFile::Open(log_folder + L"/" + wide, SourceFile::LastLink::refused, &identity),
        wide, L"log/");
  }
  return 0;
}

std::uint32_t CollectProductDumps() {
  const RunContext& run = CurrentRun();
  return CollectProductDumps(run, run.productDataFolder());
}

int AddDirectorySizeLeaf(cNode& folder, const std::wstring& path) {
  std::int64_t total = 0;
  try {
    // The "*.*" pattern also counts names without a dot: files of 5, 2 and 7 bytes, "noext" among
    // them, total 14.
    total = files::get_directory_size(path, L"*.*", true);
  } catch (const exceptions::error&) {
    // An error anywhere below the path discards the partial total, so no leaf with an undercount
    // is added.
    return 0;
  }
  auto leaf = std::make_unique<cLeaf>();
  leaf->SetShortDesc(path.c_str());
  leaf->SetInt64(total);
  folder.AddChild(std::move(leaf));
  return 1;
}

int WriteTestInstallDir(cNode& folder, const std::wstring& path) {
  cFolder& test = AppendNode<cFolder>(folder, L"Write test to install directory");
  const std::string native = unicode::wide_to_path(path);
  std::uint32_t write = 0, remove = 0;
  platform::unique_fd probe(
      ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!probe) {
    write = win::error_from_errno(errno);  // EEXIST: 183
  } else {
    // The descriptor is closed before the unlink; a failed unlink's errno becomes the delete code.
    probe.reset();
    if (::unlink(native.c_str()) != 0) remove = win::error_from_errno(errno);
  }
  add_results(test, write, remove);
  return 1;
}

int WriteTestRegistry(cNode& folder, const std::wstring& description,
                      const std::wstring& key_path) {
  cFolder& test = AppendNode<cFolder>(folder, description);
  // An existing key is reported with the already-exists code and not touched, so its values
  // survive.
  if (key_exists(key_path)) {
    add_results(test, win::ERROR_ALREADY_EXISTS, 0);
    return 1;
  }
  // The keys missing on the way, shallowest first: ours to remove after.
  std::vector<std::wstring> made;
  // Each backslash ends a parent prefix: for "A\B\C\TEST" with only A present, made holds "A\B"
  // then "A\B\C".
  for (std::size_t at = key_path.find(L'\\'); at != std::wstring::npos;
       at = key_path.find(L'\\', at + 1)) {
    if (!key_exists(key_path.substr(0, at))) made.push_back(key_path.substr(0, at));
  }
  win::HKEY key{};
  const std::uint32_t write = static_cast<std::uint32_t>(win::reg_create_key(
      win::HKEY_LOCAL_MACHINE, key_path, win::REG_OPTION_NON_VOLATILE, win::KEY_WRITE, &key));
  std::uint32_t remove = 0;
  // The key is deleted only when this call created it, and its handle is closed first.
  if (write == 0) {
    win::reg_close_key(key);
    remove = static_cast<std::uint32_t>(win::reg_delete_key(win::HKEY_LOCAL_MACHINE, key_path, 0));
  }
  // Parents are removed deepest first, "A\B\C" before "A\B", so each is empty of the keys made
  // here when its turn comes; these results are not recorded.
  for (auto parent = made.rbegin(); parent != made.rend(); ++parent) {
    win::reg_delete_key(win::HKEY_LOCAL_MACHINE, *parent, 0);
  }
  add_results(test, write, remove);
  return 1;
}

int CollectProtectionStatus(cNode* folder, const cNode* tree_root) {
  if (folder == nullptr) return 0;
  // Status 0 is set first and replaced by the path-not-found code when either folder is unknown,
  // so one missing folder marks the whole size folder.
  cFolder& sizes = AppendNode<cFolder>(*folder, L"Directories size");
  sizes.SetStatus(0);
  if (const auto program = find_folder(tree_root, L"ProgramFolder",
                                       [] { return get_current_product_program_folder(); })) {
    AddDirectorySizeLeaf(sizes, *program);
    // The install probe runs only with a known program folder; without one no install-test folder
    // is added at all.
    WriteTestInstallDir(*folder, *program + L"/test");
  } else {
    sizes.SetStatus(static_cast<std::int32_t>(win::ERROR_PATH_NOT_FOUND));
  }
  if (const auto data =
          find_folder(tree_root, L"DataFolder", [] { return get_current_product_data_folder(); })) {
    AddDirectorySizeLeaf(sizes, *data);
  } else {
    sizes.SetStatus(static_cast<std::int32_t>(win::ERROR_PATH_NOT_FOUND));
  }
  // The registry folder is always appended and stays empty when neither key exists.
  cFolder& registry = AppendNode<cFolder>(*folder, L"Write test to registry");
  // The fixed company test runs only when its parent key already exists, so that branch is never
  // built from nothing.
  if (key_exists(L"SOFTWARE\\Ostek Software")) {
    WriteTestRegistry(registry, L"Write test to registry SOFTWARE\\Ostek Software\\Vorel",
                      L"SOFTWARE\\Ostek Software\\Vorel\\TEST");
  }
  // A product key lookup that throws skips only the product key's test.
  try {
    const std::wstring product_key = get_current_product_registry_key();
    if (key_exists(product_key)) {
      WriteTestRegistry(registry, L"Write test to company registry", product_key + L"\\TEST");
    }
  } catch (const std::exception&) {
  }
  return 1;
}

void RegisterProtectionJobs(DispatchTables& tables) {
  // The dump job needs no tree folder and drops the returned code.
  tables.AddJob(L"vorelDump", JobFolder::None, [](const RunContext& run, cNode*) {
    CollectProductDumps(run, run.productDataFolder());
  });
  tables.AddJob(L"protectionCheck", JobFolder::Item, [](const RunContext&, cNode* folder) {
    // The check searches the running category's tree, fetched through CurrentTreeRoot.
    CollectProtectionStatus(folder, CurrentTreeRoot());
  });
}

}  // namespace vrl::support_fwk
