// The zip benchmark's packer: writes every regular file below a folder (or
// one file) into a new archive with the engine's zip writer, named by its
// path relative to that folder. Its own process, so that its peak memory is
// measured as cleanly as that of the other packers.
//   zip_pack ARCHIVE PATH
#include <cstdio>
#include <filesystem>

#include "collection/zip/zip_writer.h"
#include "core/text/text.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc != 3) {
    std::fprintf(stderr, "usage: zip_pack ARCHIVE PATH\n");
    return 2;
  }
  using namespace vrl::support_fwk;
  auto writer = ZipWriter::Create(vrl::to_wide_utf8(argv[1]), false, nullptr);
  if (writer == nullptr) return 1;
  const fs::path root(argv[2]);
  const auto add = [&](const fs::path& file, const fs::path& name) {
    const ZipResult result =
        writer->AddFile(vrl::to_wide_utf8(name.string()), vrl::to_wide_utf8(file.string()));
    if (result != ZipOk) std::fprintf(stderr, "%s: 0x%x\n", file.c_str(), result);
    return result == ZipOk;
  };
  bool ok = true;
  if (fs::is_directory(root)) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file() && !entry.is_symlink())
        ok = add(entry.path(), fs::relative(entry.path(), root)) && ok;
    }
  } else {
    ok = add(root, root.filename());
  }
  return writer->End() == ZipOk && ok ? 0 : 1;
}
