// The top of a command line: global flags, local or remote, and the report of
// whatever failed.
#pragma once

#include "runtime/rt.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// What the global flags of a command line asked for. The scan stops at its
// first bad flag; what it saw before that still counts (a "--json" before a
// bad "-H" gets the error object).
struct GlobalFlags {
    std::string host;      // the last -H/--remote value, untrimmed ("" for none)
    bool json = false;     // --json, or -o/--output/--format with "json"
    bool no_color = false; // --no-color
    // Every word that is not a global flag or its value; "--" and all after it
    // are kept.
    std::vector<std::string> words;
    std::optional<std::string> usage_error;
};

// Takes the global flags out of the words, wherever they stand before "--".
GlobalFlags scan_global_flags(std::vector<std::string> args);

// A help request answered on this machine: the topic, or none for the
// general usage. None when the words ask for no help ("-h"/"--help" before
// "--", the first word not being "help").
struct HelpRequest {
    std::optional<std::string> topic;
};
std::optional<HelpRequest> help_request(const std::vector<std::string>& words);

// Whether a line with this (trimmed) host and first word goes to a server.
bool runs_remotely(std::string_view host, std::string_view first_word);

// Runs one command line (without the program name). Returns when the command
// finished without ending the process itself; failures are reported here and
// end the process with their status; a cancellation passes on.
rt::task<void> main_cli(std::vector<std::string> args);

// Reports an error raised on the local road and ends the process with its
// status; a closed standard stream ends the run quietly (returns normally);
// a cancellation is rethrown.
rt::task<void> report_local_error(std::exception_ptr e);

}  // namespace tavrin
