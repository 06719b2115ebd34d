// The interpreter of one category of the collection plan ("info", "logs"
// or "minidumps").
//
// It walks the category in document order: filters items ("betaUpload",
// "os"), defines "variable" elements, builds the item tree's folders for
// "info" (the tree folder given; none for the other categories), and hands
// every item with an action to that action. "copyFile", "enumerate" and
// "health" items and the commands of "execute" items run on the
// processor's workers, a bounded set of threads fed in document order;
// "custom" items and the leaves of "execute" items are made on the calling
// thread. processChildren returns only after every item of the category has
// ended.
//
// Plan errors never stop the category: unknown elements, actions, jobs and
// OS names are logged as engine errors (code 120) and the next item
// follows. An exception that escapes an action ends that item only and is
// logged, and one of a kind the collectors never raise (item_failure.h) is
// noted in the run (RunContext::NoteUnexpectedFailure), which tells it;
// exceptions::fatal alone travels on, out of processChildren, after the
// workers are joined.
//
// The processor holds the run it works for (run()), and so hands it to
// every action. Which function performs an action is the dispatch table's
// (dispatch_tables.h), filled by the actions' own registrations.
//
// One thread (the interpreter's) calls the public members but RunOnWorker
// and RunShared, which actions may call from any thread. The tree is
// written on the interpreter's thread only: a worker's leaf value reaches
// the tree when processChildren has joined the workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "collection/engine/item_tree.h"
#include "collection/engine/xml_node.h"

namespace vrl::support_fwk {

class RunContext;

class XmlProcessor {
 public:
  // `treeFolder` (may be null: no tree is built) receives the category's
  // top-level folders; it and `run` must outlive the processor.
  XmlProcessor(const RunContext& run, bool silent, cNode* treeFolder);
  // Joins the workers (as processChildren does).
  ~XmlProcessor();
  XmlProcessor(const XmlProcessor&) = delete;
  XmlProcessor& operator=(const XmlProcessor&) = delete;

  // Runs the category element's children, then waits for every item.
  void processChildren(const XmlNode& category);

  // What processElement and processItem answer: whether the element was
  // performed, and the node an action made for the folder (execute's leaf).
  struct Outcome {
    bool performed = false;
    std::unique_ptr<cNode> node;
  };

  std::unique_ptr<cNode> processFolder(const XmlNode& element);
  Outcome processElement(const XmlNode& element, cNode* folder);
  Outcome processItem(const XmlNode& element, cNode* folder);
  bool filterItem(const XmlNode& element);
  // Dispatches a "custom" item to its job (the job table), in this
  // processor's run.
  void customAction(const XmlNode& element, cNode* folder);

  // Runs `work` on a worker; on the calling thread when no worker can be
  // started. Exceptions end the work alone, as for items. Any thread.
  void RunOnWorker(std::function<void()> work);
  // Runs `body(i)` for every i below `count`: on the calling thread and on
  // up to `helpers` of the processor's workers at once, each taking the next
  // index, so one item's many small pieces of work (the files of a copyFile
  // item) share the processors. Returns when every index has ended. What
  // `body` throws is logged and ends that index alone; exceptions::fatal
  // travels on from here once all have ended. Any thread; the
  // calling thread does all of the work when no worker comes.
  void RunShared(std::size_t count, std::size_t helpers,
                 const std::function<void(std::size_t)>& body);
  // Helpers worth asking RunShared for when the work is processor-bound:
  // one fewer than the processors this process may run on.
  static std::size_t ProcessorHelpers() noexcept;

  // Runs `work` on a worker with a leaf of its own, whose value goes to
  // `target` (null: nowhere) once processChildren has joined the workers;
  // `target` must live until then. The interpreter's thread.
  void RunOnWorkerForLeaf(cLeaf* target, std::function<void(cLeaf&)> work);

  bool silent() const noexcept { return silent_; }
  // The run the processor works for.
  const RunContext& run() const noexcept { return run_; }
  // How many workers may run at once (ItemWorkerLimitOfThisProcess as the
  // processor was made).
  std::size_t workerLimit() const noexcept;

  // An action's body: the item, and the folder for the item's output
  // (null outside "info", and on workers). The node it answers goes into
  // the folder (execute's leaf); workers' answers are dropped.
  using ActionFunction =
      std::function<std::unique_ptr<cNode>(XmlProcessor&, const XmlNode& item, cNode* folder)>;
  // Replaces the action of that name ("copyFile", "enumerate", "health",
  // "execute", "custom"); an empty function restores it. Tests only; not
  // while a processor runs.
  static void SetActionForTesting(std::wstring_view name, ActionFunction action);
  // Caps the workers of processors created afterwards; 0: none start.
  static void SetWorkerLimitForTesting(std::size_t limit);
  // Starts the workers' threads with `start` (which may throw as
  // std::thread does when none can start); an empty function restores
  // std::thread. Tests only; not while a processor runs.
  static void SetThreadStartForTesting(std::function<std::thread(std::function<void()>)> start);

 private:
  class Workers;

  void runGuarded(const std::function<void()>& work, bool onWorker);

  const RunContext& run_;
  const bool silent_;
  cNode* const treeFolder_;
  std::unique_ptr<Workers> workers_;
  // The first fatal error of a worker, rethrown on the interpreter's thread.
  std::mutex fatalMutex_;
  std::exception_ptr fatal_;
  // Tree leaves and the workers' own leaves whose values they wait for;
  // the interpreter's thread only.
  std::vector<std::pair<cLeaf*, std::shared_ptr<cLeaf>>> pendingLeaves_;
};

// The tree folder of the category that runs; null while "logs" or
// "minidumps" run or no category does. Any thread.
cNode* CurrentTreeRoot() noexcept;

// How many workers a processor starts at most: four per processor core, at
// least 4; under a limit of memory (`memoryLimit` bytes, 0 for none), no
// more than take an eighth of it with stacks of `stackSize` bytes, and at
// least 1.
std::size_t ItemWorkerLimit(std::size_t cores, std::uint64_t memoryLimit,
                            std::size_t stackSize) noexcept;
// The same for this process now: its cores, the lower of its soft limits of
// the address space and of the data segment, and the stack a thread started
// now gets. Reads them alone: it allocates nothing.
std::size_t ItemWorkerLimitOfThisProcess() noexcept;

}  // namespace vrl::support_fwk
