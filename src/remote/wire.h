// The daemon's wire: one compact JSON object per line in each direction, byte
// payloads as hex. Here are the pure pieces both ends share: how the daemon
// reads each kind of line a client sends, the token comparison, and the text
// of a frame. Nothing here touches a connection.
#pragma once

#include <boost/json/object.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// The longest token line the daemon reads before a client has proved itself.
// A token line is some fifty bytes; anything near this is not a client.
inline constexpr size_t kTokenLineMax = 4096;
// The most bytes one out or err frame carries, and one in frame.
inline constexpr size_t kOutputChunk = 16384;
inline constexpr size_t kInputChunk = 8192;

// The token a first line presents: none when the line is not JSON (the
// connection is closed without a word); the empty text when it is JSON but
// carries no string "token", which never matches a daemon token.
std::optional<std::string> read_token_line(std::string_view line);

// The request of the second line.
struct ArgvLine {
    std::vector<std::string> argv;  // the string elements of "argv", in order
    bool stdin_open = false;        // "stdin" is exactly JSON true
    // The string "id": the client's name for this request, by which a
    // connection of its own can interrupt it (empty when none was given).
    std::string id;
    // The string "interrupts" of a line without "argv": the connection
    // carries only interrupts, for the request of that id.
    std::string interrupts;
};
// None when the line is not JSON. A value that is not an object, or an
// "argv" that is missing or not an array, gives an empty list.
std::optional<ArgvLine> read_argv_line(std::string_view line);

// The second line of a connection that carries interrupts for the request
// named `id`: {"interrupts":"<id>"}, line feed included. The interrupt frames
// follow on it as they do on the request's own connection.
std::string interrupts_frame_line(std::string_view id);

// What one line the client sends after its command line means.
struct InputLine {
    enum Kind { end, cut, skip, data, interrupt } kind = skip;
    std::string bytes;  // for data: at least one byte
    int signal = 0;     // for interrupt: the signal the command is to get
};
// An object with a string "interrupt" says that the client was interrupted
// (the signal it got: "INT", "TERM" or "HUP"; any other text counts as
// "INT"); otherwise "eof" (any value) ends the input, and so does a line
// that is not JSON (`cut`: a frame the client was cut off in, or the line
// feed an interrupt frame starts with, so the interrupt itself may follow);
// an object with a string "in" of valid hex holding bytes gives them;
// anything else is skipped.
InputLine read_input_line(std::string_view line);

// The interrupt frame for a client ended by `sig`, with a line feed in front:
// it ends whatever part of a line the interrupted client had written.
std::string interrupt_frame_line(int sig);

// Whole-string equality in time that depends on the lengths only: NUL is an
// ordinary byte, so a token with "\u0000" appended never matches its prefix.
bool tokens_equal(std::string_view presented, std::string_view expected);

// A JSON number as a 32-bit integer: fraction dropped, not-a-number as 0,
// values beyond the range clamped to it. The value must be a number.
int saturated_int32(const boost::json::value& number);

// The object as one compact line, line feed included.
std::string frame_line(const boost::json::object& frame);

// {"<key>":"<hex of bytes>"} and a line feed: an out, err or in frame, made
// without the JSON writer (hex needs no escaping).
std::string payload_frame_line(std::string_view key, std::string_view bytes);

// Such frames for all of `bytes`, kOutputChunk bytes each (the last one
// shorter), appended to `lines`: what the daemon writes for one read of a
// child's output.
void append_payload_frames(std::string& lines, std::string_view key, std::string_view bytes);

// The bytes of a line that is exactly such a frame for `key`, with valid hex;
// none for any other line (which the caller then reads as JSON).
std::optional<std::string> payload_frame_bytes(std::string_view line, std::string_view key);
// The same bytes appended to `out`; false, with `out` unchanged, for any
// other line.
bool append_payload_frame_bytes(std::string& out, std::string_view line, std::string_view key);

}  // namespace tavrin
