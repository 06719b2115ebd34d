// What a held file's name leads to: the file itself, or something put in its
// place by whoever may write the folder, which is never taken for it.
#include "platform/held_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/testing/temp_paths.h"

namespace vrl::platform {
namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(HeldFile, OnlyTheFileItselfIsNamedAndRemoved) {
  const vrl::testing::ScratchFolder scratch("vrl_held_");
  ASSERT_FALSE(scratch.path().empty());
  const std::string folder = scratch.path();
  const std::string name = folder + "/package.zip";
  struct Case {
    const char* what;
    std::function<void()> put;  // what happens to the name after the file is made
    bool named;
  } cases[] = {
      {"left alone", [] {}, true},
      {"renamed away", [&] { fs::rename(name, folder + "/moved"); }, false},
      {"a link to it in its place",
       [&] {
         fs::rename(name, folder + "/moved");
         fs::create_symlink(folder + "/moved", name);
       },
       false},
      // Regular files as the package was, of the same size.
      {"another file renamed over it",
       [&] {
         std::ofstream(folder + "/theirs") << "PK";
         fs::rename(folder + "/theirs", name);
       },
       false},
      {"another file's hard link in its place",
       [&] {
         std::ofstream(folder + "/theirs") << "PK";
         fs::remove(name);
         fs::create_hard_link(folder + "/theirs", name);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unique_fd file(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);
    ASSERT_EQ(::write(file.get(), "PK", 2), 2);
    held_file held(unique_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                   "package.zip", std::move(file));
    c.put();
    const std::string before = readFile(name);
    EXPECT_EQ(held.named(), c.named);
    EXPECT_EQ(held.remove(), c.named);
    // What someone else put there stays theirs.
    const bool put = !c.named && !before.empty();
    EXPECT_EQ(fs::exists(fs::symlink_status(name)), put);
    if (put) {
      EXPECT_EQ(readFile(name), before);
    }
    EXPECT_EQ(held.size(), 2u);
    for (const auto& entry : fs::directory_iterator(folder)) fs::remove(entry.path());
  }
}

}  // namespace
}  // namespace vrl::platform
