#include "platform/loaded_module.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>

namespace vrl::platform {
namespace {

int g_static_object = 0;

TEST(LoadedModule, ExecutableExportsOnlyItsOwnSymbols) {
  // getpid is exported by the C library, not by this executable (malloc
  // would not do: clang links the sanitizers' runtime, whose malloc the
  // executable exports, into the executable itself).
  ASSERT_NE(dlsym(RTLD_DEFAULT, "getpid"), nullptr);
  EXPECT_EQ(find_program_export("getpid"), nullptr);
  EXPECT_EQ(find_program_export(nullptr), nullptr);
}

TEST(LoadedModule, NamesTheObjectThatHoldsAnAddress) {
  const std::string exe = executable_path();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(module_file_name(nullptr), exe);
  EXPECT_EQ(module_file_name(&g_static_object), exe);
  // getpid: a C-library function no sanitizer runtime replaces.
  const std::string libc =
      module_file_name(reinterpret_cast<const void*>(dlsym(RTLD_DEFAULT, "getpid")));
  EXPECT_NE(libc.find("libc"), std::string::npos) << libc;

  auto on_heap = std::make_unique<int>(0);
  EXPECT_EQ(module_file_name(on_heap.get()), "");
}

TEST(LoadedModule, StaticStorageIsInsideALoadedObjectHeapAndStackAreNot) {
  static int function_static = 0;
  int on_stack = 0;
  auto on_heap = std::make_unique<int>(0);
  EXPECT_TRUE(is_inside_loaded_module(&g_static_object));
  EXPECT_TRUE(is_inside_loaded_module(&function_static));
  EXPECT_FALSE(is_inside_loaded_module(&on_stack));
  EXPECT_FALSE(is_inside_loaded_module(on_heap.get()));
}

TEST(LoadedModule, PinsLoadedObjectsAndRefusesOtherAddresses) {
  EXPECT_TRUE(module_pin::acquire(&g_static_object).valid());
  EXPECT_TRUE(
      module_pin::acquire(reinterpret_cast<const void*>(dlsym(RTLD_DEFAULT, "malloc"))).valid());
  auto on_heap = std::make_unique<int>(0);
  EXPECT_FALSE(module_pin::acquire(on_heap.get()).valid());
}

}  // namespace
}  // namespace vrl::platform
