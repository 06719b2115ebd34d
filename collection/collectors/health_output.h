// Where the health reports go: the package folder "health/" of the current
// run (CurrentRun), through a temporary file of the run's folder.
//
// Any thread; several reports store at once. Each store uses a temporary
// file of its own, made exclusively under a unique name, so two stores of
// the same report never write into each other's file.
#pragma once

#include <string>
#include <string_view>

namespace vrl::support_fwk {

// Stores `report` (its bytes unchanged) as "health/" + `fileName`, a file
// of the run's own (AddOwnFile: one that cannot be saved for lack of space
// or an I/O error is named as left out). The temporary file is deleted in
// every case; the result of the add is not looked at (it logs its own
// failures). Raises exceptions::error when no temporary folder is set (3,
// "No temporary folder for '{}'!") or the temporary file cannot be made or
// written ("Unable to create file '{}'!", "Unable to write '{}' for '{}'").
void SaveHealthOutput(std::wstring_view fileName, const std::string& report);

}  // namespace vrl::support_fwk
