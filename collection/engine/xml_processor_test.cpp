#include "collection/engine/xml_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "collection/engine/job_table.h"
#include "collection/engine/os_string_ids.h"
#include "collection/engine/plan_variables.h"
#include "collection/engine/support_engine.h"
#include "collection/testing/engine_log.h"
#include "collection/testing/plan_fixture.h"
#include "collection/testing/test_run.h"
#include "core/exceptions.h"
#include "core/text/text.h"

namespace vrl::support_fwk {
namespace {

using testing::category_of;
using testing::tree_of;
using testing::tree_text;

std::wstring attributeOf(const XmlNode& item, const wchar_t* name) {
  const std::wstring* value = item.getAttribute(name);
  return value != nullptr ? *value : std::wstring();
}

// Actions and jobs replaced by recorders; everything restored afterwards.
class XmlProcessorTest : public ::testing::Test {
 protected:
  XmlProcessorTest() {
    init_os_string_ids();
    Environment::instance()->clearForTesting();
    XmlProcessor::SetActionForTesting(L"copyFile",
                                      [this](XmlProcessor&, const XmlNode& item, cNode*) {
                                        std::lock_guard<std::mutex> lock(mutex_);
                                        copied_.insert(attributeOf(item, L"from"));
                                        return nullptr;
                                      });
    SetJobForTesting(L"systemInfo", [](cNode* folder) {
      auto leaf = std::make_unique<cLeaf>();
      leaf->SetShortDesc(L"job ran");
      folder->AddChild(std::move(leaf));
    });
  }
  ~XmlProcessorTest() override {
    for (const wchar_t* name : {L"copyFile", L"execute", L"health"})
      XmlProcessor::SetActionForTesting(name, {});
    SetJobForTesting(L"systemInfo", {});
    XmlProcessor::SetWorkerLimitForTesting(SIZE_MAX);
    Environment::instance()->clearForTesting();
  }

  std::set<std::wstring> copied() {
    std::lock_guard<std::mutex> lock(mutex_);
    return copied_;
  }

  testing::TestRun run_;
  std::mutex mutex_;
  std::set<std::wstring> copied_;
};

TEST_F(XmlProcessorTest, TheInfoTreeFollowsThePlan) {
  struct Case {
    const char* what;
    std::wstring plan;
    std::wstring tree;
    const char* logged;  // an error line the run writes, or null
  };
  const Case cases[] = {
      {"betaUpload \"no\" is processed, \"yes\" skipped with its content",
       L"<item shortDesc=\"A\" betaUpload=\"no\"><item shortDesc=\"B\"/></item>"
       L"<item shortDesc=\"C\" betaUpload=\"yes\"><item shortDesc=\"D\"/></item>",
       L"<FolderNode SHORTDESC=\"A\" STATUS=\"-1\">\n"
       L"\t<FolderNode SHORTDESC=\"B\" STATUS=\"-1\"/>\n"
       L"</FolderNode>",
       nullptr},
      {"an action at the top of info only yields its folder",
       L"<item shortDesc=\"Top\" action=\"custom\" job=\"systemInfo\"/>",
       L"<FolderNode SHORTDESC=\"Top\" STATUS=\"-1\"/>", nullptr},
      {"an action inside a folder runs whatever its betaUpload says",
       L"<item shortDesc=\"System Info\"><item action=\"custom\" job=\"systemInfo\" "
       L"betaUpload=\"yes\"/></item>",
       L"<FolderNode SHORTDESC=\"System Info\" STATUS=\"-1\">\n"
       L"\t<LeafNode SHORTDESC=\"job ran\" STATUS=\"-1\"/>\n"
       L"</FolderNode>",
       nullptr},
      {"an unknown action becomes a folder",
       L"<item shortDesc=\"G\"><item shortDesc=\"U\" action=\"bogus\"><item "
       L"shortDesc=\"In\"/></item></item>",
       L"<FolderNode SHORTDESC=\"G\" STATUS=\"-1\">\n"
       L"\t<FolderNode SHORTDESC=\"U\" STATUS=\"-1\">\n"
       L"\t\t<FolderNode SHORTDESC=\"In\" STATUS=\"-1\"/>\n"
       L"\t</FolderNode>\n"
       L"</FolderNode>",
       "XmlProcessor::processItem"},
      {"a nested items element is an unknown element that becomes a folder",
       L"<item shortDesc=\"G\"><items category=\"logs\"><item shortDesc=\"N\"/></items></item>",
       L"<FolderNode SHORTDESC=\"G\" STATUS=\"-1\">\n"
       L"\t<FolderNode STATUS=\"-1\">\n"
       L"\t\t<FolderNode SHORTDESC=\"N\" STATUS=\"-1\"/>\n"
       L"\t</FolderNode>\n"
       L"</FolderNode>",
       "XmlProcessor::processElement"},
      {"a variable at the top of info is an empty folder; inside a folder it is defined",
       L"<variable source=\"constant\" name=\"%Top%\" value=\"t\"/>"
       L"<item shortDesc=\"V\"><variable source=\"constant\" name=\"%In%\" value=\"i\"/></item>",
       L"<FolderNode STATUS=\"-1\"/>\n<FolderNode SHORTDESC=\"V\" STATUS=\"-1\"/>", nullptr},
      {"os lists: ranges, upper case, unknown names",
       L"<item shortDesc=\"range\" os=\"win7-win10\"/><item shortDesc=\"old\" os=\"xp-win81\"/>"
       L"<item shortDesc=\"upper\" os=\"WIN10\"/><item shortDesc=\"open\" os=\"win8-\"/>"
       L"<item shortDesc=\"unknown\" os=\"win12\"/><item shortDesc=\"spaced\" os=\"xp; win10\"/>",
       L"<FolderNode SHORTDESC=\"range\" STATUS=\"-1\"/>\n"
       L"<FolderNode SHORTDESC=\"upper\" STATUS=\"-1\"/>\n"
       L"<FolderNode SHORTDESC=\"open\" STATUS=\"-1\"/>",
       "XmlProcessor::filterItem"},
      {"a grouping item without shortDesc has no SHORTDESC",
       L"<item><item shortDesc=\"x\"/></item>",
       L"<FolderNode STATUS=\"-1\">\n\t<FolderNode SHORTDESC=\"x\" STATUS=\"-1\"/>\n</FolderNode>",
       nullptr},
      {"an empty category builds nothing", L"", L"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::EngineLog log;
    cNode root;
    XmlProcessor processor(run_.run(), false, &root);
    processor.processChildren(category_of(L"info", c.plan));
    EXPECT_EQ(tree_text(root), tree_of(c.tree));
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.has("[error", c.logged)) << log.text();
    }
    EXPECT_EQ(CurrentTreeRoot(), &root);
  }
  // Only the variable inside a folder was defined.
  EXPECT_EQ(Environment::instance()->expandPath(L"%In%"), L"i");
  EXPECT_THROW(Environment::instance()->expandPath(L"%Top%"), exceptions::error);
}

TEST_F(XmlProcessorTest, LogsAndMinidumpsFilterEveryItemAndDefineTheirVariables) {
  testing::EngineLog log;
  XmlProcessor processor(run_.run(), false, nullptr);
  processor.processChildren(
      category_of(L"logs",
                  L"<variable source=\"constant\" name=\"%Logs%\" value=\"/var/log\"/>"
                  L"<item action=\"copyFile\" from=\"a\"/>"
                  L"<item action=\"copyFile\" from=\"beta\" betaUpload=\"yes\"/>"
                  L"<item betaUpload=\"no\"><item action=\"copyFile\" from=\"grouped\"/>"
                  L"<item action=\"copyFile\" from=\"old\" os=\"xp\"/></item>"
                  L"<item action=\"inventory\" path=\"x\"><item action=\"copyFile\" from=\"under "
                  L"unknown\"/></item>"
                  L"<item action=\"custom\" job=\"systemInfo\"/>"));
  EXPECT_EQ(copied(), (std::set<std::wstring>{L"a", L"grouped", L"under unknown"}));
  EXPECT_EQ(Environment::instance()->expandPath(L"%Logs%"), L"/var/log");
  EXPECT_EQ(CurrentTreeRoot(), nullptr);

  XmlProcessor dumps(run_.run(), false, nullptr);
  dumps.processChildren(
      category_of(L"minidumps",
                  L"<variable source=\"constant\" name=\"%Dumps%\" value=\"/var/crash\"/>"
                  L"<item action=\"copyFile\" from=\"dump\"/>"));
  EXPECT_EQ(Environment::instance()->expandPath(L"%Dumps%"), L"/var/crash");
  EXPECT_EQ(copied().count(L"dump"), 1u);
  // An action nobody built is reported as unknown, its children processed.
  EXPECT_TRUE(log.has("[error", "XmlProcessor::processItem"));
}

// An action that blocks on a gate, counting how many run at once.
class Gate {
 public:
  void enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++running_;
    peak_ = std::max(peak_, running_);
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --running_;
    ++done_;
    changed_.notify_all();
  }
  void waitForRunning(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return running_ >= count; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int peak() {
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
  }
  int done() {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int running_ = 0, peak_ = 0, done_ = 0;
};

TEST_F(XmlProcessorTest, ItemsRunOnABoundedSetOfWorkersAndAllEndBeforeTheCategoryDoes) {
  constexpr int kItems = 400;
  constexpr std::size_t kLimit = 3;
  XmlProcessor::SetWorkerLimitForTesting(kLimit);
  Gate gate;
  XmlProcessor::SetActionForTesting(L"copyFile", [&](XmlProcessor&, const XmlNode&, cNode*) {
    gate.enter();
    return nullptr;
  });
  std::wstring plan;
  for (int i = 0; i < kItems; ++i) plan += L"<item action=\"copyFile\"/>";
  const XmlNode category = category_of(L"logs", plan);

  XmlProcessor processor(run_.run(), false, nullptr);
  EXPECT_EQ(processor.workerLimit(), kLimit);
  std::atomic<bool> returned{false};
  std::thread interpreter([&] {
    processor.processChildren(category);
    returned = true;
  });
  gate.waitForRunning(static_cast<int>(kLimit));
  EXPECT_FALSE(returned.load());  // three items still block
  gate.open();
  interpreter.join();
  EXPECT_EQ(gate.done(), kItems);
  EXPECT_LE(gate.peak(), static_cast<int>(kLimit));
}

TEST_F(XmlProcessorTest, SharedWorkRunsEveryIndexOnceAndNeverWaitsForABusyWorker) {
  testing::EngineLog log;
  constexpr std::size_t kSharedCount = 400;
  std::vector<std::atomic<int>> runs(kSharedCount);
  std::mutex threadsMutex;
  std::set<std::thread::id> threads;
  const auto body = [&](std::size_t i) {
    runs[i].fetch_add(1);
    {
      std::lock_guard<std::mutex> lock(threadsMutex);
      threads.insert(std::this_thread::get_id());
    }
    if (i == 13) throw std::runtime_error("shared index 13");
    if (i == 99) throw exceptions::error(5, "shared index 99");
    if (i == 200) throw exceptions::fatal("shared index 200");
  };
  {
    XmlProcessor processor(run_.run(), false, nullptr);
    // A fatal error travels on, after every other index ran.
    EXPECT_THROW(processor.RunShared(kSharedCount, 3, body), exceptions::fatal);
    for (std::size_t i = 0; i < kSharedCount; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    EXPECT_TRUE(log.has("[error", "shared index 13"));
    EXPECT_TRUE(log.has("[error", "shared index 99"));
    EXPECT_GE(threads.size(), 1u);
  }
  // The one worker is busy: its helper turn comes after the caller did all.
  XmlProcessor::SetWorkerLimitForTesting(1);
  Gate gate;  // outlives the processor, whose end joins the worker in it
  XmlProcessor processor(run_.run(), false, nullptr);
  processor.RunOnWorker([&] { gate.enter(); });
  gate.waitForRunning(1);
  for (auto& r : runs) r.store(0);
  threads.clear();
  processor.RunShared(50, 4, [&](std::size_t i) { body(i + 300); });
  for (std::size_t i = 300; i < 350; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
  gate.open();
}

TEST_F(XmlProcessorTest, WithoutWorkersItemsRunOnTheInterpretersThread) {
  XmlProcessor::SetWorkerLimitForTesting(0);
  std::vector<std::thread::id> threads;
  XmlProcessor::SetActionForTesting(L"health", [&](XmlProcessor&, const XmlNode&, cNode*) {
    threads.push_back(std::this_thread::get_id());
    return nullptr;
  });
  XmlProcessor processor(run_.run(), false, nullptr);
  processor.processChildren(
      category_of(L"logs", L"<item action=\"health\"/><item action=\"health\"/>"));
  EXPECT_EQ(threads,
            (std::vector<std::thread::id>{std::this_thread::get_id(), std::this_thread::get_id()}));
}

TEST_F(XmlProcessorTest, AnExceptionEndsItsItemAloneAndFatalErrorsTravelOn) {
  testing::EngineLog log;
  XmlProcessor::SetActionForTesting(
      L"copyFile", [this](XmlProcessor&, const XmlNode& item, cNode*) -> std::unique_ptr<cNode> {
        const std::wstring from = attributeOf(item, L"from");
        if (from == L"throws") throw std::runtime_error("a worker's std exception");
        if (from == L"engine") throw exceptions::error(5, "an engine error");
        std::lock_guard<std::mutex> lock(mutex_);
        copied_.insert(from);
        return nullptr;
      });
  // An inline action: the std exception of stoi on the interpreter's thread.
  XmlProcessor::SetActionForTesting(
      L"execute", [](XmlProcessor&, const XmlNode& item, cNode*) -> std::unique_ptr<cNode> {
        auto leaf = std::make_unique<cLeaf>();
        leaf->SetInt32(std::stoi(attributeOf(item, L"n")));
        return leaf;
      });
  cNode root;
  XmlProcessor processor(run_.run(), false, &root);
  std::wstring plan = L"<item shortDesc=\"F\">";
  for (int i = 0; i < 20; ++i)
    plan += L"<item action=\"copyFile\" from=\"" + std::to_wstring(i) + L"\"/>";
  plan +=
      L"<item action=\"copyFile\" from=\"throws\"/><item action=\"copyFile\" from=\"engine\"/>"
      L"<item action=\"execute\" n=\"not a number\"/><item action=\"execute\" n=\"7\"/>"
      L"<item action=\"custom\" job=\"systemInfo\"/></item>";
  processor.processChildren(category_of(L"info", plan));
  EXPECT_EQ(copied().size(), 20u);
  EXPECT_TRUE(log.has("[error", "a worker's std exception"));
  EXPECT_TRUE(log.has("[error", "an engine error"));
  EXPECT_TRUE(log.has("[error", "stoi"));
  // The job after the failed inline action still ran.
  EXPECT_EQ(tree_text(root), tree_of(L"<FolderNode SHORTDESC=\"F\" STATUS=\"-1\">\n"
                                     L"\t<LeafNode STATUS=\"-1\" DATA=\"7\" VALUETYPE=\"4\" "
                                     L"VALUESIZE=\"4\"/>\n"
                                     L"\t<LeafNode SHORTDESC=\"job ran\" STATUS=\"-1\"/>\n"
                                     L"</FolderNode>"));

  XmlProcessor::SetActionForTesting(
      L"copyFile", [](XmlProcessor&, const XmlNode&, cNode*) -> std::unique_ptr<cNode> {
        throw exceptions::fatal("a fatal condition");
      });
  XmlProcessor second(run_.run(), false, nullptr);
  EXPECT_THROW(second.processChildren(category_of(L"logs", L"<item action=\"copyFile\"/>")),
               exceptions::fatal);
}

}  // namespace
}  // namespace vrl::support_fwk
