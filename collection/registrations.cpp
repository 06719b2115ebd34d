// The one file that knows every action, job and package step of the
// program: the engine fills its dispatch tables through this function when
// they are first looked at (dispatch_tables.h). Each registration lives
// beside the code it registers.
#include "collection/actions/copy_files.h"
#include "collection/actions/enumerate.h"
#include "collection/actions/execute.h"
#include "collection/collectors/device_jobs.h"
#include "collection/collectors/health_reports.h"
#include "collection/collectors/network_status.h"
#include "collection/collectors/process_jobs.h"
#include "collection/collectors/product_reports.h"
#include "collection/collectors/protection_check.h"
#include "collection/collectors/security_center_report.h"
#include "collection/collectors/service_jobs.h"
#include "collection/collectors/startup_jobs.h"
#include "collection/collectors/system_info.h"
#include "collection/engine/dispatch_tables.h"

namespace vrl::support_fwk {

void RegisterActionsAndJobs(DispatchTables& tables) {
  RegisterCopyFileAction(tables);
  RegisterEnumerateAction(tables);
  RegisterExecuteAction(tables);
  RegisterHealthAction(tables);

  RegisterStartupJobs(tables);
  RegisterProtectionJobs(tables);
  RegisterProductReports(tables);
  RegisterDeviceJobs(tables);
  RegisterNetworkStatusJob(tables);
  RegisterProcessJobs(tables);
  RegisterSecurityCenterJob(tables);
  RegisterServiceJobs(tables);
  RegisterSystemInfoJob(tables);
}

}  // namespace vrl::support_fwk
