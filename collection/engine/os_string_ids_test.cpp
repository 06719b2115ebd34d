/*
 * Checks that init_os_string_ids builds the shared OS name table, that calling it again leaves the
 * table as it was, and that each system's identifier and name map to each other exactly.
 */
#include "collection/engine/os_string_ids.h"

#include <gtest/gtest.h>

#include "collection/engine/support_engine.h"

namespace vrl::support_fwk {
namespace {

TEST(OsStringId, NamesEverySystemBothWaysOnceBuilt) {
  init_os_string_ids();
  init_os_string_ids();  // a second call changes nothing
  const auto& table = OsStringId();
  const std::pair<OperatingSystem::Id, const char*> rows[] = {
      {OperatingSystem::XP, "xp"},       {OperatingSystem::Vista, "vista"},
      {OperatingSystem::Win7, "win7"},   {OperatingSystem::Win8, "win8"},
      {OperatingSystem::Win81, "win81"}, {OperatingSystem::Win10, "win10"},
  };
  for (const auto& [id, name] : rows) {
    EXPECT_EQ(table.name(id), name);
    EXPECT_EQ(table.value(name), id);
  }
  // Other was never added to the table, so it has no name.
  EXPECT_EQ(table.name(OperatingSystem::Other), std::nullopt);
  EXPECT_EQ(table.value("Win10"), std::nullopt);  // names are exact
}

}  // namespace
}  // namespace vrl::support_fwk
