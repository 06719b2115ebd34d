// What one package generation works with, in one object: the run's private
// folder, its archive, the progress record with the cancel flag, and the
// product's folders as InitSupport copied them.
//
// GenerateSupportPackage makes the context and hands it down: the package
// steps' helpers take it as an argument, the interpreter holds it
// (XmlProcessor::run()) and so gives it to every action, and the job table
// passes it to every job. It also installs the context (ScopedRun) as the
// run of the process for as long as the generation lasts: functions whose
// parameter lists their callers fix (AddFileToArchive, the package steps,
// the health reports' store, the file lists, the runners of "execute") find
// it there with CurrentRun(). Tests make a context of their own, with their
// own progress record, and install it the same way.
//
// The fields never change after construction, so any thread may read them;
// the archive keeps its own locks (archive_registry.h), the list of files
// the run could not save its own. A context lives on
// the stack of the thread that makes it, and everything that reaches it ends
// before it goes (the interpreter joins its workers). The progress record
// belongs to the engine (or the test) and outlives every context: a cancel
// check handed to other code (CancelCheck) holds the record, not the
// context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "collection/engine/support_engine.h"
#include "collection/engine/support_engine_state.h"
#include "core/files/files.h"

namespace vrl::support_fwk {

namespace internal {
struct RunArchive;
}

class RunContext {
 public:
  // `temporaryFolder` empty: a run without a folder of its own, where the
  // steps that need one fail rather than fall back to another. `state`:
  // the progress record, which must outlive the context.
  RunContext(std::wstring temporaryFolder, SupportEngineState& state,
             std::wstring productProgramFolder = {}, std::wstring productDataFolder = {});
  // The same over the engine's own progress record, which InitSupport
  // resets and TerminateSupport sets, as a generation's run is.
  explicit RunContext(std::wstring temporaryFolder, std::wstring productProgramFolder = {},
                      std::wstring productDataFolder = {});
  // An archive still open is ended by its writer, without a word; a run
  // closes its own with CloseAllArchives, which reports a failed close.
  ~RunContext();
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  // The run's private folder: during a generation "/proc/self/fd/<n>",
  // which names that folder in this process only.
  const std::wstring& temporaryFolder() const noexcept { return temporaryFolder_; }
  // The files-added counter and the cancel flag that the zip writer, the
  // package steps and the collectors share.
  SupportEngineState& state() const noexcept { return state_; }
  bool Cancelled() const noexcept { return state_.Cancelled(); }
  // The cancel flag as a check for loops that take one.
  std::function<bool()> CancelCheck() const;
  // The product's folders; empty when the product could not say.
  const std::wstring& productProgramFolder() const noexcept { return productProgramFolder_; }
  const std::wstring& productDataFolder() const noexcept { return productDataFolder_; }

  // A new empty private file "vrl<16 hex digits>.tmp" in the run's folder,
  // deleted when the object goes. Throws "Unable to create file".
  files::temp_file NewIntermediateFile() const;

  // The run's archive; the engine's own (archive_registry.h works on it).
  internal::RunArchive& archive() const noexcept { return archive_; }

  // A file the package lacks because the run could not save or make it:
  // `name` is its name in the package, `reason` 112 (no space left), 1117
  // (an I/O error), 223 (the file-size limit), 4 (the limit of open files),
  // 8 (memory ran short), 89 (a process or thread could not start) or 574
  // (an error its work does not expect). The archive notes what the
  // package's disk refused, the store of the run's own files what it could
  // not write (archive_registry.h), the work that makes a file what ended
  // it (item_failure.h). Any thread.
  void NoteUnsaved(std::wstring name, std::uint32_t reason) const;
  // A later add of `name` went in after all: it is not lacking. Any thread;
  // cheap while nothing is noted.
  void NoteSaved(const std::wstring& name) const;
  // What is noted now, each name once, in the order first noted.
  std::vector<UnaddedFile> UnsavedFiles() const;

  // Work of the run ended in an error of a kind it does not expect
  // (item_failure.h), which may have kept files out that no one named.
  // Any thread.
  void NoteUnexpectedFailure() const noexcept;
  bool MetUnexpectedFailure() const noexcept;

 private:
  struct Unsaved;
  // The archive and the list of files not saved; in the run outside every
  // run (CurrentRun) they are made in place, with it, and nothing owns them.
  struct Parts;
  friend const RunContext& CurrentRun() noexcept;
  RunContext(Parts& parts, SupportEngineState& state) noexcept;

  const std::wstring temporaryFolder_;
  SupportEngineState& state_;
  const std::wstring productProgramFolder_;
  const std::wstring productDataFolder_;
  const std::unique_ptr<Parts> ownParts_;
  internal::RunArchive& archive_;
  Unsaved& unsaved_;
};

// The run installed now; outside every run, one without a folder, archive
// or product folders over the engine's progress record (so a cancel still
// reaches whatever polls it), made where it stays without allocating: the
// clean-up of a run that memory ended asks for it too. Any thread.
const RunContext& CurrentRun() noexcept;

// Installs `run` as the process's run while it lives, then puts the one
// before it back. Made and ended by the thread that owns the run, before
// any other thread reaches it and after every such thread has ended.
class ScopedRun {
 public:
  explicit ScopedRun(const RunContext& run) noexcept;
  ~ScopedRun();
  ScopedRun(const ScopedRun&) = delete;
  ScopedRun& operator=(const ScopedRun&) = delete;

 private:
  const RunContext* const previous_;
};

}  // namespace vrl::support_fwk
