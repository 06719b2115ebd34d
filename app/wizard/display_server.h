// Whose display server the toolkit connects to. A display that no server
// runs (DISPLAY kept from an ended `ssh -X` in a tmux session, a session
// that has ended) has names any local user may take first: the abstract
// socket "@/tmp/.X11-unix/X<n>", the file of that name in a folder every
// user may write, TCP port 6000 + n; a Wayland display's socket may lie in
// such a folder too. Whoever serves it would be handed the wizard's window,
// its keys and its file chooser, with the rights of the run.
//
// So a display opens only where its server is the run's own: root, or the
// user the run is for (ServesThisRun). Root's server is not root's alone:
// a display manager's X server, or a greeter's, serves whoever's session is
// on it, and `startx` through a root wrapper leaves root's server in its
// user's session. So root's server opens for a run only on evidence that no
// account but the run's own (and root) can write (RootsServerServesThisRun):
// the server's processes in the run's account's session or user slice, the
// run's account's own session on its display, or a machine that keeps no
// login records at all. A session's display text is its owner's to set
// (platform/login_records.h): another account's records decide nothing,
// either way. The program's own definitions of
// libxcb's xcb_connect and xcb_connect_to_display_with_auth_info (through
// which Xlib's XOpenDisplay connects, for GDK and every other caller) and
// libwayland's wl_display_connect (through which GDK connects to a Wayland
// display) stand in for the libraries' (an executable's definition comes
// first) and look at the connection they made, before the toolkit sends a
// request on it: the peer of a Unix socket (abstract or file), the owner
// of the socket listening where a TCP connection to this machine goes. A
// display refused is closed at once and counts as not opened
// (XOpenDisplay and wl_display_connect answer null, and GDK reports that
// it cannot open the display); the log says why, and RefusedDisplays keeps
// it for the message where no display opens. A display on another host is
// taken as named. Every executable that links the wizard's library
// contains them.
//
// Any thread.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/tcp_sockets.h"

namespace vrl {

// The account a run is for: in a root run that another user started that
// user (root where the evidence names no one user), else the process's own.
uid_t RunsOwnAccount();

// Whether a display server of `uid` serves this run: root's, and the run's
// account's (RunsOwnAccount).
bool ServesThisRun(uid_t uid);

// The number of the X display `name` ("[protocol/]host:number[.screen]")
// where it names a display of this machine as X's libraries read it: no
// host or "unix", "localhost", a loopback address (IPv6 in brackets or
// not), or `hostName`, this machine's name (letters in either case); none
// for a display of another host, and for a name of no X display.
std::optional<unsigned> LocalDisplayNumber(std::string_view name, std::string_view hostName);

// Whether root's display server, reached as `name` and run by `processes`
// (empty: not known), serves this run, on evidence that only root and the
// run's account can write: every one of its processes runs in a session or
// the user slice of the run's account (their control groups); or a session
// of the run's account that is not closing, from that account's own list
// of sessions, is on a display of this machine with `name`'s number; or the
// machine keeps no login records (platform/login_records.h).
bool RootsServerServesThisRun(std::span<const pid_t> processes, const std::string& name);

// Why the display `name` does not open where `fd` is its connection to
// its server: a sentence, `The wizard cannot open the display ":209":
// another account serves it (uid 12345).`, `The wizard cannot open the
// display ":0": its X server is root's and no session of yours is on it.`
// for root's server that does not serve this run (RootsServerServesThisRun,
// with the peer of a Unix socket, or every process that holds a TCP
// listener that may take the connection, which only root can tell), or one
// that says the account cannot be told (a TCP server on this machine whose
// listener is gone); empty where the display opens (a server that
// ServesThisRun, root's only where it serves this run, or one on another
// host).
std::string DisplayRefusal(int fd, const std::string& name);

// One end of a TCP connection: an IPv4 address as IPv4-mapped IPv6
// (::ffff:a.b.c.d), the port as a number.
using TcpEnd = platform::tcp_end;

// Who serves the TCP connection from `local` to `peer`, as `sockets` (those
// of this machine's network namespace on the peer's port, read through the
// kernel's socket diagnostics) show it: the socket at the other end of it
// is among them where the server runs on this machine, and the server is
// the owner of the listening socket that the kernel hands a connection to
// the peer's address and port to, arriving on link `link` (none: not
// known), as platform::listeners_taking tells it (an accepted socket's
// owner is whoever accepted it). Where the peer is on this machine, `uid`
// is that owner, none where it cannot be told: no socket listens there any
// longer, listeners of different owners may take it, or the peer is a
// loopback address whose socket is not among them. With the owner,
// `listeners` are the inodes of the sockets that may take it.
struct TcpServer {
  bool on_this_machine = false;
  std::optional<uid_t> uid;
  std::vector<std::uint64_t> listeners;
};
TcpServer ServerOfTcpConnection(std::span<const platform::tcp_socket> sockets, const TcpEnd& local,
                                const TcpEnd& peer, std::optional<std::uint32_t> link);

// Why the displays refused so far were refused, one sentence each, in the
// order they were first refused: `The wizard cannot open the display
// ":209": another account serves it (uid 12345).`
std::vector<std::string> RefusedDisplays();

}  // namespace vrl
