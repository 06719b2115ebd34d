#include "app/cmd_line_args.h"

#include <gtest/gtest.h>

#include "core/exceptions.h"

namespace {

using V = std::vector<std::wstring>;

CmdLineArgs parsed(const wchar_t* line) {
  CmdLineArgs args;
  args.parse(line);
  return args;
}

TEST(CmdLineArgs, DefaultsWhenNothingIsGiven) {
  const CmdLineArgs args = parsed(L"caddiwex");
  EXPECT_EQ(args.product(), 0);
  EXPECT_FALSE(args.silent());
  EXPECT_FALSE(args.upload());
  EXPECT_TRUE(args.email().empty());
  EXPECT_TRUE(args.addLogPaths().empty());
}

TEST(CmdLineArgs, EveryOptionReachesItsField) {
  const CmdLineArgs args = parsed(
      L"caddiwex -Silent -FTP -EMAIL a@b.c -description \"it broke\" -browserpath /usr/bin/firefox "
      L"-reportpath /tmp/out -addlogpath x -reportpath /tmp/second -addlogpath \"y z\" -product "
      L"antivirus");
  EXPECT_TRUE(args.silent());
  EXPECT_TRUE(args.upload());
  EXPECT_EQ(args.email(), L"a@b.c");
  EXPECT_EQ(args.description(), L"it broke");
  EXPECT_EQ(args.browserPath(), L"/usr/bin/firefox");
  EXPECT_EQ(args.reportPath(), L"/tmp/second");  // the last one wins
  EXPECT_EQ(args.addLogPaths(), (V{L"x", L"y z"}));
  EXPECT_EQ(args.product(), 0);
}

TEST(CmdLineArgs, ValueOptionsTakeTheNextArgumentVerbatimOrNothing) {
  // The value may look like an option; it is still the value.
  const CmdLineArgs swallowed = parsed(L"caddiwex -email -silent");
  EXPECT_EQ(swallowed.email(), L"-silent");
  EXPECT_FALSE(swallowed.silent());

  // As the last argument, a value option is ignored.
  const CmdLineArgs last = parsed(L"caddiwex -silent -email");
  EXPECT_TRUE(last.silent());
  EXPECT_TRUE(last.email().empty());

  // An unknown product is consumed and leaves the number alone.
  const CmdLineArgs product = parsed(L"caddiwex -product Antivirus -ftp");
  EXPECT_EQ(product.product(), 0);
  EXPECT_TRUE(product.upload());

  // Empty values are stored as empty; other arguments are skipped.
  const CmdLineArgs empty = parsed(L"caddiwex stray -description \"\" -email x");
  EXPECT_EQ(empty.description(), L"");
  EXPECT_EQ(empty.email(), L"x");
}

TEST(CmdLineArgs, ProgramPathSpelledLikeAnOptionCounts) {
  EXPECT_TRUE(parsed(L"-silent").silent());
  EXPECT_EQ(parsed(L"-email me").email(), L"me");
}

TEST(CmdLineArgs, InstanceIsOneSharedObject) {
  EXPECT_EQ(CmdLineArgs::instance(), CmdLineArgs::instance());
}

}  // namespace
