// A test process for the test of what a test leaves behind (it links
// testing/test_process.cpp as every test binary does): it makes a file in
// each of its temporary folders and, given a namespace name, that network
// namespace, named in a lab record as testing/netns.h keeps it; prints
// "ready", then, by its argument, waits to be killed ("hold"), ends leaving
// its files ("leave") or ends after removing them ("clean"). "ready" is
// followed by its $DISPLAY.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  std::string files[2];
  int made = 0;
  for (const char* variable : {"TMPDIR", "VRL_MEMORY_TMPDIR"}) {
    const char* folder = std::getenv(variable);
    if (folder == nullptr) return 3;
    files[made] = std::string(folder) + "/probe-file";
    if (!(std::ofstream(files[made]) << "kept")) return 4;
    ++made;
  }
  std::string record;
  if (argc > 2) {
    record = std::string(std::getenv("TMPDIR")) + "/vrl-lab-probe";
    const std::string name = argv[2];
    if (::mkdir(record.c_str(), 0700) != 0) return 5;
    if (!(std::ofstream(record + "/" + name))) return 6;
    if (std::system(("ip netns add " + name).c_str()) != 0) return 7;
  }
  // The display it runs on, for a check that its X server went with it.
  const char* display = std::getenv("DISPLAY");
  std::printf("ready %s\n", display != nullptr ? display : "");
  std::fflush(stdout);
  if (mode == "hold") {
    for (;;) ::pause();
  }
  if (mode == "clean") {
    for (const auto& f : files) ::unlink(f.c_str());
  }
  return 0;
}
