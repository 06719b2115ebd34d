// The program's collection plan (resources/collection_plan.xml), embedded in
// the tests as ("XML", 290) with the same bytes as the program's 200.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "collection/engine/dispatch_tables.h"
#include "collection/engine/plan_variables.h"
#include "collection/engine/xml_node.h"
#include "core/exceptions.h"
#include "core/process/resources.h"
#include "core/text/text.h"
#include "platform/unicode.h"
#include "platform/win32.h"
#include "testing/installed_product.h"

namespace vrl::support_fwk {
namespace {

// Every test reads the plan through planBytes, so the fixture's parse and the byte checks see the
// same resource.
constexpr std::uint16_t kPlanCopyId = 290;

std::string planBytes() {
  // The bytes are returned undecoded, so the encoding and line-ending checks see exactly what is
  // stored.
  const std::vector<std::uint8_t> bytes = files::load_resource(kPlanCopyId, L"XML");
  return std::string(bytes.begin(), bytes.end());
}

// Returns the first direct child whose element name matches case-insensitively. Children with a
// null name are skipped, and a default node comes back when nothing matches, which callers test
// with isEmpty().
XmlNode childNamed(const XmlNode& parent, std::wstring_view name) {
  for (int i = 0; i < parent.childCount(); ++i)
    if (parent.child(i).name() != nullptr && nocase::iequals(*parent.child(i).name(), name))
      return parent.child(i);
  return {};
}

std::wstring attribute(const XmlNode& node, std::wstring_view name) {
  // An absent attribute and an empty one both give an empty string, so a comparison cannot tell
  // them apart; hasAttribute can.
  const std::wstring* value = node.getAttribute(name);
  return value != nullptr ? *value : std::wstring();
}

bool hasAttribute(const XmlNode& node, std::wstring_view name) {
  return node.getAttribute(name) != nullptr;
}

// Every element below `node`, depth first, with the shortDesc of its
// nearest grouping ancestor (the item that holds it).
struct PlanItem {
  XmlNode node;
  // The category the item was collected under: "info", "logs" or "minidumps".
  std::wstring category;
  std::wstring group;  // shortDesc of the parent item; empty at the top level
  // True only for the direct children of a category node.
  bool topLevel = false;
};

// Pre-order walk: each child is appended before its descendants, so the output keeps document
// order. Each child passes its own shortDesc down, so a grandchild reports its direct parent's
// shortDesc, not the top group's. A child without shortDesc gives its children an empty group.
void collect(const XmlNode& node, const std::wstring& category, const std::wstring& group,
             bool topLevel, std::vector<PlanItem>& out) {
  for (int i = 0; i < node.childCount(); ++i) {
    const XmlNode child = node.child(i);
    out.push_back({child, category, group, topLevel});
    collect(child, category, attribute(child, L"shortDesc"), false, out);
  }
}

class CollectionPlanTest : public ::testing::Test {
 protected:
  // Each test gets a fresh parse: the plan is loaded, the parser's error code is kept, the root
  // element is found, and the three categories are flattened into items_.
  CollectionPlanTest() {
    const std::string bytes = planBytes();
    // Starting at -1 means a parse that leaves the code untouched is not read as success.
    int error = -1;
    document_ = XmlNode::parseString(unicode::utf8_to_wide(bytes), &error);
    parseError_ = error;
    root_ = childNamed(document_, L"root");
    // The order of this list fixes the order of items_: all of info, then logs, then minidumps.
    // The placement test relies on it.
    for (const wchar_t* category : {L"info", L"logs", L"minidumps"})
      collect(root_.getChildNodeWithAttribute(category), category, L"", true, items_);
  }

  // Returns the items whose action equals `action` exactly, in document order; an empty `action`
  // matches every item that has none.
  std::vector<PlanItem> withAction(std::wstring_view action) const {
    std::vector<PlanItem> found;
    for (const PlanItem& item : items_)
      if (attribute(item.node, L"action") == action) found.push_back(item);
    return found;
  }

  XmlNode document_;
  int parseError_ = -1;
  XmlNode root_;
  std::vector<PlanItem> items_;
};

TEST_F(CollectionPlanTest, IsStoredAsUtf8WithCrLfAndParsesCleanly) {
  const std::string bytes = planBytes();
  // rfind from position 0 can only match at the start, so this is a prefix check: the declaration
  // followed by CR LF must open the file.
  EXPECT_EQ(bytes.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n", 0), 0u);
  EXPECT_TRUE(unicode::is_valid_utf8(bytes));
  // Every LF must follow a CR. An LF at offset 0 also fails, because at > 0 is checked before
  // bytes[at - 1] is read.
  for (std::size_t at = bytes.find('\n'); at != std::string::npos; at = bytes.find('\n', at + 1))
    ASSERT_TRUE(at > 0 && bytes[at - 1] == '\r') << "a line ends without CR at " << at;
  EXPECT_NE(bytes.find("<!-- Vorel Antivirus (vorel-av)"), std::string::npos);
  EXPECT_NE(bytes.find("<!-- Lunet Antivirus and Lunet Suite"), std::string::npos);
  EXPECT_EQ(parseError_, 0);
  ASSERT_FALSE(root_.isEmpty());
  EXPECT_FALSE(childNamed(root_, L"variables").isEmpty());
}

TEST_F(CollectionPlanTest, JobsSitInTheirGroupsAndHealthKeepsItsOrder) {
  struct Placement {
    std::wstring category, group, action, job;
    bool operator==(const Placement&) const = default;
  };
  std::vector<Placement> placed;
  // items_ is in document order, so placed lists the custom and health jobs in the order they
  // appear in the plan.
  for (const PlanItem& item : items_) {
    const std::wstring action = attribute(item.node, L"action");
    if (action == L"custom" || action == L"health")
      placed.push_back({item.category, item.group, action, attribute(item.node, L"job")});
  }
  // The expected order: the info groups before Health, the fifteen health reports in Health's
  // order, then Security center, then the two logs jobs, which sit at the top of logs with an
  // empty group.
  std::vector<Placement> expected = {
      {L"info", L"Vorel", L"custom", L"vorelInfo"},
      {L"info", L"Network Status", L"custom", L"networkStatus"},
      {L"info", L"System Info", L"custom", L"systemInfo"},
      {L"info", L"Protection check", L"custom", L"protectionCheck"},
      {L"info", L"Autoruns check", L"custom", L"autorunsCheck"},
      {L"info", L"Processes Check", L"custom", L"processesCheck"},
      {L"info", L"Services Check", L"custom", L"servicesCheck"},
      {L"info", L"Internet browsers toolbars", L"custom", L"internetBrowsersToolbars"},
      {L"info", L"Installed Devices", L"custom", L"installedDevices"},
  };
  for (const wchar_t* job :
       {L"processesReport", L"servicesReport", L"driversReport", L"logFilesReport",
        L"programFilesReport", L"nlmNetworksReport", L"ipConfigReport", L"pingReport",
        L"traceRouteReport", L"netStatReport", L"msInfoReport", L"netshFiltersReport",
        L"netshEventsReport", L"netshStateReport", L"netshSysportsReport"})
    expected.push_back({L"info", L"Health", L"health", job});
  expected.push_back({L"info", L"Security center", L"custom", L"securityCenter"});
  expected.push_back({L"logs", L"", L"custom", L"vorelDump"});
  expected.push_back({L"logs", L"", L"custom", L"vorelMicroupdates"});
  // Sizes are checked first, so the loop below never indexes past the end of placed.
  ASSERT_EQ(placed.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_TRUE(placed[i] == expected[i])
        << i << ": " << to_utf8(placed[i].group) << " " << to_utf8(placed[i].job);

  // The groups of "info" hold items, never actions themselves, and no item
  // is filtered by OS.
  for (const PlanItem& item : items_) {
    // A top-level info item is a group, so it must carry no action of its own.
    if (item.category == L"info" && item.topLevel) {
      EXPECT_FALSE(hasAttribute(item.node, L"action"))
          << to_utf8(attribute(item.node, L"shortDesc"));
    }
    // No item at any depth may be restricted by an os attribute.
    EXPECT_FALSE(hasAttribute(item.node, L"os"));
  }
}

// The actions and collectors register their own rows: every action and
// custom job the plan names has one, and so do the package steps that an
// action and a collector carry out.
TEST_F(CollectionPlanTest, EveryActionAndJobOfThePlanIsRegistered) {
  // Get fills the tables on first use, so this test also runs the whole registration.
  const DispatchTables& tables = DispatchTables::Get();
  std::set<std::wstring> actions;
  for (const PlanItem& item : items_) {
    const std::wstring action = attribute(item.node, L"action");
    // Items without an action, the groups, are skipped.
    if (action.empty()) continue;
    actions.insert(action);
    EXPECT_NE(tables.FindAction(action), nullptr) << to_utf8(action);
    const std::wstring job = attribute(item.node, L"job");
    // Only custom items are looked up in the job table; the names of health jobs are not checked
    // here.
    if (action == L"custom") {
      EXPECT_NE(tables.FindJob(job), nullptr) << to_utf8(job);
    }
  }
  // The plan must use exactly these five actions, so adding a new one to the plan or dropping one
  // fails here.
  EXPECT_EQ(actions,
            (std::set<std::wstring>{L"copyFile", L"custom", L"enumerate", L"execute", L"health"}));
  // Both accessors throw exceptions::fatal when nothing is registered, so no throw means both
  // package steps have bodies.
  EXPECT_NO_THROW(tables.userPathCopy());
  EXPECT_NO_THROW(tables.statisticsWriter());
}

TEST_F(CollectionPlanTest, TheAutostartListerRunsInAutorunsCheckAndTheJournalIsCapped) {
  const std::vector<PlanItem> executes = withAction(L"execute");
  // Exactly two execute items, in document order: the autostart lister first, then the journal.
  ASSERT_EQ(executes.size(), 2u);
  EXPECT_EQ(executes[0].group, L"Autoruns check");
  EXPECT_EQ(attribute(executes[0].node, L"commandLine"),
            L"%IDR_BIN_RUNVALE% /quiet /save %OutputFilePath%");
  EXPECT_EQ(attribute(executes[0].node, L"archiveFilePath"), L"Dobrin\\Runvale.exec");
  // The journal: standard output captured (">"), a line cap, info only.
  const std::wstring journal = attribute(executes[1].node, L"commandLine");
  EXPECT_EQ(executes[1].category, L"info");
  // Only substrings are checked, so the line count and the rest of the command can change without
  // breaking the test.
  EXPECT_NE(journal.find(L">"), std::wstring::npos);
  EXPECT_NE(journal.find(L"--lines="), std::wstring::npos);
  EXPECT_NE(journal.find(L"--boot"), std::wstring::npos);
}

TEST_F(CollectionPlanTest, LogsAndMinidumpsHaveTheirShape) {
  const XmlNode logs = root_.getChildNodeWithAttribute(L"logs");
  // The two jobs come first, and at least one more child must follow them.
  ASSERT_GE(logs.childCount(), 3);
  EXPECT_EQ(attribute(logs.child(0), L"job"), L"vorelDump");
  EXPECT_EQ(attribute(logs.child(1), L"job"), L"vorelMicroupdates");
  int groups = 0;
  // From the third child on, each child is either a group (no action) or a plain copy or listing.
  for (int i = 2; i < logs.childCount(); ++i) {
    const XmlNode item = logs.child(i);
    const std::wstring action = attribute(item, L"action");
    if (action.empty()) {
      ++groups;
      EXPECT_EQ(attribute(item, L"betaUpload"), L"no");
      // A group must hold at least one child, and each of its children must be a file copy.
      ASSERT_GT(item.childCount(), 0);
      for (int j = 0; j < item.childCount(); ++j)
        EXPECT_EQ(attribute(item.child(j), L"action"), L"copyFile");
    } else {
      EXPECT_TRUE(action == L"copyFile" || action == L"enumerate") << to_utf8(action);
    }
  }
  // Exactly one group is allowed among logs' children.
  EXPECT_EQ(groups, 1);

  const XmlNode minidumps = root_.getChildNodeWithAttribute(L"minidumps");
  // Exactly two children: the variable that locates the dumps, then the copy that reads them.
  ASSERT_EQ(minidumps.childCount(), 2);
  const XmlNode variable = minidumps.child(0);
  EXPECT_EQ(*variable.name(), L"variable");
  EXPECT_EQ(attribute(variable, L"source"), L"registry");
  EXPECT_EQ(attribute(variable, L"default"), L"/var/lib/systemd/coredump");
  const XmlNode copy = minidumps.child(1);
  EXPECT_EQ(attribute(copy, L"action"), L"copyFile");
  // The copy's source must mention the variable's name, so it depends on the variable's value or
  // its default.
  EXPECT_NE(attribute(copy, L"from").find(attribute(variable, L"name")), std::wstring::npos);
}

// What no plan item may read, list or export, at any depth.
bool neverCollected(const std::string& path, const std::string& home) {
  const char* kForbidden[] = {"/etc/NetworkManager/system-connections",
                              "/etc/shadow",
                              "/etc/gshadow",
                              "/etc/ssh",
                              "/etc/ssl/private",
                              "/etc/wpa_supplicant",
                              "/home",
                              "/root"};
  // True for the folder itself or anything below it. The appended slash keeps "/etc/sshd" from
  // counting as inside "/etc/ssh".
  auto within = [](const std::string& p, const std::string& folder) {
    return p == folder || p.rfind(folder + "/", 0) == 0;
  };
  // The check runs both ways: a path inside a forbidden folder, and a path that contains one. For
  // example, "/etc" contains "/etc/ssh", and a recursive listing of "/etc" would reach it.
  for (const char* forbidden : kForbidden)
    if (within(path, forbidden) || within(forbidden, path)) return true;
  // An empty home adds nothing; otherwise the user's home is refused in the same two directions.
  return !home.empty() && (within(path, home) || within(home, path));
}

TEST_F(CollectionPlanTest, EveryPathExpandsToAnAbsolutePathOffTheNeverCollectedList) {
  // The paths are checked under both installed variants, since variables may expand differently
  // for each.
  for (const auto variant :
       {testing::product_variant::installer, testing::product_variant::platform}) {
    SCOPED_TRACE(static_cast<int>(variant));
    testing::InstalledProduct product(variant);
    // Cleared first, so variables from the previous variant do not carry over.
    Environment::instance()->clearForTesting();
    const XmlNode variables = childNamed(root_, L"variables");
    // Top-level variables are defined first, then those nested in items (such as the minidumps
    // variable), in document order.
    for (int i = 0; i < variables.childCount(); ++i) DefineVariable(variables.child(i));
    for (const PlanItem& item : items_)
      if (item.node.name() != nullptr && *item.node.name() == L"variable")
        DefineVariable(item.node);

    const char* homeVariable = std::getenv("HOME");
    const std::string home =
        homeVariable != nullptr && std::string(homeVariable) != "/" ? homeVariable : std::string();
    for (const PlanItem& item : items_) {
      const std::wstring action = attribute(item.node, L"action");
      std::wstring text;
      bool registry = false;
      // Each action keeps its path in a different attribute. Items of any other action carry no
      // path and are skipped.
      if (action == L"copyFile") {
        text = attribute(item.node, L"from");
      } else if (action == L"enumerate") {
        text = attribute(item.node, L"path");
        registry = attribute(item.node, L"source") == L"registry";
      } else if (action == L"execute") {
        // The placeholders are the action's own; what remains must expand.
        text = attribute(item.node, L"commandLine");
        // Both placeholders become absolute paths under /tmp, so the rest of the command line
        // expands and is checked like any path.
        replace_all_w(text, L"%IDR_BIN_RUNVALE%", L"/tmp/vrl0000000000000000.tmp");
        replace_all_w(text, L"%OutputFilePath%", L"/tmp/vrl0000000000000001.tmp");
      } else {
        continue;
      }
      SCOPED_TRACE(to_utf8(text));
      std::wstring expanded;
      try {
        expanded = Environment::instance()->expandPath(text.c_str());
      } catch (const exceptions::error& e) {
        ADD_FAILURE() << e.what();
        continue;
      }
      // A registry listing must expand to a key starting with "HKEY_", and it is not checked
      // against the file system.
      if (registry) {
        EXPECT_EQ(expanded.rfind(L"HKEY_", 0), 0u) << to_utf8(expanded);
        continue;
      }
      EXPECT_EQ(expanded.rfind(L"/", 0), 0u) << to_utf8(expanded);
      std::string path = unicode::wide_to_path(expanded);
      // For execute, only the program is checked: the text up to the first space.
      if (action == L"execute") path = path.substr(0, path.find(' '));
      // Up to the first wildcard: what a recursive listing may reach.
      const std::size_t wildcard = path.find_first_of("*?");
      if (wildcard != std::string::npos) path = path.substr(0, path.rfind('/', wildcard));
      EXPECT_FALSE(neverCollected(path, home)) << path;
      // The lister's command now starts with /tmp/vrl and is exempt; any other program must be
      // executable on this machine.
      if (action == L"execute" && text.rfind(L"/tmp/vrl", 0) != 0) {
        EXPECT_EQ(::access(path.c_str(), X_OK), 0) << path << " is not a program here";
      }
    }
  }
  // Cleared again, so later tests start without the plan's variables.
  Environment::instance()->clearForTesting();
}

}  // namespace
}  // namespace vrl::support_fwk
