// File transfer with a box on a remote host: cp, push and pull name files of
// this machine, which the server's daemon cannot see. The data crosses as a
// tar stream through one ssh run into (or out of) a private folder on the
// server, and the daemon's own push or pull moves it between that folder and
// the box. Names travel byte for byte and links as links; a stream from the
// server is checked member by member before anything of it is unpacked here,
// and the item is unpacked into a fresh folder beside the destination and
// moved into place from there.
#pragma once

#include "runtime/rt.h"
#include "store/records.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// Takes over a cp, push or pull line for the host and answers the status the
// tool ends with, or none when the line goes to the daemon unchanged (not a
// transfer, too few words, or a push of a path that does not exist here).
// Raises Failed(2) for a cp with both or neither side BOX:PATH, Failed(4) for
// a host added with --address, Failed(1) when the stream or the daemon step
// fails. Prints the confirmation the same command prints on this machine,
// once the data is in place.
rt::task<std::optional<int>> remote_files(const HostRecord& host, const std::vector<std::string>& argv);

// The words of a cp, push or pull line that reach the daemon as text: all but
// the paths on this machine (cp's side that is not BOX:PATH, push's LOCAL,
// pull's LOCAL), which cross as bytes in the stream.
std::vector<std::string> transfer_daemon_words(const std::vector<std::string>& argv);

// Removes a path on the server (`ssh -o BatchMode=yes TARGET rm -rf PATH`,
// input from /dev/null, output ours). Only cancellation is raised.
rt::task<void> cleanup_remote(std::string target, std::string path);

// The server's command that removes the folder `path` and everything in it,
// folders without write permission included, for any account; its status
// and standard error tell a failure.
std::string folder_removal_command(const std::string& path);

// 16 lowercase hex digits from 8 random bytes; Failed(1, "cannot read random
// bytes") when the source fails.
std::string transfer_tag();

// The name an item has on the server: the last component of `path`, with
// every UTF-16 unit that is not an ASCII letter, digit, ".", "_" or "-" made
// "_", and "file" in place of "", "." or "..". Safe unquoted in a shell.
std::string server_name(std::string_view path);

// The private folder of one transfer: "/tmp/tavrin-push-<tag>" or
// "/tmp/tavrin-pull-<tag>".
std::string transfer_folder(std::string_view direction, std::string_view tag);

}  // namespace tavrin
