// Ending published ports: the stop sequence of one forwarder, the removal of
// one published port, and of every published port of a box (box removal and
// the garbage collector call the last before a box's container goes).
#pragma once

#include "runtime/rt.h"
#include "store/records.h"

#include <cstdint>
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

// Stops the forwarder of (box, port) and removes its record (a failed removal
// is ignored). Failed(4, "port <port> is not published") without a record.
rt::task<void> unpublish_port(std::string box, int32_t port);

// The same for every record whose box is exactly this name, one after the
// other, in the folder's order.
rt::task<void> unpublish_box_ports(std::string box);

}  // namespace tavrin
