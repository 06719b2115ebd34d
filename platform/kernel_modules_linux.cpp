#include <algorithm>
#include <set>

#include "platform/host_paths.h"
#include "platform/kernel_modules.h"
#include "platform/small_file.h"

namespace vrl::platform {
namespace {

// Both files grow with the machine, not with input; a few MiB is far more
// than any kernel lists.
constexpr std::size_t list_limit = std::size_t{4} << 20;

std::string module_form(std::string_view name) {
  std::string text(name);
  std::replace(text.begin(), text.end(), '-', '_');
  return text;
}

// The blank-separated fields of one line.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <typename F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    f(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

std::vector<kernel_module> parse_kernel_modules(std::string_view modules,
                                                std::string_view filesystems) {
  std::set<std::string> fs_names;
  // "nodev\tname" or "\tname": the name is the last field.
  for_each_line(filesystems, [&](std::string_view line) {
    const auto f = fields(line);
    if (!f.empty()) fs_names.insert(module_form(f.back()));
  });
  std::vector<kernel_module> out;
  // "name size refcount users state address"
  for_each_line(modules, [&](std::string_view line) {
    const auto f = fields(line);
    if (f.size() < 5) return;
    kernel_module m;
    m.name = std::string(f[0]);
    m.state = std::string(f[4]);
    m.file_system = fs_names.count(module_form(m.name)) != 0;
    out.push_back(std::move(m));
  });
  return out;
}

bool list_kernel_modules(std::vector<kernel_module>& modules) {
  modules.clear();
  const std::string proc = current_host_paths()->proc;
  std::string text;
  if (read_small_file(proc + "/modules", list_limit, text) != 0) return false;
  std::string filesystems;
  read_small_file(proc + "/filesystems", list_limit, filesystems);
  modules = parse_kernel_modules(text, filesystems);
  return true;
}

}  // namespace vrl::platform
