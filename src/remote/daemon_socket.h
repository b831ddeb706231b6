// The daemon's private Unix socket: where it is made and where a command on
// the same machine finds it. It sits in the state directory as
// "serve-<port>.sock" when that path fits a socket address; a state directory
// too deep for that puts it in a short folder of the user's own,
// "~/.tavrin-sock" (mode 0700), named in "serve-<port>.sockpath" of the state
// directory for as long as the daemon lives.
#pragma once

#include "runtime/rt.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tavrin {

// "serve-<port>.sockpath" in the state directory.
std::string serve_socket_record_path(int32_t port);

// The socket a daemon of `port` of this state directory listens on, as a
// client here may trust it: the state directory's own socket path when it
// fits, else the path the record names when its folder is a private folder
// of this user (a directory, no link, mode 0700 or narrower). Empty when
// there is none. Whether a daemon answers there is the caller's to ask.
rt::task<std::string> daemon_socket_path(int32_t port);

// The daemon's socket while it serves. Going away (the daemon ends, also by
// SIGINT or SIGTERM) it removes the socket and the record.
class DaemonSocket {
public:
    DaemonSocket() = default;
    ~DaemonSocket();
    DaemonSocket(DaemonSocket&&) noexcept;
    DaemonSocket& operator=(DaemonSocket&&) noexcept = delete;
    DaemonSocket(const DaemonSocket&) = delete;
    DaemonSocket& operator=(const DaemonSocket&) = delete;

    rt::listener& listener() { return listener_; }
    const std::string& path() const { return path_; }

    // Makes the socket of `port` anew (a socket left by a daemon that did not
    // end cleanly is replaced). Call it only while holding the port, so that
    // no live daemon's socket is taken. Raises std::exception with the reason
    // when no socket can be made.
    static rt::task<DaemonSocket> open(int32_t port);

private:
    rt::listener listener_;
    std::string path_;
    std::string record_;  // the record naming it, when there is one
    std::string folder_;  // the folder of our own holding it, when it is there
};

}  // namespace tavrin
