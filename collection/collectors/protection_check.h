// The job "vorelDump": the crash dumps the product leaves in its log folder,
// added to the package under "log/".
//
// The job "protectionCheck": how large the product's folders are and
// whether its program folder and registry keys can be written and deleted
// (the product's protection status).
//
// Runs on the plan interpreter's thread, which alone adds to the tree. The
// tests never harm what they did not make: the probe file is created
// exclusively and never through a link, a probe key that already exists is
// reported and left alone, and every key made on the way is removed again.
#pragma once

#include <string>

#include "collection/engine/item_tree.h"

namespace vrl::support_fwk {

class DispatchTables;
class RunContext;

// Adds every regular file of `<data_folder>/log` whose name holds "dmp"
// (exact case, anywhere in the name) as "log/<name>" to the run's package,
// each while it is still the file listed (no copy is made). Links, FIFOs,
// devices and folders are passed over, so nothing outside the folder
// reaches the package and no add blocks. 0, or the Win32 code when the
// folder cannot be listed (nothing added).
std::uint32_t CollectProductDumps(const RunContext& run, const std::wstring& data_folder);
// The same for the current run and its product data folder.
std::uint32_t CollectProductDumps();

// Appends to `folder` a leaf named by `path` whose value is the total size
// of all files below it, sub-folders included (64-bit, type 5), and answers
// 1. A folder that cannot be listed, here or below, adds nothing: 0.
int AddDirectorySizeLeaf(cNode& folder, const std::wstring& path);

// F = the item folder; `tree_root` is the tree of the running category,
// searched for leaves whose short description holds "ProgramFolder" or
// "DataFolder" (null: none). Without such a leaf the product's own folder
// is used; with neither, "Directories size" gets status 3. Appends
// "Directories size" (status 0, one size leaf per folder), "Write test to
// install directory" (probe "<program folder>/test") and "Write test to
// registry" (the company key's test when HKLM "SOFTWARE\Ostek Software"
// exists, the product key's when it exists). 1; 0 for no folder.
int CollectProtectionStatus(cNode* folder, const cNode* tree_root);

// Creates `path` exclusively (an existing file or link gives 183 and stays
// as it was) and deletes it again: folder "Write test to install directory"
// with "Write Test" and, when that is 0, "Delete Test" (type 7). 1.
int WriteTestInstallDir(cNode& folder, const std::wstring& path);

// Creates the key `key_path` under HKEY_LOCAL_MACHINE and deletes it again,
// with every key created on the way: a folder named `description` with
// "Write Test" (183 when the key existed, untouched) and, when 0, "Delete
// Test" (type 7). 1.
int WriteTestRegistry(cNode& folder, const std::wstring& description, const std::wstring& key_path);

// Registers the jobs "vorelDump" (no folder) and "protectionCheck" (the
// item's folder).
void RegisterProtectionJobs(DispatchTables& tables);

}  // namespace vrl::support_fwk
