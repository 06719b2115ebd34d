// The package benchmark's packer: one GenerateSupportPackage over a plan
// whose one "logs" item copies the whole tree, as the program runs it
// (through the run's folder, the archive lock, the item's worker). Its own
// process, so its peak memory is measured cleanly.
//   package_pack PACKAGE TREE
#include <cstdio>
#include <cstdlib>

#include "collection/engine/support_engine.h"
#include "core/text/text.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: package_pack PACKAGE TREE\n");
    return 2;
  }
  using namespace vrl::support_fwk;
  ::setenv("VRL_BENCH_TREE", argv[2], 1);
  if (InitSupport() != 0) return 1;
  SetPackagePath(vrl::to_wide_utf8(argv[1]));
  const std::uint32_t result = GenerateSupportPackage(nullptr, {}, {}, {}, PackageLogs);
  CleanupSupport();
  if (result != 0) std::fprintf(stderr, "GenerateSupportPackage: %u\n", result);
  return result == 0 ? 0 : 1;
}
