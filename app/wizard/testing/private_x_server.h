// An X server of a test's own (Xvfb), for a program the test runs in a
// process of its own: the test watches for the program's window, types into
// it through the server's test extension as a user would, and may end the
// server under it. The test's own connection is separate from the toolkit's
// and is closed before the server ends, so nothing in the test talks to a
// server that is gone. Main thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace vrl::testing {

class PrivateXServer {
 public:
  // Empty when Xvfb can run here; else why not (for a skip).
  static std::string unavailable();

  // Starts Xvfb (1280 x 1024, no TCP), which picks a free display number,
  // through testing/with_private_display.sh, and connects to it: the
  // server runs outside this process's tree and group and ends, removing
  // its socket, when End() lets it go or this process ends, however.
  // `logFile` gets what the script says when the server does not start.
  // With `authorityFile`, the server asks for a cookie: one made for it,
  // written there as an X authority file (root's, 0600) that names it for
  // any display.
  explicit PrivateXServer(const std::string& logFile, const std::string& authorityFile = {});
  // Ends the server if it still runs.
  ~PrivateXServer();
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  // Whether the server runs and this test is connected; else why not.
  bool ok() const { return connection_ != nullptr; }
  const std::string& why() const { return why_; }
  // ":<number>", for the program's DISPLAY.
  const std::string& display() const { return display_; }

  // Waits for the next top-level window mapped on the server (the program's
  // windows, since the connection was made). 0 when `endedFd` (a pidfd of
  // the program) becomes readable first, or nothing is mapped within `bound`.
  unsigned long WaitForMappedWindow(int endedFd, std::chrono::milliseconds bound);
  // Gives `window` the keyboard and types each chord: its keys (X keysyms)
  // held down one after another and let go in reverse, as a hand types
  // Alt+N. Where the program has hidden or destroyed the window meanwhile,
  // the keys go wherever the focus is.
  void Type(unsigned long window, const std::vector<std::vector<unsigned long>>& chords);

  // Sets the root window's property `name` to the text `value` (type
  // STRING), as a program of the desktop's would.
  void SetRootProperty(const std::string& name, const std::string& value);
  // Serves the display's session settings (XSETTINGS) as a desktop's
  // settings manager does, with these text settings ("Gtk/Modules" and the
  // like), for as long as this connection lives.
  void ServeSessionSettings(const std::vector<std::pair<std::string, std::string>>& texts);

  // Closes the connection, then ends the server (SIGTERM, as a session's
  // end does) and waits for it.
  void End();

 private:
  void* connection_ = nullptr;  // Display*
  pid_t server_ = -1;           // the script that runs it
  int hold_ = -1;               // its end lets the server go
  std::string display_;
  std::string why_;
};

}  // namespace vrl::testing
