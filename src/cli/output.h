// The one place that writes to the terminal: lines, JSON results, tables,
// colour, prompts and the short text forms of ages and durations. Usable from
// every layer (it stands only on the runtime).
#pragma once

#include "runtime/rt.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// JSON output on (process-wide; switched on by the global flags or an
// undeclared json flag, never off).
extern bool json_mode;

// Each write goes out as one piece; a failed write raises (StreamClosed for a
// reader that went away). Everything the tool prints to its own standard
// streams goes through these, relayed raw bytes too, so that a closed reader
// is always recognised.
rt::task<void> line(std::string_view text);   // text + "\n" to stdout
rt::task<void> eline(std::string_view text);  // text + "\n" to stderr
rt::task<void> out(std::string_view text);    // text as is to stdout
rt::task<void> eout(std::string_view text);   // text as is to stderr
// The rest of a pipe stream to stdout (stderr), moved by the kernel without
// passing through our memory; true once it reached the end of the stream.
// False where that cannot be done (a terminal, a file opened for appending):
// the rest is then still to be read, and the caller copies it with out()
// (eout()). Fails as out() does.
rt::task<bool> out_rest(rt::stream& from);
rt::task<bool> eout_rest(rt::stream& from);
// A warning beside a command's result: written to stderr like eline, but a
// failed write is dropped (only cancellation raises), so the work goes on.
rt::task<void> warn_line(std::string text);
// The same on the spot, for a road a signal is ending: straight to the
// descriptor, what cannot be written dropped.
void warn_now(std::string_view text) noexcept;

// Raised by the writes above when the reader of the tool's own standard output
// or error has gone away (a listing piped into `head`). The frame ends such a
// run quietly with status 0; any other error keeps its own report.
struct StreamClosed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The text of an error for a report ("unknown error" for a non-standard one).
std::string error_text(const std::exception_ptr& e);

// In JSON mode prints the document compactly on one line and answers true;
// otherwise prints nothing and answers false.
rt::task<bool> json_only(const boost::json::value& doc);

std::string paint(std::string_view code, std::string_view text);
std::string pad_right(std::string_view text, size_t width);  // width in UTF-16 units
std::string pad2(int n);
std::string truncate_utf8(std::string_view text, size_t byte_limit);
std::string format_age(int64_t seconds);
// now - then, held at the int64 limits instead of overflowing (a hand-edited
// record may hold any time at all).
int64_t seconds_since(int64_t now, int64_t then);
std::string format_duration(int64_t seconds);
std::string render_table(const std::vector<std::string>& headers,
                         const std::vector<std::vector<std::string>>& rows);

// Asks on the terminal; false without a terminal or at end of input.
rt::task<bool> confirm(std::string_view prompt);
// The yes a destructive command needs: confirm, where a prompt that cannot be
// written or an answer that cannot be read also counts as no. Only
// cancellation is raised.
rt::task<bool> confirmed_on_terminal(std::string_view prompt);

// The kind word of an exit status ("usage", "not_found", ...).
std::string failure_kind(int code);

// Text for a terminal: broken UTF-8 repaired, and control characters
// (C0, DEL and C1) written as escapes ("\e" for ESC, "\xHH" for the other
// bytes, "\u00HH" for C1), so a word typed by a user can never drive the
// terminal.
std::string terminal_safe(std::string_view text);

// Print the failure (and its note, when it has one, on a line of its own)
// and end the process with its status. The lines on standard error are
// repaired text, and terminal_safe when that is a terminal.
rt::task<void> report_failure(int code, std::string message, std::string note = {});
rt::task<void> report_usage(std::string message);

}  // namespace tavrin
