// Linked into a test program (failing_allocations.cpp), never into the
// program: every form of operator new (aligned and nothrow ones too) is
// replaced by one that counts the allocations it is asked for and refuses
// those a test chooses, as the system refuses them: it calls the new
// handler installed (the program's notes memory that ran short and throws
// std::bad_alloc), throws std::bad_alloc where none is installed, and the
// nothrow forms answer null.
//
// Counting starts as main() is entered: the static initializers before it
// are not the program's work. $VRL_FAIL_ALLOCATIONS "<n>:<k>" refuses the k
// allocations from the n-th (1 for the first) on, as a shortage of the
// system's would: one that lasts past main()'s return goes on refusing
// whatever the C runtime and the libraries run then (wxWidgets' static
// destructors allocate). "output+<n>:<k>" and "size<b>+<n>:<k>" count n
// from a point of the run instead, where the counts before it vary from run
// to run: the first allocation asked for once standard output (a file)
// holds bytes, and the first allocation of exactly b bytes; 0 refuses that
// allocation itself. Refusals that refuse_allocations_from() set, which
// never stop, end as main() returns: what runs after it is not the work
// they test. $VRL_ALLOCATION_RECORD names a file that gets, as the process
// ends (through exit() or std::quick_exit), "<allocations> <refused>
// <output>\n": how many were asked for, how many of them were refused, and
// the bytes standard output held as the first was refused (-1: none was).
// Both are read once, as main() is entered. Under ThreadSanitizer, whose
// operator new cannot be replaced, nothing is counted or refused (the record
// says 0 allocations).
#pragma once

#include <cstdint>

namespace vrl::testing {

// Refuses every allocation of any thread from the one `after` allocations
// from now on (0: the next one), whatever the environment set.
void refuse_allocations_from(std::uint64_t after) noexcept;
// Refuses no more; answers how many allocations were refused so far.
std::uint64_t stop_refusing_allocations() noexcept;
// How many allocations were asked for since main() was entered.
std::uint64_t allocations_counted() noexcept;

}  // namespace vrl::testing
