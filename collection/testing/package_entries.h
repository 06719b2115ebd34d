// Test helper: the package reader (package_reader.h) under the name some
// tests know it by.
#pragma once

#include <string>

#include "collection/testing/package_reader.h"

namespace vrl::testing {

inline PackageEntries read_package_entries(const std::string& package, const std::string& scratch) {
  return ReadPackage(package, scratch);
}

}  // namespace vrl::testing
