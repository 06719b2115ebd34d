/*
 * Exercises the category interpreter through its public members and its static test hooks, with
 * the plan's actions and the systemInfo job replaced by recorders. Tree cases run a plan through
 * processChildren and compare the printed tree with the expected one, and check the engine log for
 * the error a case must raise. Concurrency cases hold actions on a Gate to watch the worker bound,
 * the shared-work helpers and the fallback to the calling thread. Failure cases throw from
 * workers, from inline actions and from shared work. The last cases check ItemWorkerLimit's
 * arithmetic, and the process's own limits in a forked child.
 */
#include "collection/engine/xml_processor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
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
#include "platform/shortages.h"

namespace vrl::support_fwk {
namespace {

using testing::category_of;
using testing::tree_of;
using testing::tree_text;

// An absent attribute gives an empty string, so a recorder logs L"" for an item without "from"
// rather than failing.
std::wstring attributeOf(const XmlNode& item, const wchar_t* name) {
  const std::wstring* value = item.getAttribute(name);
  return value != nullptr ? *value : std::wstring();
}

// Actions and jobs replaced by recorders; everything restored afterwards.
class XmlProcessorTest : public ::testing::Test {
 protected:
  // The hooks set here are static, so they reach every processor the test makes. The Environment
  // is cleared so that variables defined by an earlier test cannot satisfy this one's expandPath
  // checks.
  XmlProcessorTest() {
    init_os_string_ids();
    Environment::instance()->clearForTesting();
    // copyFile items run on the processor's workers, so the recorder takes mutex_ before it
    // touches copied_.
    XmlProcessor::SetActionForTesting(L"copyFile",
                                      [this](XmlProcessor&, const XmlNode& item, cNode*) {
                                        std::lock_guard<std::mutex> lock(mutex_);
                                        copied_.insert(attributeOf(item, L"from"));
                                        return nullptr;
                                      });
    // The job appends a leaf described "job ran" to the folder it is handed, which the tree
    // expectations look for.
    SetJobForTesting(L"systemInfo", [](cNode* folder) {
      auto leaf = std::make_unique<cLeaf>();
      leaf->SetShortDesc(L"job ran");
      folder->AddChild(std::move(leaf));
    });
  }
  // Every hook any test replaces is put back, the worker cap is raised to SIZE_MAX and the thread
  // start is restored, so a test's settings never reach the processors of later tests.
  ~XmlProcessorTest() override {
    for (const wchar_t* name : {L"copyFile", L"execute", L"health"})
      XmlProcessor::SetActionForTesting(name, {});
    SetJobForTesting(L"systemInfo", {});
    XmlProcessor::SetWorkerLimitForTesting(SIZE_MAX);
    XmlProcessor::SetThreadStartForTesting({});
    Environment::instance()->clearForTesting();
  }

  // Returns a copy taken under the lock, so callers never read the set while a worker inserts into
  // it.
  std::set<std::wstring> copied() {
    std::lock_guard<std::mutex> lock(mutex_);
    return copied_;
  }

  // The run handed to the processors; as a member it outlives every processor a test makes, as the
  // constructor requires.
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
  // Each case gets its own log, root and processor. The check below expects CurrentTreeRoot to
  // still name this case's root after processChildren has returned.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::EngineLog log;
    cNode root;
    XmlProcessor processor(run_.run(), false, &root);
    processor.processChildren(category_of(L"info", c.plan));
    // tree_of turns the expected text into the same form tree_text prints, so the two can be
    // compared directly.
    EXPECT_EQ(tree_text(root), tree_of(c.tree));
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.has("[error", c.logged)) << log.text();
    }
    EXPECT_EQ(CurrentTreeRoot(), &root);
  }
  // Only the variable inside a folder was defined.
  EXPECT_EQ(Environment::instance()->expandPath(L"%In%"), L"i");
  // Expanding an undefined variable throws exceptions::error, which is how this proves that the
  // top-level variable was never defined.
  EXPECT_THROW(Environment::instance()->expandPath(L"%Top%"), exceptions::error);
}

// With no tree folder every item is filtered the same way at any depth, and variables are defined
// wherever they stand.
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
  // "beta" (betaUpload="yes") and "old" (os="xp") are left out. The item under the unknown action
  // "inventory" is copied, so the children of an unknown action still run.
  EXPECT_EQ(copied(), (std::set<std::wstring>{L"a", L"grouped", L"under unknown"}));
  EXPECT_EQ(Environment::instance()->expandPath(L"%Logs%"), L"/var/log");
  // No category with a tree folder is running, so no tree root is current.
  EXPECT_EQ(CurrentTreeRoot(), nullptr);

  // A second processor on the same run; its variable joins %Logs% in the one Environment.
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
  // The running count and the peak are updated before blocking, and notify_all wakes
  // waitForRunning. The done count grows only after the gate opens.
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
  // Returns once at least `count` callers are inside enter at the same moment.
  void waitForRunning(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return running_ >= count; });
  }
  // Opening is one-way: every caller already waiting, and every later caller, passes straight
  // through.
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
  // Caps only processors created after this call, so it must come before the processor is made.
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
  // processChildren blocks until every item has ended, so it runs on its own thread while this
  // thread opens the gate.
  std::thread interpreter([&] {
    processor.processChildren(category);
    returned = true;
  });
  // With three workers, three items fill the gate and the other 397 wait in the queue behind them.
  gate.waitForRunning(static_cast<int>(kLimit));
  EXPECT_FALSE(returned.load());  // three items still block
  gate.open();
  interpreter.join();
  EXPECT_EQ(gate.done(), kItems);
  // A peak of at most three proves that no more than the cap ever ran at once.
  EXPECT_LE(gate.peak(), static_cast<int>(kLimit));
}

TEST_F(XmlProcessorTest, SharedWorkRunsEveryIndexOnceAndNeverWaitsForABusyWorker) {
  testing::EngineLog log;
  constexpr std::size_t kSharedCount = 400;
  // One atomic count per index, because the caller and the helpers increment them concurrently.
  std::vector<std::atomic<int>> runs(kSharedCount);
  std::mutex threadsMutex;
  std::set<std::thread::id> threads;
  // Indices 13, 99 and 200 throw a std exception, an engine error and a fatal one. The other 397
  // only record their run and their thread.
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
    // Each index, including those after the fatal 200, ran exactly once.
    for (std::size_t i = 0; i < kSharedCount; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    EXPECT_TRUE(log.has("[error", "shared index 13"));
    EXPECT_TRUE(log.has("[error", "shared index 99"));
    // At least one, not more: helpers are offered, but the caller alone may end up doing every
    // index.
    EXPECT_GE(threads.size(), 1u);
  }
  // The one worker is busy: its helper turn comes after the caller did all.
  XmlProcessor::SetWorkerLimitForTesting(1);
  Gate gate;  // outlives the processor, whose end joins the worker in it
  XmlProcessor processor(run_.run(), false, nullptr);
  // Takes the only worker, and waitForRunning confirms it is inside the gate before the shared
  // work starts.
  processor.RunOnWorker([&] { gate.enter(); });
  gate.waitForRunning(1);
  for (auto& r : runs) r.store(0);
  threads.clear();
  // Indices 300 to 349, none of which throws, so RunShared returns normally here.
  processor.RunShared(50, 4, [&](std::size_t i) { body(i + 300); });
  for (std::size_t i = 300; i < 350; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  // Only the caller's thread appears, so RunShared did not wait for the busy worker to become
  // free.
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
  // Frees the worker so that the processor's destructor can join it.
  gate.open();
}

TEST_F(XmlProcessorTest, WithoutWorkersItemsRunOnTheInterpretersThread) {
  // A cap of 0 starts no worker, so worker items fall back to the calling thread. That is why
  // `threads` needs no lock here.
  XmlProcessor::SetWorkerLimitForTesting(0);
  std::vector<std::thread::id> threads;
  XmlProcessor::SetActionForTesting(L"health", [&](XmlProcessor&, const XmlNode&, cNode*) {
    threads.push_back(std::this_thread::get_id());
    return nullptr;
  });
  XmlProcessor processor(run_.run(), false, nullptr);
  processor.processChildren(
      category_of(L"logs", L"<item action=\"health\"/><item action=\"health\"/>"));
  // Both health items ran on this thread, in plan order.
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
        // stoi throws std::invalid_argument for "not a number"; for "7" the leaf holds the 32-bit
        // integer 7.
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
  // Twenty: the two throwing items recorded nothing, and the others still ran.
  EXPECT_EQ(copied().size(), 20u);
  EXPECT_TRUE(log.has("[error", "a worker's std exception"));
  EXPECT_TRUE(log.has("[error", "an engine error"));
  // The exception from the failed stoi is logged with its own message, which the test expects to
  // contain "stoi".
  EXPECT_TRUE(log.has("[error", "stoi"));
  // The job after the failed inline action still ran.
  EXPECT_EQ(tree_text(root), tree_of(L"<FolderNode SHORTDESC=\"F\" STATUS=\"-1\">\n"
                                     L"\t<LeafNode STATUS=\"-1\" DATA=\"7\" VALUETYPE=\"4\" "
                                     L"VALUESIZE=\"4\"/>\n"
                                     L"\t<LeafNode SHORTDESC=\"job ran\" STATUS=\"-1\"/>\n"
                                     L"</FolderNode>"));

  XmlProcessor::SetActionForTesting(
      L"copyFile", [](XmlProcessor&, const XmlNode&, cNode*) -> std::unique_ptr<cNode> {
        // exceptions::fatal is the one kind that leaves processChildren, after the workers are
        // joined.
        throw exceptions::fatal("a fatal condition");
      });
  XmlProcessor second(run_.run(), false, nullptr);
  EXPECT_THROW(second.processChildren(category_of(L"logs", L"<item action=\"copyFile\"/>")),
               exceptions::fatal);
}

// Work that ends in an error of a kind the collectors never raise, or for
// want of memory or of a thread, is noted for the run to tell; a
// collector's own error (a source not there) is the log's alone. On a
// worker, on the interpreter's thread and in shared work alike.
TEST_F(XmlProcessorTest, WorkThatEndsAsNothingShouldIsNotedForTheRunToTell) {
  testing::EngineLog log;
  using platform::shortage;
  // `unexpected` is what MetUnexpectedFailure must answer afterwards; `noted` is the only shortage
  // kind whose count may grow.
  const struct {
    const char* what;
    std::function<void()> fail;
    bool unexpected;
    std::optional<shortage> noted;
  } cases[] = {
      {"a collector's own error", [] { throw exceptions::error(3, "not there"); }, false, {}},
      {"a library's error", [] { throw std::runtime_error("a library's"); }, true, {}},
      {"anything else", [] { throw 42; }, true, {}},
      {"memory", [] { throw std::bad_alloc(); }, false, shortage::memory},
      {"no thread",
       [] {
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
       },
       false, shortage::processes},
      {"no memory for a collector", [] { throw exceptions::error(8, "Out of memory"); }, false,
       shortage::memory},
  };
  for (const auto& c : cases) {
    // Each failure is tried on a worker (copyFile), inline on the interpreter's thread (execute),
    // and inside shared work started by that inline action.
    for (const char* where : {"copyFile", "execute", "shared"}) {
      SCOPED_TRACE(std::string(c.what) + " in " + where);
      // Shortage counts belong to the whole process, so only the growth since this snapshot is
      // checked.
      const platform::shortage_counts before = platform::shortages();
      // A fresh run per pass, so an unexpected failure noted by an earlier pass cannot answer for
      // this one.
      testing::TestRun run;
      XmlProcessor::SetActionForTesting(
          L"copyFile", [&](XmlProcessor&, const XmlNode&, cNode*) -> std::unique_ptr<cNode> {
            c.fail();
            return nullptr;
          });
      XmlProcessor::SetActionForTesting(
          L"execute",
          [&](XmlProcessor& processor, const XmlNode&, cNode*) -> std::unique_ptr<cNode> {
            if (std::string_view(where) == "shared")
              processor.RunShared(4, 2, [&](std::size_t i) {
                if (i == 2) c.fail();
              });
            else
              c.fail();
            return nullptr;
          });
      XmlProcessor processor(run.run(), false, nullptr);
      processor.processChildren(category_of(L"logs", std::string_view(where) == "copyFile"
                                                         ? L"<item action=\"copyFile\"/>"
                                                         : L"<item action=\"execute\"/>"));
      EXPECT_EQ(run.run().MetUnexpectedFailure(), c.unexpected);
      const platform::shortage_counts met = platform::shortages().since(before);
      // Both kinds are checked in every pass, so a bad_alloc must not also count as a process
      // shortage, nor a thread failure as a memory shortage.
      for (const shortage kind : {shortage::memory, shortage::processes})
        EXPECT_EQ(met[kind] != 0, c.noted == kind) << static_cast<int>(kind);
    }
  }
}

// A worker thread that cannot start costs no item: the workers there are
// take it, or the interpreter runs it; and no more are tried, nor started
// once memory ran short.
TEST_F(XmlProcessorTest, AWorkerThatCannotStartCostsNoItemAndTheWorkersStopGrowing) {
  testing::EngineLog log;
  // Up to eight workers may be asked for, so any stop in growth comes from failed starts or the
  // shortage, not from the cap.
  XmlProcessor::SetWorkerLimitForTesting(8);
  std::set<std::thread::id> threads;
  XmlProcessor::SetActionForTesting(L"copyFile", [&](XmlProcessor&, const XmlNode& item, cNode*) {
    std::lock_guard<std::mutex> lock(mutex_);
    copied_.insert(attributeOf(item, L"from"));
    threads.insert(std::this_thread::get_id());
    return nullptr;
  });
  // The first item ("health") holds its worker until the last ("execute",
  // on the interpreter's thread) lets it go: the items between queue up
  // behind it. A job on the interpreter's thread ("custom") notes memory
  // that ran short where asked, once the first worker runs.
  std::mutex gateMutex;
  std::condition_variable gateChanged;
  bool open = false;
  bool shortOfMemory = false;
  // Notes the shortage only in the case that asks for it. The job runs inline after health has
  // taken the first worker, so the shortage comes before any further start is tried.
  SetJobForTesting(L"systemInfo", [&](cNode*) {
    if (shortOfMemory) platform::note_shortage(platform::shortage::memory);
  });
  // Holds the first worker until the execute item, run inline at the end of the plan, opens the
  // gate.
  XmlProcessor::SetActionForTesting(
      L"health", [&](XmlProcessor&, const XmlNode&, cNode*) -> std::unique_ptr<cNode> {
        std::unique_lock<std::mutex> lock(gateMutex);
        gateChanged.wait(lock, [&] { return open; });
        return nullptr;
      });
  XmlProcessor::SetActionForTesting(
      L"execute", [&](XmlProcessor&, const XmlNode&, cNode*) -> std::unique_ptr<cNode> {
        std::lock_guard<std::mutex> lock(gateMutex);
        open = true;
        gateChanged.notify_all();
        return nullptr;
      });
  std::wstring items;
  for (int i = 0; i < 40; ++i)
    items += L"<item action=\"copyFile\" from=\"" + std::to_wstring(i) + L"\"/>";

  const struct {
    const char* what;
    int starting;  // threads that may start
    bool gated;
    bool shortOfMemory;
    const char* logged;
  } cases[] = {
      {"no thread starts", 0, false, false, "No more item workers than the 0 running"},
      {"one thread starts", 1, true, false, "No more item workers than the 1 running"},
      {"memory runs short", 8, true, true, "memory or the limit of processes ran short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> tries{0};
    // Counts every attempt to start a thread; attempts past `starting` fail as std::thread does
    // when the system has no thread to give.
    XmlProcessor::SetThreadStartForTesting([&](std::function<void()> body) {
      if (tries.fetch_add(1) >= c.starting)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::thread(std::move(body));
    });
    // The recorders' state and the gate are reset, so each case starts closed and empty.
    copied_.clear();
    threads.clear();
    open = false;
    shortOfMemory = c.shortOfMemory;
    {
      // "info": a job there has the item's folder.
      cNode root;
      XmlProcessor processor(run_.run(), false, &root);
      processor.processChildren(
          category_of(L"info", L"<item shortDesc=\"F\">" +
                                   (c.gated ? L"<item action=\"health\"/><item action=\"custom\" "
                                              L"job=\"systemInfo\"/>" +
                                                  items + L"<item action=\"execute\"/>"
                                            : items) +
                                   L"</item>"));
    }
    EXPECT_EQ(copied().size(), 40u);
    // One start, and a failed one where they fail; none after the shortage.
    EXPECT_EQ(tries.load(), std::min(c.starting, 1) + (c.starting <= 1 ? 1 : 0));
    // All forty copies ran on a single thread: the interpreter's when no worker starts, otherwise
    // the one worker they queued behind.
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), c.starting == 0 ? 1u : 0u);
    EXPECT_TRUE(log.has("[warning", c.logged));
  }
}

TEST(ItemWorkerLimitTest, UnderALimitOfMemoryTheWorkersStacksTakeAnEighthOfIt) {
  // Worked example: 30000 KiB is 30,720,000 bytes, an eighth is 3,840,000, and that divided by 512
  // KiB stacks is 7.3, so 7 workers. With 8 MiB stacks the quotient is 0, which is raised to 1.
  constexpr std::uint64_t kMiB = 1 << 20;
  const struct {
    std::size_t cores;
    std::uint64_t memory;
    std::size_t stack;
    std::size_t workers;
  } cases[] = {
      {8, 0, 8 * kMiB, 32},                // no limit: four per core
      {0, 0, 8 * kMiB, 4},                 // a count the system does not tell
      {1, 0, 8 * kMiB, 4},                 // at least four
      {8, 200000 * 1024, 512 * 1024, 32},  // ulimit -v 200000: room for all
      {8, 30000 * 1024, 512 * 1024, 7},    // ulimit -d 30000
      {8, 30000 * 1024, 8 * kMiB, 1},      // stacks of 8 MiB: one
      {8, 1 * kMiB, 8 * kMiB, 1},          // never none
  };
  for (const auto& c : cases)
    EXPECT_EQ(ItemWorkerLimit(c.cores, c.memory, c.stack), c.workers)
        << c.cores << " cores, " << c.memory << " bytes, stacks of " << c.stack;
}

// This process's own soft limits count, either of them alone: in a child
// that lowers one, then reads the number and allocates nothing meanwhile
// (a sanitizer's reservations are far past any low limit).
TEST(ItemWorkerLimitTest, EitherSoftLimitOfMemoryOfThisProcessLeavesRoomForFewerWorkers) {
  const struct {
    const char* what;
    int resource;  // -1: none lowered
    std::size_t workers;
  } cases[] = {
      {"no limit", -1, ItemWorkerLimit(std::thread::hardware_concurrency(), 0, 1)},
      // An eighth of 64 KiB holds no stack: one worker.
      {"RLIMIT_AS", RLIMIT_AS, 1},
      {"RLIMIT_DATA", RLIMIT_DATA, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The pipe carries the child's answer back; O_CLOEXEC keeps it from leaking into any program
    // run later.
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    // The limit is lowered in a child, so the test process keeps its own limits.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (c.resource >= 0) {
        rlimit limit{};
        // Only the soft limit is lowered, to 64 KiB, keeping the hard limit read here. Exit code 1
        // means the limit could not be read or set.
        if (::getrlimit(c.resource, &limit) != 0) ::_exit(1);
        limit.rlim_cur = 64 * 1024;
        if (::setrlimit(c.resource, &limit) != 0) ::_exit(1);
      }
      const std::size_t workers = ItemWorkerLimitOfThisProcess();
      ::_exit(::write(pipe[1], &workers, sizeof workers) == sizeof workers ? 0 : 2);
    }
    ::close(pipe[1]);
    std::size_t workers = 0;
    // Reads the one std::size_t the child writes. Exit code 2 means the child's write was short.
    const ssize_t got = ::read(pipe[0], &workers, sizeof workers);
    ::close(pipe[0]);
    int status = 0;
    // Reaps the child and checks that it exited with 0, meaning it lowered the limit and sent its
    // answer.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not look";
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof workers));
    // An eighth of 64 KiB is 8192 bytes, below any thread's stack, so the floor of one worker
    // applies.
    EXPECT_EQ(workers, c.workers);
  }
}

}  // namespace
}  // namespace vrl::support_fwk
