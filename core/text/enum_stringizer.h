// A two-way table between the values of an enumeration and their names.
#pragma once

#include <map>
#include <optional>

namespace vrl {

template <typename String, typename Enum>
class EnumStringizer {
 public:
  // Later additions overwrite earlier ones in both directions.
  void add(Enum value, const String& name) {
    names_[value] = name;
    values_[name] = value;
  }

  std::optional<String> name(Enum value) const {
    auto it = names_.find(value);
    if (it == names_.end()) return std::nullopt;
    return it->second;
  }

  std::optional<Enum> value(const String& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<Enum, String> names_;
  std::map<String, Enum> values_;
};

}  // namespace vrl
