#include <systemd/sd-login.h>

#include <cstdlib>
#include <string_view>

#include "platform/login_records.h"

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

}  // namespace

std::vector<login_session_display> login_session_displays() {
  std::vector<login_session_display> found;
  freed_list sessions;
  const int count = sd_get_sessions(&sessions.items);
  if (count <= 0 || sessions.items == nullptr) return found;
  sessions.count = count;
  for (int i = 0; i < count; ++i) {
    freed_string display;
    freed_string state;
    uid_t uid = 0;
    if (sd_session_get_display(sessions.items[i], &display.text) < 0 || display.text == nullptr ||
        sd_session_get_uid(sessions.items[i], &uid) < 0)
      continue;
    if (sd_session_get_state(sessions.items[i], &state.text) >= 0 && state.text != nullptr &&
        std::string_view(state.text) == "closing")
      continue;
    found.push_back({display.text, uid});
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
