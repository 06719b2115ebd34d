#include <gtest/gtest.h>

#include <fstream>

#include "core/exceptions.h"
#include "core/testing/temp_folder.h"
#include "platform/endpoints.h"
#include "submission/submission.h"
#include "testing/netns.h"

namespace vrl {
namespace {

// Resolution happens in a namespace whose resolver names a dead loopback
// address, so the query never leaves it.
TEST(SubmissionIsolated, AnUnresolvableHostGives12007) {
  testing::TempFolder dir;
  testing::ScopedEnv tmpdir("TMPDIR", dir.native());
  testing::ScopedEnv registry("VRL_REGISTRY_ROOT", dir.native("registry"));
  testing::ScopedEnv folders("VRL_FOLDER_PREFIX", dir.native("root"));
  std::ofstream(dir.native("Support.ini"))
      << "[Services]\nSupportCaseService=cases.unresolvable.invalid\n";
  std::ofstream(dir.native("package.zip")) << "PK";
  const testing::IsolatedRun run = testing::run_in_private_network([&] {
    platform::set_services_settings_file(dir.path("Support.ini"));
    try {
      submit_support_package(dir.path("package.zip"), L"a@b.example", nullptr);
    } catch (const exceptions::error& e) {
      return e.code() == 12007 ? 0 : 2;
    }
    return 3;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

}  // namespace
}  // namespace vrl
