/*
 * Tests RunCustomJob with every table job replaced by a recorder. The recorder notes the name and
 * folder it received and, given a folder, adds a leaf named after the job, so the tree shows where
 * output lands. The fixture's constructor installs these replacements and its destructor restores
 * the table. Separate tests check that a name outside the table is refused and that the built jobs
 * fill a folder.
 */
#include "collection/engine/job_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collection/engine/run_context.h"
#include "collection/testing/engine_log.h"
#include "collection/testing/plan_fixture.h"

namespace vrl::support_fwk {
namespace {

using testing::tree_of;
using testing::tree_text;

// Every job of the table replaced by one that records what it was given.
class JobTableTest : public ::testing::Test {
 protected:
  // Each name must be a table row; otherwise SetJobForTesting returns false and the constructor's
  // expectation fails.
  static constexpr const wchar_t* kNames[] = {
      L"autorunsCheck",     L"vorelDump",        L"vorelInfo",
      L"vorelMicroupdates", L"installedDevices", L"internetBrowsersToolbars",
      L"networkStatus",     L"processesCheck",   L"protectionCheck",
      L"securityCenter",    L"servicesCheck",    L"systemInfo"};

  JobTableTest() {
    for (const wchar_t* name : kNames) {
      EXPECT_TRUE(SetJobForTesting(name, [this, name](cNode* folder) {
        runs_.push_back({name, folder});
        if (folder != nullptr) {
          auto leaf = std::make_unique<cLeaf>();
          leaf->SetShortDesc(name);
          folder->AddChild(std::move(leaf));
        }
      }));
    }
  }
  // Restoring every job lets JobTableConnectedTest run the built jobs.
  ~JobTableTest() override {
    for (const wchar_t* name : kNames) SetJobForTesting(name, {});
  }

  // ASSERT_FALSE here ends only this helper, not the calling test.
  void run(const std::wstring& attributes, cNode* folder) {
    const XmlNode item = XmlNode::parseString(L"<item action=\"custom\" " + attributes + L"/>");
    ASSERT_FALSE(item.isEmpty());
    RunCustomJob(CurrentRun(), item, folder);
  }

  struct Run {
    std::wstring job;
    cNode* folder;
    bool operator==(const Run&) const = default;
  };
  std::vector<Run> runs_;
};

TEST_F(JobTableTest, JobsAreFoundByExactNameUnderAJobAttributeOfAnyCase) {
  testing::EngineLog log;
  cFolder folder;
  run(L"JOB=\"systemInfo\"", &folder);
  run(L"job=\"systemInfo\"", &folder);  // twice: two sets of output
  EXPECT_EQ(runs_, (std::vector<Run>{{L"systemInfo", &folder}, {L"systemInfo", &folder}}));
  EXPECT_TRUE(log.has("support_fwk", "Begin: systemInfo"));
  EXPECT_TRUE(log.has("support_fwk", "End: systemInfo"));
  EXPECT_FALSE(log.has("[error", "XmlProcessor::customAction"));

  // A wrong-case value, an empty value, a wrong attribute name and a trailing space are each
  // reported as unknown, and no performance scope starts for them.
  for (const wchar_t* attributes :
       {L"job=\"SystemInfo\"", L"job=\"\"", L"jobs=\"systemInfo\"", L"job=\"systemInfo \""}) {
    testing::EngineLog unknown;
    run(attributes, &folder);
    EXPECT_TRUE(unknown.has("[error", "XmlProcessor::customAction")) << to_utf8(attributes);
    EXPECT_FALSE(unknown.has("", "Begin:")) << to_utf8(attributes);
  }
  EXPECT_EQ(runs_.size(), 2u);
  // Only the two successful runs added leaves.
  EXPECT_EQ(folder.GetChildCount(), 2u);
}

TEST_F(JobTableTest, EachJobGetsTheFolderItsRowNames) {
  cNode root;
  auto item = std::make_unique<cFolder>();
  item->SetShortDesc(L"Item");
  cNode* const itemFolder = item.get();
  root.AddChild(std::move(item));
  run(L"job=\"processesCheck\"", itemFolder);
  run(L"job=\"servicesCheck\"", itemFolder);
  run(L"job=\"vorelDump\"", itemFolder);
  run(L"job=\"securityCenter\"", itemFolder);
  run(L"job=\"vorelMicroupdates\"", itemFolder);
  run(L"job=\"autorunsCheck\"", itemFolder);
  // vorelDump, securityCenter and vorelMicroupdates receive no folder and add nothing.
  // processesCheck and servicesCheck write into folders made for them, and autorunsCheck writes
  // into the item's folder.
  EXPECT_EQ(tree_text(root),
            tree_of(L"<FolderNode SHORTDESC=\"Item\" STATUS=\"-1\">\n"
                    L"\t<FolderNode SHORTDESC=\"List of running processes\" STATUS=\"-1\">\n"
                    L"\t\t<LeafNode SHORTDESC=\"processesCheck\" STATUS=\"-1\"/>\n"
                    L"\t</FolderNode>\n"
                    L"\t<FolderNode SHORTDESC=\"Services Status\" STATUS=\"-1\">\n"
                    L"\t\t<LeafNode SHORTDESC=\"servicesCheck\" STATUS=\"-1\"/>\n"
                    L"\t</FolderNode>\n"
                    L"\t<LeafNode SHORTDESC=\"autorunsCheck\" STATUS=\"-1\"/>\n"
                    L"</FolderNode>"));
  EXPECT_EQ(runs_[2], (Run{L"vorelDump", nullptr}));
  EXPECT_EQ(runs_[5], (Run{L"autorunsCheck", itemFolder}));

  // Where no tree is built, only the jobs without a folder run.
  runs_.clear();
  // With a null folder, only the jobs whose rows pass nothing run.
  for (const wchar_t* name : kNames) run(L"job=\"" + std::wstring(name) + L"\"", nullptr);
  EXPECT_EQ(runs_, (std::vector<Run>{{L"vorelDump", nullptr},
                                     {L"vorelMicroupdates", nullptr},
                                     {L"securityCenter", nullptr}}));
}

TEST(JobTableReplacementTest, ANameOutsideTheTableCannotBeReplaced) {
  EXPECT_FALSE(SetJobForTesting(L"notAJob", [](cNode*) {}));
}

// The built jobs are connected: through the table they fill the item's
// folder (their own tests check what they collect).
TEST(JobTableConnectedTest, BuiltJobsRunThroughTheTable) {
  // These use the built jobs, since no replacement is installed outside the fixture; each must add
  // at least one child.
  for (const wchar_t* job : {L"autorunsCheck", L"internetBrowsersToolbars", L"processesCheck",
                             L"servicesCheck", L"systemInfo", L"vorelInfo"}) {
    testing::EngineLog log;
    cFolder folder;
    RunCustomJob(
        CurrentRun(),
        XmlNode::parseString(std::wstring(L"<item action=\"custom\" job=\"") + job + L"\"/>"),
        &folder);
    EXPECT_FALSE(log.has("[error", "XmlProcessor::customAction")) << job;
    EXPECT_GT(folder.GetChildCount(), 0u) << job;
  }
}

}  // namespace
}  // namespace vrl::support_fwk
