// The host commands: add a server (over ssh, or a daemon at a local address),
// list, remove, choose and show the current one.
#pragma once

#include "cli/args.h"
#include "engine/engine.h"
#include "runtime/rt.h"

#include <string>
#include <utility>

namespace tavrin {

rt::task<void> cmd_host_add(Args args);
rt::task<void> cmd_host_ls();
rt::task<void> cmd_host_rm(Args args);
rt::task<void> cmd_host_use(Args args);
rt::task<void> cmd_host_current(std::string current);

// `ssh -o BatchMode=yes -o ConnectTimeout=10 TARGET COMMAND`, captured, with
// standard input from /dev/null. Never raises for a failed run.
rt::task<CommandOutput> ssh_capture(std::string target, std::string command);

// HOST and PORT of an --address value; Usage otherwise.
std::pair<std::string, int> parse_address(const std::string& text);

// The shell command that fetches the install script from `url`, checks its
// SHA-256 digest against `digest` and runs it with bash only when they match.
std::string install_command(const std::string& url, const std::string& digest);

// The install script's address and digest: TAVRIN_INSTALL_URL and
// TAVRIN_INSTALL_SHA256 when set and not empty, else the values built in.
std::string install_url();
std::string install_digest();

}  // namespace tavrin
