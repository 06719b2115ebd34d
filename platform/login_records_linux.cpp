#include <systemd/sd-login.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>
#include <string_view>

#include "platform/login_records.h"
#include "platform/small_file.h"

namespace vrl::platform {
namespace {

// sd-login's strings and lists, which it allocates with malloc.
struct freed_string {
  char* text = nullptr;
  ~freed_string() { std::free(text); }
};

struct freed_list {
  char** items = nullptr;
  int count = 0;
  ~freed_list() {
    for (int i = 0; i < count; ++i) std::free(items[i]);
    std::free(items);
  }
};

bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return std::iscntrl(static_cast<unsigned char>(c)) != 0; });
}

// logind names sessions with letters and digits alone.
bool is_session_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
  });
}

// Whether the record of session `id` reads as logind writes one whose
// display text is `display`: each key on one line of its own, once, and
// the DISPLAY line holding that text as it stands. A display text with a
// line break, a quote or a backslash in it reads otherwise.
bool reads_as_written(std::string_view id, std::string_view display) {
  constexpr std::size_t kLimit = 64 * 1024;
  std::string bytes;
  if (!is_session_id(id) ||
      read_small_file("/run/systemd/sessions/" + std::string(id), kLimit, bytes) != 0 ||
      bytes.size() >= kLimit)
    return false;
  std::set<std::string_view> keys;
  bool displayLine = false;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.empty() || line.front() == '#') continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || !keys.insert(line.substr(0, equals)).second)
      return false;
    if (line.substr(0, equals) == "DISPLAY") displayLine = line.substr(equals + 1) == display;
  }
  return displayLine;
}

}  // namespace

bool login_records_kept() {
  freed_list sessions;
  const int count = sd_get_sessions(&sessions.items);
  if (count > 0) sessions.count = count;
  // sd-login answers 0 where the folder of sessions is missing too.
  return count != 0;
}

std::vector<std::string> login_displays_of(uid_t uid) {
  std::vector<std::string> found;
  freed_list sessions;
  // 0: the sessions that are not closing.
  const int count = sd_uid_get_sessions(uid, 0, &sessions.items);
  if (count <= 0 || sessions.items == nullptr) return found;
  sessions.count = count;
  for (int i = 0; i < count; ++i) {
    freed_string display;
    uid_t owner = 0;
    if (sd_session_get_uid(sessions.items[i], &owner) < 0 || owner != uid ||
        sd_session_get_display(sessions.items[i], &display.text) < 0 || display.text == nullptr ||
        has_control_character(display.text) || !reads_as_written(sessions.items[i], display.text))
      continue;
    found.emplace_back(display.text);
  }
  return found;
}

std::optional<uid_t> login_owner_of_process(pid_t pid) {
  // sd-login takes 0 for the calling process.
  if (pid <= 0) return std::nullopt;
  uid_t uid = 0;
  if (sd_pid_get_owner_uid(pid, &uid) < 0) return std::nullopt;
  return uid;
}

}  // namespace vrl::platform
