// The jobs "autorunsCheck" (the files of the autostart folders) and
// "internetBrowsersToolbars" (the toolbars registered in the registry
// store). Both run on the plan interpreter's thread, fill the item folder
// they are given and write nothing to the log.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "collection/engine/item_tree.h"
#include "core/files/files.h"

namespace vrl::support_fwk {

class DispatchTables;

// The autostart folders, in this order: the system's (/etc/xdg/autostart),
// the user's ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart) and the
// one new users start from (/etc/skel/.config/autostart). A user folder that
// cannot be named is left out.
std::vector<std::wstring> StartupFolderPaths();

// Each folder that can be listed, in the order given, with its files (not
// its sub-folders); one that cannot (missing, no rights) is left out.
using StartupMap = std::vector<std::pair<std::wstring, std::vector<files::FileEntry>>>;
StartupMap ListStartupFolder(const std::vector<std::wstring>& folders = StartupFolderPaths());

// Appends "Start menu startup" to `folder` with one folder per listed
// autostart folder, holding one leaf per file named by its file name; a
// symbolic link's leaf holds "Link", others no value. 0; 0 for no folder.
int CollectStartupLinks(cNode* folder,
                        const std::vector<std::wstring>& folders = StartupFolderPaths());

// Appends the empty folder "Internet Explorer" to `folder` and sets the
// folder's status to that of opening HKLM
// "SOFTWARE\Microsoft\Internet Explorer\Toolbar" (2 when it is absent).
// When it opens, one leaf per value whose CLSID key
// "SOFTWARE\Classes\CLSID\<name>" opens, named by the value and holding the
// key's default text when it has at most 127 characters. 1; 0 for no folder.
int CollectBrowserToolbars(cNode* folder);

// Registers the jobs "autorunsCheck" and "internetBrowsersToolbars" (the
// item's folder).
void RegisterStartupJobs(DispatchTables& tables);

}  // namespace vrl::support_fwk
