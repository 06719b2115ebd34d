#include "collection/collectors/health_output.h"

#include "collection/engine/archive_registry.h"
#include "collection/engine/run_context.h"
#include "core/exceptions.h"
#include "core/files/files.h"
#include "core/text/text.h"
#include "platform/win32.h"

namespace vrl::support_fwk {

void SaveHealthOutput(std::wstring_view fileName, const std::string& report) {
  const RunContext& run = CurrentRun();
  // Outside a generation there is no folder: never fall back to "/".
  if (run.temporaryFolder().empty())
    throw exceptions::error(win::ERROR_PATH_NOT_FOUND, "No temporary folder for '{}'!",
                            to_utf8(fileName));
  // The name is unique rather than the report's own, so that two items of
  // one job (or a left-over file) cannot clash; the entry keeps its name.
  const files::temp_file file = run.NewIntermediateFile();
  files::set_file_content(file.path(), report.data(), report.size());
  AddFileToArchive(std::wstring(fileName).c_str(), file.path().c_str(), L"health/");
}

}  // namespace vrl::support_fwk
