#include "collection/engine/xml_processor.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "collection/engine/dispatch_tables.h"
#include "collection/engine/item_failure.h"
#include "collection/engine/job_table.h"
#include "collection/engine/log_source.h"
#include "collection/engine/plan_variables.h"
#include "collection/engine/run_context.h"
#include "core/exceptions.h"
#include "platform/shortages.h"
#include "platform/thread.h"
#include "platform/win32.h"

namespace vrl::support_fwk {
namespace {

constexpr int kPlanError = 120;

std::atomic<cNode*> g_currentTreeRoot{nullptr};
// SIZE_MAX: the default limit.
std::atomic<std::size_t> g_workerLimitForTesting{SIZE_MAX};

void logPlanError(const char* where) {
  log::log_exception(engine_log_source, exceptions::error(kPlanError, where));
}

// Starts a worker thread: std::thread, unless a test makes starts fail.
using ThreadStart = std::function<std::thread(std::function<void()>)>;
ThreadStart& testThreadStart() {
  static auto* const instance = new ThreadStart;
  return *instance;
}

// Logs what ended a piece of the run's work; an error of a kind the work
// does not expect is told with the run's result (item_failure.h), as is
// what ran short.
void reportFailure(const RunContext& run, const std::exception_ptr& failure) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log::log_exception(engine_log_source, e);
  } catch (...) {
    log::log_stream(log::level::error, engine_log_source) << "Unknown exception";
  }
  if (ReasonOfFailure(failure) == win::ERROR_UNHANDLED_EXCEPTION) run.NoteUnexpectedFailure();
}

// Test replacements, by action name.
std::map<std::wstring, XmlProcessor::ActionFunction, std::less<>>& actionReplacements() {
  static auto* const instance =
      new std::map<std::wstring, XmlProcessor::ActionFunction, std::less<>>;
  return *instance;
}

// The body that performs a row: its test replacement, else its own.
XmlProcessor::ActionFunction bodyOf(const DispatchTables::ActionRow& row) {
  const auto replaced = actionReplacements().find(row.name);
  return replaced != actionReplacements().end() ? replaced->second
                                                : XmlProcessor::ActionFunction(row.run);
}

}  // namespace

// The processor's threads: started on demand up to the limit, each taking
// the oldest queued work; joined by joinAll, after the queue ran dry.
//
// A thread that cannot start costs no work: the threads there are take it,
// or the caller runs it itself. Once a start failed, or memory or the limit
// of processes ran short anywhere in the process, no more threads are
// started: what each one takes is left to the work.
class XmlProcessor::Workers {
 public:
  explicit Workers(std::size_t limit) : limit_(limit), shortagesAtStart_(platform::shortages()) {}
  ~Workers() { joinAll(); }

  std::size_t limit() const noexcept { return limit_; }

  // False when no worker runs and none could be started: the caller then
  // runs the work itself.
  bool submit(std::function<void()> work) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Room for every thread first: a thread started and then dropped for
    // want of it would end the process.
    threads_.reserve(limit_);
    queue_.push_back(std::move(work));
    if (queue_.size() > idle_ && threads_.size() < limit_ && !full_ && mayGrow()) {
      try {
        const ThreadStart& start = testThreadStart();
        auto body = [this] { run(); };
        threads_.push_back(start ? start(body) : platform::start_thread(body));
      } catch (const std::system_error& e) {
        full_ = true;
        log::write_formatted(log::level::warning, engine_log_source,
                             "No more item workers than the {} running: {}", threads_.size(),
                             e.what());
      }
    }
    if (threads_.empty()) {
      queue_.pop_back();
      return false;
    }
    wake_.notify_one();
    return true;
  }

  // Waits for every queued work and ends the threads.
  void joinAll() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      threads.swap(threads_);
    }
    wake_.notify_all();
    for (std::thread& t : threads) t.join();
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;  // stopping, and nothing left
      std::function<void()> work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      lock.lock();
    }
  }

  // What a new thread would take from is not running short.
  bool mayGrow() {
    const platform::shortage_counts met = platform::shortages().since(shortagesAtStart_);
    if (met[platform::shortage::memory] == 0 && met[platform::shortage::processes] == 0)
      return true;
    full_ = true;
    log::write_formatted(log::level::warning, engine_log_source,
                         "No more item workers than the {} running: memory or the limit of "
                         "processes ran short",
                         threads_.size());
    return false;
  }

  const std::size_t limit_;
  const platform::shortage_counts shortagesAtStart_;
  bool full_ = false;  // guarded by mutex_
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

namespace {

// The lower of the soft limits of the address space and of the data
// segment; 0 for none.
std::uint64_t memoryLimit() {
  std::uint64_t lowest = 0;
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) continue;
    if (lowest == 0 || limit.rlim_cur < lowest) lowest = limit.rlim_cur;
  }
  return lowest;
}

// The stack a new thread gets: the process's default, else the C library's
// (RLIMIT_STACK where finite, else its own 8 MiB).
std::size_t threadStackSize() {
  std::size_t size = 0;
  pthread_attr_t attributes;
  if (::pthread_getattr_default_np(&attributes) == 0) {
    ::pthread_attr_getstacksize(&attributes, &size);
    ::pthread_attr_destroy(&attributes);
  }
  if (size != 0) return size;
  rlimit stack{};
  if (::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY)
    return static_cast<std::size_t>(stack.rlim_cur);
  return std::size_t{8} << 20;
}

std::size_t defaultWorkerLimit() {
  const std::size_t set = g_workerLimitForTesting.load();
  if (set != SIZE_MAX) return set;
  return ItemWorkerLimitOfThisProcess();
}

}  // namespace

std::size_t ItemWorkerLimitOfThisProcess() noexcept {
  return ItemWorkerLimit(std::thread::hardware_concurrency(), memoryLimit(), threadStackSize());
}

std::size_t ItemWorkerLimit(std::size_t cores, std::uint64_t memoryLimit,
                            std::size_t stackSize) noexcept {
  // Items mostly wait on disks and child processes; a few per core keep
  // them busy without the hundreds of threads one per item would start.
  const std::size_t workers = std::max<std::size_t>(4, 4 * cores);
  if (memoryLimit == 0 || stackSize == 0) return workers;
  // Each worker's stack counts whole against a limit of memory (and stays
  // mapped, cached, after the worker ends): the workers take an eighth.
  const std::uint64_t fit = memoryLimit / 8 / stackSize;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(fit, 1, workers));
}

XmlProcessor::XmlProcessor(const RunContext& run, bool silent, cNode* treeFolder)
    : run_(run),
      silent_(silent),
      treeFolder_(treeFolder),
      workers_(std::make_unique<Workers>(defaultWorkerLimit())) {}

XmlProcessor::~XmlProcessor() { workers_->joinAll(); }

std::size_t XmlProcessor::workerLimit() const noexcept { return workers_->limit(); }

void XmlProcessor::processChildren(const XmlNode& category) {
  g_currentTreeRoot.store(treeFolder_);
  try {
    for (int i = 0; i < category.childCount(); ++i) {
      std::unique_ptr<cNode> folder = processFolder(category.child(i));
      if (treeFolder_ != nullptr && folder) treeFolder_->AddChild(std::move(folder));
    }
  } catch (...) {
    workers_->joinAll();
    // Leaves of folders the unwinding took are gone.
    pendingLeaves_.clear();
    throw;
  }
  workers_->joinAll();
  for (const auto& [target, own] : pendingLeaves_)
    if (own->HasValue()) target->SetValue(own->ValueType(), own->Value().data(), own->ValueSize());
  pendingLeaves_.clear();
  std::exception_ptr fatal;
  {
    std::lock_guard<std::mutex> lock(fatalMutex_);
    fatal = std::exchange(fatal_, nullptr);
  }
  if (fatal) std::rethrow_exception(fatal);
}

std::unique_ptr<cNode> XmlProcessor::processFolder(const XmlNode& element) {
  if (!filterItem(element)) return nullptr;
  if (treeFolder_ == nullptr) {
    if (processElement(element, nullptr).performed) return nullptr;
    for (int i = 0; i < element.childCount(); ++i) processFolder(element.child(i));
    return nullptr;
  }
  auto folder = std::make_unique<cFolder>();
  if (const std::wstring* shortDesc = element.getAttribute(L"shortDesc"))
    folder->SetShortDesc(shortDesc->c_str());
  for (int i = 0; i < element.childCount(); ++i) {
    const XmlNode child = element.child(i);
    Outcome outcome = processElement(child, folder.get());
    std::unique_ptr<cNode> node =
        outcome.performed ? std::move(outcome.node) : processFolder(child);
    if (node) folder->AddChild(std::move(node));
  }
  return folder;
}

XmlProcessor::Outcome XmlProcessor::processElement(const XmlNode& element, cNode* folder) {
  const std::wstring* name = element.name();
  if (name != nullptr && *name == L"item") return processItem(element, folder);
  if (name != nullptr && *name == L"variable") {
    DefineVariable(element);
    return {true, nullptr};
  }
  logPlanError("XmlProcessor::processElement");
  return {};
}

XmlProcessor::Outcome XmlProcessor::processItem(const XmlNode& element, cNode* folder) {
  const std::wstring* action = element.getAttribute(L"action");
  if (action == nullptr) return {};
  const DispatchTables::ActionRow* const row = DispatchTables::Get().FindAction(*action);
  if (row == nullptr) {
    logPlanError("XmlProcessor::processItem");
    return {};
  }
  const ActionFunction run = bodyOf(*row);
  if (row->onWorker) {
    // The work holds its own reference to the element.
    RunOnWorker([this, run, element] { run(*this, element, nullptr); });
    return {true, nullptr};
  }
  Outcome outcome{true, nullptr};
  runGuarded([&] { outcome.node = run(*this, element, folder); }, false);
  return outcome;
}

bool XmlProcessor::filterItem(const XmlNode& element) {
  const std::wstring* beta = element.getAttribute(L"betaUpload");
  if (beta != nullptr && *beta == L"yes") return false;
  const std::wstring* os = element.getAttribute(L"os");
  if (os == nullptr) return true;
  const std::optional<std::set<int>> ids = ParseOsList(*os);
  if (!ids) {
    logPlanError("XmlProcessor::filterItem");
    return false;
  }
  return ids->count(RunningOsId()) != 0;
}

void XmlProcessor::customAction(const XmlNode& element, cNode* folder) {
  RunCustomJob(run_, element, folder);
}

void XmlProcessor::RunOnWorker(std::function<void()> work) {
  auto guarded = [this, work = std::move(work)] { runGuarded(work, true); };
  if (!workers_->submit(guarded)) guarded();
}

namespace {

// One RunShared: the next index, and the helpers at work. A helper that
// comes after the caller has finished finds the run closed and leaves at
// once; the caller waits only for helpers already at work, so the body
// outlives every call of it.
struct SharedRun {
  SharedRun(const RunContext& run, std::size_t count, const std::function<void(std::size_t)>& body)
      : run(run), count(count), body(body) {}

  void work() {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) {
      try {
        body(i);
      } catch (const exceptions::fatal&) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!fatal) fatal = std::current_exception();
      } catch (...) {
        reportFailure(run, std::current_exception());
      }
    }
  }

  const RunContext& run;
  const std::size_t count;
  const std::function<void(std::size_t)>& body;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable helpersDone;
  std::size_t helpersAtWork = 0;
  bool closed = false;
  // The first fatal error, which travels on from the caller.
  std::exception_ptr fatal;
};

}  // namespace

void XmlProcessor::RunShared(std::size_t count, std::size_t helpers,
                             const std::function<void(std::size_t)>& body) {
  auto run = std::make_shared<SharedRun>(run_, count, body);
  helpers = std::min({helpers, workers_->limit(), count == 0 ? 0 : count - 1});
  // A helper that memory cannot hand over leaves its share to the others
  // and the caller: nothing leaves here before every helper handed over has
  // ended, since each reads `body`.
  try {
    for (std::size_t h = 0; h < helpers; ++h) {
      RunOnWorker([run] {
        {
          std::lock_guard<std::mutex> lock(run->mutex);
          if (run->closed) return;
          ++run->helpersAtWork;
        }
        run->work();
        {
          std::lock_guard<std::mutex> lock(run->mutex);
          --run->helpersAtWork;
        }
        run->helpersDone.notify_all();
      });
    }
  } catch (const std::bad_alloc&) {
  }
  run->work();
  std::unique_lock<std::mutex> lock(run->mutex);
  run->closed = true;
  run->helpersDone.wait(lock, [&] { return run->helpersAtWork == 0; });
  if (run->fatal) std::rethrow_exception(run->fatal);
}

std::size_t XmlProcessor::ProcessorHelpers() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  const int usable = CPU_COUNT(&set);
  return usable > 1 ? static_cast<std::size_t>(usable - 1) : 0;
}

void XmlProcessor::RunOnWorkerForLeaf(cLeaf* target, std::function<void(cLeaf&)> work) {
  auto own = std::make_shared<cLeaf>();
  if (target != nullptr) pendingLeaves_.emplace_back(target, own);
  RunOnWorker([own, work = std::move(work)] { work(*own); });
}

void XmlProcessor::runGuarded(const std::function<void()>& work, bool onWorker) {
  try {
    work();
  } catch (const exceptions::fatal&) {
    if (!onWorker) throw;
    std::lock_guard<std::mutex> lock(fatalMutex_);
    if (!fatal_) fatal_ = std::current_exception();
  } catch (...) {
    reportFailure(run_, std::current_exception());
  }
}

void XmlProcessor::SetActionForTesting(std::wstring_view name, ActionFunction action) {
  const DispatchTables::ActionRow* const row = DispatchTables::Get().FindAction(name);
  if (row == nullptr) return;
  if (action)
    actionReplacements()[row->name] = std::move(action);
  else
    actionReplacements().erase(row->name);
}

void XmlProcessor::SetWorkerLimitForTesting(std::size_t limit) {
  g_workerLimitForTesting.store(limit);
}

void XmlProcessor::SetThreadStartForTesting(
    std::function<std::thread(std::function<void()>)> start) {
  testThreadStart() = std::move(start);
}

cNode* CurrentTreeRoot() noexcept { return g_currentTreeRoot.load(); }

}  // namespace vrl::support_fwk
