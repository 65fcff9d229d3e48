#pragma once
// The socket side of start-up and serving: adopting the listening socket a supervisor hands
// over, binding our own loopback socket, and accepting connections.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "sys/error.hpp"

namespace qh {

struct Listener {
    int fd = -1;
    int family = 0;        // AF_INET, AF_INET6 or AF_UNIX
    std::string network;   // "tcp" or "unix", for messages
    std::string addrText;  // 127.0.0.1:47823, [::1]:5000, a socket path, or empty
};

// Whether a socket is in the listening state, as far as the system will tell.
enum class Listening { yes, no, unknown };

// What start-up knows of a socket offered as a listener. `vouched` is true for a socket that
// the supervisor's own API handed over as listening (launchd's), so nothing need ask.
struct OfferedSocket {
    bool stream = false;
    int family = 0;
    Listening listening = Listening::unknown;
    bool vouched = false;
};

// Whether an offered socket is served: a stream socket of a known family (IPv4, IPv6, Unix)
// that listens, or of which the system cannot say whether it listens. A stream socket that is
// known to be connected, or only bound, would fail the first accept and end the process (and,
// under a supervisor that restarts it, fail the same way for ever): it is no listener.
bool adoptable(const OfferedSocket& s);

// The listening sockets handed over, each through a close-on-exec, non-blocking duplicate, when
// adoptable says so. On macOS,
// first every socket that launchd holds for the job under the name "Listeners"; then
// descriptor 3 alone, where systemd, the tests and any launcher put it; once looked at,
// descriptor 3 is closed whether it is adopted or not. Without either the list is empty.
std::vector<Listener> inheritedListener();

// TCP on 127.0.0.1:port with address reuse.
Result<Listener> listenLoopback(int port);
// TCP on [::1]:port with address reuse, taking IPv6 connections only. Fails where the system
// has no IPv6 loopback.
Result<Listener> listenLoopback6(int port);

// One non-blocking accept: the new descriptor, close-on-exec and non-blocking; -1 when nothing
// waits to be accepted yet (wait for readability and try again); or "accept: reason".
Result<int> acceptConnection(int listenFd);

// Whether an accept's failure (its errno) passes on its own: resets, descriptor exhaustion,
// interrupted calls.
bool acceptIsTemporary(int err);

// What the peer of a connected socket has done with its sending side, seen without waiting and
// without taking a byte: still sending, ended it (a close and a half-close look the same from
// here), or reset the connection. `pending` counts the bytes it sent that are still unread.
enum class PeerInput { open, ended, failed };
struct PeerState {
    PeerInput input = PeerInput::open;
    std::size_t pending = 0;
};
PeerState peerState(int fd);

// Raises the soft limit on open descriptors to the hard one, or as near as the system lets a
// process go. A service that runs out of descriptors stops accepting, so the default soft
// limit (256 for a launchd job) is too low a ceiling for a few hundred waiting clients.
MaybeError raiseDescriptorLimit();

}  // namespace qh
