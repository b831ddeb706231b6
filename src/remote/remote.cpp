/*
 * Picks one of three roads for a command line and reduces each outcome to one exit status. A
 * missing record is refused first; then shell-like words on a terminal go through ssh_interactive,
 * and the rest are offered to remote_files before remote_exec.
 */
#include "remote/remote.h"

#include "cli/error.h"
#include "cli/terminal.h"
#include "cli/text.h"
#include "remote/client.h"
#include "remote/transfer.h"
#include "remote/tunnel.h"

namespace tavrin {

rt::task<int> ssh_interactive(HostRecord host, std::vector<std::string> argv) {
    refuse_option_target(host.target);
    std::string bin = trim_space(host.remote_bin);
    // The server's shell parses this string again, so a path with spaces must be quoted to stay
    // one word.
    std::string remote = (bin.empty() ? std::string("tavrin") : shell_quote(bin)) + " " + shell_join(argv);
    std::vector<std::string> ssh{"ssh",      "-t", "-o", "ConnectTimeout=10", "-o", "ServerAliveInterval=30",
                                 "-o",       "StrictHostKeyChecking=accept-new", host.target, remote};
    // A failure to start ssh is raised, not turned into a status.
    rt::child_process child = rt::spawn(ssh);
    co_return co_await child.wait();
}

rt::task<int> remote_run(std::optional<HostRecord> host, std::string name,
                         std::vector<std::string> argv) {
    if (!host)
        throw Failed(4, "no such host '" + name + "'; add it with `tavrin host add " + name +
                            " user@server`");
    std::string word = command_words(argv).command;
    int status;
    // With standard output piped, even `shell` takes the other branch.
    if (tavrin_isatty(1) && (word == "ssh" || word == "shell" || word == "mosh")) {
        status = co_await ssh_interactive(std::move(*host), std::move(argv));
    } else {
        // Any status, 0 included, ends the run here; host and argv stay unmoved because
        // remote_exec may still need them.
        std::optional<int> moved = co_await remote_files(*host, argv);
        if (moved)
            status = *moved;
        else
            status = co_await remote_exec(std::move(*host), std::move(argv));
    }
    co_return rt::exit_status_of(status);
}

}  // namespace tavrin
