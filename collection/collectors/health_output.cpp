#include "collection/collectors/health_output.h"

#include "collection/engine/archive_registry.h"
#include "collection/engine/run_context.h"

namespace vrl::support_fwk {

void SaveHealthOutput(std::wstring_view fileName, const std::string& report) {
  // A file of the run's own, under a unique intermediate name, so that two
  // items of one job (or a left-over file) cannot clash; the entry keeps its
  // name.
  AddOwnFile(CurrentRun(), fileName, L"health/", report);
}

}  // namespace vrl::support_fwk
