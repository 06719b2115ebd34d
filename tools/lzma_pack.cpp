// Packs one file into the LZMA "alone" layout with the LZMA SDK's encoder,
// as the program's packed resources are stored:
//   vrl_lzma_pack <input> <output>
#include <cstdio>
#include <exception>

#include "collection/zip/lzma_packer.h"
#include "core/files/files.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vrl_lzma_pack <input> <output>\n");
    return 2;
  }
  try {
    vrl::packers::lzma_packer(9, 0x800000)
        .compress_file(vrl::files::wide_path(argv[1]), vrl::files::wide_path(argv[2]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vrl_lzma_pack: %s\n", e.what());
    return 1;
  }
  return 0;
}
