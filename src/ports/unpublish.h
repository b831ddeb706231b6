// Ending published ports: the stop sequence of one forwarder, the removal of
// one published port, and of every published port of a box (box removal and
// the garbage collector call the last before a box's container goes).
#pragma once

#include "runtime/rt.h"
#include "store/records.h"

#include <cstdint>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

namespace tavrin {

// Whether a /proc/PID/cmdline text (words ending in NUL) is that of the
// forwarder of this host port and box port: the word "__forward", then any
// box name (a renamed box's forwarder keeps its old name), then the two ports
// in decimal.
bool forwarder_cmdline_matches(std::string_view cmdline, int32_t host_port, int32_t box_port);

// True while the record's pid names a live process (a zombie counts as gone)
// whose command line is that of the record's forwarder; so a pid that has
// since been given to another program is never taken for it.
rt::task<bool> is_forwarder(PortForward record);

// Runs "kill" (found on PATH) with the signal word ("-TERM", "-KILL") and the
// pid, on the tool's own standard streams. Its status and a failure to start
// it are ignored.
rt::task<void> run_kill(std::string signal_word, int32_t pid);

// The stop sequence: nothing unless the record's forwarder runs; else "-TERM",
// up to 20 polls 50 ms apart while the process lives, and "-KILL" when it is
// still that forwarder. Never fails but by cancellation.
rt::task<void> await_forwarder_stop(PortForward record);

// Sends SIGHUP to each live forwarder of the box's records (checked as
// is_forwarder does), so it reads the box's address again: for the commands
// that start the box's container again. Never fails but by cancellation.
rt::task<void> signal_box_forwarders(std::string box);

// What the file of a box port holds: nothing, the record, the claim of a
// publish still running (its pid and start time name a live process), or
// something stale: the claim of a publish that died, an empty or cut-short
// file.
enum class port_file { none, record, claimed, stale };
port_file classify_port_file(const std::optional<std::string>& text);

// The text of a publish's claim for this process: its pid and start time.
// None when the process cannot tell its own start.
std::optional<std::string> own_claim_text();

// Takes the lock of the ports folder, which publishes hold while they choose
// a host port and start its forwarder, and stale files are cleared under.
// Failed(75, "other publishes are still choosing host ports; try again")
// when others hold it too long.
rt::task<rt::file_lock> lock_port_choices(std::string ports_folder);

// Forwarders that serve (box, port) of this state directory (their output
// goes to its log file) and that no record names: left by a publish killed
// after it started one. Each comes as a record to stop it by.
rt::task<std::vector<PortForward>> orphan_forwarders(std::string box, int32_t port);

// True for a port file that nothing stands behind any more: a stale one, or
// a record whose forwarder has gone (killed, or ended with the machine).
rt::task<bool> abandoned_port_file(std::optional<std::string> text);

// Clears an abandoned file of (box, port) whose text is `seen`: under the
// ports folder's lock, when the file still holds that text and is still
// abandoned, its orphan forwarders are stopped and the file removed, with any
// staging file of a write of it that was cut short. True when it was cleared.
rt::task<bool> clear_stale_port(std::string box, int32_t port, std::optional<std::string> seen);

// Stops the forwarder of (box, port) and removes its record (a failed removal
// is ignored). A stale file is cleared the same way, with any forwarder a
// killed publish left. Failed(4, "port <port> is not published") without a
// file; Failed(1, "port <port> is being published") while a publish holds it.
rt::task<void> unpublish_port(std::string box, int32_t port);

// The same for every record whose box is exactly this name, one after the
// other, in the folder's order; then every stale file under the box's name,
// with its orphan forwarders. A claim of a publish still running stays.
rt::task<void> unpublish_box_ports(std::string box);

// Removes the forwarders' log files of every port of the box (a box whose
// name is the start of another's keeps the other's): for a box that is
// gone. Never fails but by cancellation.
rt::task<void> remove_box_port_logs(std::string box);

}  // namespace tavrin
