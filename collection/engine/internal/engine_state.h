// The engine's process-wide state behind the entry points of
// support_engine.h: the plan of the last InitSupport, the product folders it
// copied, the package path the support job set, the initialised flag and
// the progress record (files added, cancel) that InitSupport resets and
// TerminateSupport sets.
//
// The engine's own files only. Actions and collectors get what a run needs
// from its RunContext (run_context.h), which GenerateSupportPackage builds
// from this state. Everything here is guarded by one internal lock or is
// atomic, so any thread may read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "collection/engine/support_engine_state.h"
#include "collection/engine/xml_node.h"
#include "platform/held_file.h"
#include "platform/unique_fd.h"

namespace vrl::support_fwk {

bool IsSupportInitialised() noexcept;
// The record shared with the zip writer and the collectors; never
// destroyed, so a cancel check may read it from any thread at any time.
SupportEngineState& EngineState() noexcept;

// The package path the support job set (SetPackagePath), or the path of
// the folder it opened (SetPackageFolder) and the package's name.
std::wstring PackagePath();
// The package's folder as the support job opened it (a descriptor of its
// own), with the package's name in it; for a path SetPackagePath gave, its
// folder opened now, links followed. Throws generation_failure with
// ERROR_PATH_NOT_FOUND (3) when that folder does not exist, else the
// system's code.
platform::unique_fd OpenPackageFolder(std::string& name);
// Keeps what TakeMadePackage hands out.
void SetMadePackage(std::optional<platform::held_file> package);
// The plan of the last successful InitSupport; kept after CleanupSupport.
XmlNode PlanDocument();
// Copies taken by InitSupport; empty when the product could not say.
std::wstring ProductProgramFolder();
std::wstring ProductDataFolder();

// Makes InitSupport load the plan from ("XML", id) instead of 200. Tests
// only; not while InitSupport runs.
void SetPlanResourceForTesting(std::uint16_t id) noexcept;

}  // namespace vrl::support_fwk
