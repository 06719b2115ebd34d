// The archive of one run: the package's writer behind the archive lock, and
// the count of the adds under way, which lets each add read and compress
// its source without that lock (archive_registry.cpp).
//
// The engine's own. Actions and collectors add through archive_registry.h;
// the engine's tests reach the writer itself through ArchiveAccess.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "collection/engine/run_context.h"
#include "collection/zip/zip_writer.h"

namespace vrl::support_fwk {
namespace internal {

struct RunArchive {
  // The archive lock: guards `writer`. Held by ArchiveAccess only, and
  // never together with another lock of the engine.
  std::mutex mutex;
  std::unique_ptr<ZipWriter> writer;
  // The writer as the last access left it, read without the lock (which a
  // large entry may hold for long). Whoever uses it must know by other
  // means that it is not closed meanwhile: closing waits for the adds
  // counted in `inFlight`.
  std::atomic<ZipWriter*> published{nullptr};
  // Adds between taking the published writer and their end: the archive is
  // not ended under them, and a large entry is streamed only when it is the
  // one add (nobody waits behind it). Lowered under flightMutex.
  std::atomic<std::size_t> inFlight{0};
  // Batches of adds running on several threads (ArchiveAddsAhead).
  std::atomic<std::size_t> batches{0};
  std::mutex flightMutex;
  std::condition_variable flightEnded;
  // The errno of the first add the package's disk refused (no space left,
  // an I/O error); 0 while none was.
  std::atomic<int> refused{0};
};

}  // namespace internal

// The run's open archive under the archive lock; null while none is open.
class ArchiveAccess {
 public:
  explicit ArchiveAccess(const RunContext& run) : archive_(run.archive()), lock_(archive_.mutex) {}
  // Publishes the archive as it is left.
  ~ArchiveAccess() { archive_.published.store(archive_.writer.get()); }
  ArchiveAccess(const ArchiveAccess&) = delete;
  ArchiveAccess& operator=(const ArchiveAccess&) = delete;

  std::unique_ptr<ZipWriter>& archive() noexcept { return archive_.writer; }

 private:
  internal::RunArchive& archive_;
  std::lock_guard<std::mutex> lock_;
};

}  // namespace vrl::support_fwk
