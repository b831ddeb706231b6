// The client side of the daemon's wire: one command line sent to a host's
// daemon with its output relayed here, and the token probe.
#pragma once

#include "runtime/rt.h"
#include "store/records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

// What one request came to: the exit value the daemon reported (1 when none
// came) and the text of a refusal.
struct RemoteOutcome {
    int exit_code = 1;
    std::string error;
    bool answered = false;  // a line came from the far end
    bool ended = false;     // an exit frame or a refusal came
};

// Sends argv to the host's daemon through its tunnel (opened or revived
// first), forwards standard input when the command reads it, relays the
// output frames to our standard streams and answers the remote exit value.
// Raises Failed(1) when the daemon cannot be reached or refuses, and
// StreamClosed when our standard output's reader went away. With `held_out`
// the standard output is kept there instead (its first kHeldOutputMax bytes),
// for a caller that prints only once its own work is done.
rt::task<int> remote_exec(HostRecord host, std::vector<std::string> argv, std::string* held_out = nullptr);
inline constexpr size_t kHeldOutputMax = 65536;

// As `remote_exec`, but a connection that ended without an exit frame is
// answered (`ended` false) rather than raised: the command may still be
// running on the server, which a caller with work there must wait for.
rt::task<RemoteOutcome> remote_run(HostRecord& host, std::vector<std::string> argv, std::string* held_out = nullptr);

// Raises the failure of a connection that ended without an exit frame: a
// daemon that never answered is "not answering"; otherwise the connection
// ended before the command finished, `what_then` (when given) saying what
// that left.
rt::task<void> raise_cut_off(const HostRecord& host, const RemoteOutcome& outcome, std::string what_then = {});

// The usage message for a command line that cannot go to `host`: frames are
// UTF-8 JSON, and a word that is not UTF-8 would make the daemon drop the
// whole line (the ssh road would change its bytes). None when every word is
// UTF-8.
std::optional<std::string> non_utf8_word_refusal(const std::vector<std::string>& argv, const std::string& host);

// Whether the command line reads standard input: "--stdin" anywhere, or a
// command word of "ssh" or "shell", or "secrets set".
bool command_needs_stdin(const std::vector<std::string>& argv);

// The command word (first word that is not empty and does not begin with
// "-") and the word after it; empty when there is none.
struct CommandWords {
    std::string command;
    std::string sub;
    std::string third;  // the next such word after the subcommand
};
CommandWords command_words(const std::vector<std::string>& argv);

// Whether the command line follows output for as long as it comes:
// `logs --follow` and `jobs logs -f` (either spelling of the flag).
bool is_follow(const CommandWords& words, const std::vector<std::string>& argv);

// Reads the daemon's frames until the exit frame, a refusal, a line that is
// not JSON or the end of the stream, writing out and err payloads to our
// standard output and error as they come (standard output into `held_out`
// instead, when given).
rt::task<void> read_remote_frames(rt::stream& conn, RemoteOutcome& outcome, std::string* held_out = nullptr);

// Forwards standard input as in frames, then the eof frame. With
// `one_line` (a value typed at a terminal) the input ends with the first line
// and whatever was already pasted behind it, as a terminal gives no end of
// input of its own.
rt::task<void> pump_stdin_to_remote(rt::stream& conn, bool one_line = false);

// Whether the daemon listening on 127.0.0.1 at `port` accepts `token`: it is
// asked to run `version --json`, and an exit frame means yes; a refusal or a
// connection that ends first means no. Raises the runtime's error when the
// port is no port, the connection cannot be made or a line cannot be sent.
rt::task<bool> serve_auth_ok(int32_t port, std::string token);

// How a listener answered the token probe: it ran the command, it refused the
// token as a daemon does, or it said neither (it is no daemon of ours).
enum class token_answer { accepted, refused, no_daemon };
rt::task<token_answer> serve_token_answer(int32_t port, std::string token);
// The same for the daemon's Unix socket at `path`.
rt::task<bool> serve_socket_auth_ok(std::string path, std::string token);

}  // namespace tavrin
