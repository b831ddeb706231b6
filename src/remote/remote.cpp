#include "remote/remote.h"

#include "cli/error.h"

namespace tavrin {

rt::task<int> remote_run(std::optional<HostRecord> host, std::string name,
                         std::vector<std::string> argv) {
    (void)argv;
    if (!host)
        throw Failed(4, "no such host '" + name + "'; add it with `tavrin host add " + name +
                            " user@server`");
    // The client, the tunnels and the daemon are not part of this build yet.
    throw Failed(1, "remote hosts are not available in this build");
    co_return 0;
}

}  // namespace tavrin
