/*
 * Fills two item-folder jobs. `StartupFolderPaths` names the autostart folders,
 * `ListStartupFolder` lists those that open, and `CollectStartupLinks` turns their files into
 * leaves. `CollectBrowserToolbars` reads the toolbar key's values and, through `open_key`, each
 * value's CLSID key for its default text. `RegisterStartupJobs` binds both collectors to their job
 * names.
 */
#include "collection/collectors/startup_jobs.h"

#include <memory>

#include "collection/collectors/internal/append_node.h"
#include "collection/engine/dispatch_tables.h"
#include "collection/engine/run_context.h"
#include "core/exceptions.h"
#include "core/files/known_folders.h"
#include "platform/registry.h"
#include "platform/unicode.h"
#include "platform/win32.h"

namespace vrl::support_fwk {
namespace {

// Bits tested in `FileEntry::attributes`: directories are skipped, and reparse points get the text
// "Link".
constexpr std::uint32_t attribute_directory = 0x10;
constexpr std::uint32_t attribute_reparse_point = 0x400;
// The default text of a toolbar's class key is read into 256 bytes: longer
// texts leave the leaf without value.
constexpr win::DWORD toolbar_text_bytes = 256;

using internal::AppendNode;

// Holds a registry key opened for reading and closes it only if the open succeeded. Copying is
// deleted, so a key is never closed twice.
class open_key {
 public:
  open_key(win::HKEY parent, std::wstring_view path)
      : status_(win::reg_open_key(parent, path, 0, win::KEY_READ, &key_)) {}
  ~open_key() {
    if (status_ == 0) win::reg_close_key(key_);
  }
  open_key(const open_key&) = delete;
  open_key& operator=(const open_key&) = delete;
  win::LSTATUS status() const noexcept { return status_; }
  win::HKEY get() const noexcept { return key_; }

 private:
  win::HKEY key_{};
  win::LSTATUS status_;
};

}  // namespace

std::vector<std::wstring> StartupFolderPaths() {
  std::vector<std::wstring> folders{L"/etc/xdg/autostart"};
  try {
    // If the user's folder cannot be named, the error is swallowed and the list keeps only the two
    // fixed folders.
    folders.push_back(files::get_special_folder(win::CSIDL_APPDATA) + L"/autostart");
  } catch (const exceptions::error&) {
  }
  folders.push_back(L"/etc/skel/.config/autostart");
  return folders;
}

StartupMap ListStartupFolder(const std::vector<std::wstring>& folders) {
  StartupMap map;
  for (const std::wstring& folder : folders) {
    try {
      // A folder that cannot be listed is skipped, so the map can be shorter than `folders`.
      map.emplace_back(folder, files::enum_directory_detailed(folder, L"*.*", false, true));
    } catch (const exceptions::error&) {
    }
  }
  return map;
}

int CollectStartupLinks(cNode* folder, const std::vector<std::wstring>& folders) {
  // A null folder returns 0 without adding anything.
  if (folder == nullptr) return 0;
  cFolder& startup = AppendNode<cFolder>(*folder, L"Start menu startup");
  for (const auto& [path, entries] : ListStartupFolder(folders)) {
    cFolder& listed = AppendNode<cFolder>(startup, path);
    for (const files::FileEntry& entry : entries) {
      if (entry.attributes & attribute_directory) continue;
      cLeaf& leaf = AppendNode<cLeaf>(listed, files::get_file_name(entry.path));
      if (entry.attributes & attribute_reparse_point) leaf.SetText(L"Link");
    }
  }
  return 0;
}

int CollectBrowserToolbars(cNode* folder) {
  if (folder == nullptr) return 0;
  const open_key toolbars(win::HKEY_LOCAL_MACHINE,
                          L"SOFTWARE\\Microsoft\\Internet Explorer\\Toolbar");
  // The "Internet Explorer" folder stays empty; the status and the leaves go to `folder` itself.
  AppendNode<cFolder>(*folder, L"Internet Explorer");
  // The open's status is recorded even on success (0), and a missing key leaves a non-zero status,
  // so the job returns 1.
  folder->SetStatus(toolbars.status());
  if (toolbars.status() != 0) return 1;
  win::reg_key_info info;
  if (win::reg_query_info_key(toolbars.get(), &info) != 0) return 1;
  // Room for the longest name: none is cut or skipped for its length.
  std::wstring name(info.max_value_name_length + 1, L'\0');
  for (win::DWORD i = 0; i < info.values; ++i) {
    // `reg_enum_value` overwrites `length` with the name's length, so it is reset to the buffer
    // size before each value.
    win::DWORD length = static_cast<win::DWORD>(name.size());
    if (win::reg_enum_value(toolbars.get(), i, name.data(), &length, nullptr, nullptr, nullptr) !=
        0) {
      continue;
    }
    const std::wstring value_name(name.data(), length);
    const open_key clsid(win::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\CLSID\\" + value_name);
    // A value whose CLSID key does not open gets no leaf at all.
    if (clsid.status() != 0) continue;
    cLeaf& leaf = AppendNode<cLeaf>(*folder, value_name);
    std::string bytes(toolbar_text_bytes, '\0');
    win::DWORD size = toolbar_text_bytes;
    win::DWORD type = 0;
    // Only string types give text; any other type, or a text longer than the buffer, leaves the
    // leaf without value.
    if (win::reg_query_value(clsid.get(), L"", &type, bytes.data(), &size) == 0 &&
        (type == win::REG_SZ || type == win::REG_EXPAND_SZ)) {
      bytes.resize(size);
      std::wstring text = unicode::utf16le_to_wide(bytes);
      // The bytes read include the UTF-16 terminator, so the text is cut at the first NUL. 256
      // bytes hold 128 units: 127 characters plus the terminator.
      text.resize(std::min(text.find(L'\0'), text.size()));
      leaf.SetText(text);
    }
  }
  // 1 whenever the key opened and its info was read, whatever the values held.
  return 1;
}

void RegisterStartupJobs(DispatchTables& tables) {
  tables.AddJob(L"autorunsCheck", JobFolder::Item,
                [](const RunContext&, cNode* folder) { CollectStartupLinks(folder); });
  tables.AddJob(L"internetBrowsersToolbars", JobFolder::Item,
                [](const RunContext&, cNode* folder) { CollectBrowserToolbars(folder); });
}

}  // namespace vrl::support_fwk
