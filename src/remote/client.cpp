#include "remote/client.h"

#include "cli/error.h"
#include "cli/output.h"
#include "cli/terminal.h"
#include "cli/text.h"
#include "remote/daemon_files.h"
#include "remote/tunnel.h"
#include "remote/line_io.h"
#include "remote/wire.h"
#include "runtime/utf8.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <system_error>

namespace tavrin {

namespace {

constexpr std::string_view kEofLine = "{\"eof\":true}\n";
constexpr std::string_view kProbeArgvLine = "{\"argv\":[\"version\",\"--json\"],\"stdin\":false}\n";

// The payload bytes of a string value holding valid hex; none otherwise.
std::optional<std::string> payload_of(const boost::json::object& o, std::string_view key) {
    const boost::json::value* v = o.if_contains(key);
    if (!v || !v->is_string()) return std::nullopt;
    const boost::json::string& s = v->get_string();
    std::optional<std::string> bytes = hex_decode(std::string_view(s.data(), s.size()));
    if (!bytes || bytes->empty()) return std::nullopt;
    return bytes;
}

std::string token_frame(const std::string& token) {
    boost::json::object frame;
    frame["token"] = token;
    return frame_line(frame);
}

std::string argv_frame(const std::vector<std::string>& argv, bool input, const std::string& id) {
    boost::json::object frame;
    boost::json::array words;
    for (const std::string& w : argv) words.emplace_back(w);
    frame["argv"] = std::move(words);
    frame["stdin"] = input;
    if (!id.empty()) frame["id"] = id;
    return frame_line(frame);
}

// Our standard output takes the remote command's output: a reader that went
// away ends the run quietly (StreamClosed passes on); any other failure to
// write (a full disk) is the command's failure.
rt::task<void> relay_out(const std::string& bytes) {
    std::exception_ptr failure;
    try {
        co_await out(bytes);
    } catch (const StreamClosed&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    if (rt::is_cancellation(failure)) std::rethrow_exception(failure);
    throw Failed(1, error_text(failure));
}

void hold(std::string& held, const std::string& bytes) {
    held.append(bytes, 0, kHeldOutputMax - std::min(kHeldOutputMax, held.size()));
}

// Standard error keeps the rule of dropping what cannot be written.
rt::task<void> relay_err(const std::string& bytes) {
    try {
        co_await eout(bytes);
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
}

// `secrets set` typed at a terminal: the value must not be echoed while it
// goes to the server, and the terminal is given back on every road.
struct HiddenInput {
    bool active = false;
    ~HiddenInput() {
        if (!active) return;
        tavrin_echo(true);
        std::fputs("\n", stderr);
    }
};

// The word as typed, with each byte that is not part of a UTF-8 character,
// and each control character, shown as \xHH.
std::string escaped_bytes(std::string_view word) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string r;
    for (size_t i = 0; i < word.size();) {
        rt::utf8::unit u = rt::utf8::next(word, i);
        unsigned char c = static_cast<unsigned char>(word[i]);
        if (u.ok && c >= 0x20 && c != 0x7f) {
            r.append(word.substr(i, u.len));
        } else {
            for (size_t k = 0; k < u.len; ++k) {
                unsigned char b = static_cast<unsigned char>(word[i + k]);
                r += "\\x";
                r += digits[b >> 4];
                r += digits[b & 15];
            }
        }
        i += u.len;
    }
    return r;
}

std::string not_answering(const HostRecord& host) {
    std::string where = trim_space(host.target).empty() ? std::string("the server") : host.target;
    return "the daemon on host '" + host.name + "' is not answering; start it with `tavrin serve --ensure --port " +
           std::to_string(host.remote_port) + "` on " + where;
}

// How long the check after a silent connection waits for the daemon's first
// line; a daemon that holds the connection that long is there.
constexpr int kSilenceCheckMs = 10000;

// Whether the tunnel (still ours) leads nowhere: a connection through it
// that carries a token and a harmless command ends without a single line.
// A gone tunnel, or a daemon that answers or keeps the connection open, is
// not silent.
rt::task<bool> silent_once(const HostRecord& host) {
    if (!trim_space(host.target).empty()) {
        // Only the recorded tunnel itself counts: once it has gone, its port
        // is free, and the next program of ours that listens (another
        // tunnel, a forwarder) may hold it a moment later.
        bool ours = false;
        if (host.tunnel_pid > 0)
            ours = co_await tunnel_is_running(host);
        else
            ours = co_await loopback_listener_is_ours(host.local_port);
        if (!ours) co_return false;
    }
    bool silent = false;
    rt::task_group group;
    group.spawn([&]() -> rt::task<void> {
        try {
            rt::stream conn = co_await rt::tcp_connect("127.0.0.1", host.local_port);
            co_await conn.write_all(token_frame(host.token) + std::string(kProbeArgvLine) + std::string(kEofLine));
            std::optional<std::string> first = co_await next_line(conn);
            silent = !first;
        } catch (...) {
            rt::rethrow_if_cancelled();
        }
        group.cancel();
    });
    group.spawn([&]() -> rt::task<void> {
        co_await rt::sleep_ms(kSilenceCheckMs);
        group.cancel();
    });
    co_await group.join();
    co_return silent;
}

// A daemon being restarted (`serve --restart` on the server) leaves its
// socket or port without a listener for a moment, which reads as silence;
// it is "not answering" only when it stays silent this long.
constexpr int64_t kRestartGraceMs = 5000;
constexpr int kSilenceRetryMs = 200;

rt::task<bool> daemon_silent(const HostRecord& host) {
    const int64_t until = rt::now_millis() + kRestartGraceMs;
    for (;;) {
        bool silent = co_await silent_once(host);
        if (!silent || rt::now_millis() >= until) co_return silent;
        co_await rt::sleep_ms(kSilenceRetryMs);
    }
}

}  // namespace

CommandWords command_words(const std::vector<std::string>& argv) {
    CommandWords r;
    size_t i = 0;
    for (; i < argv.size(); ++i) {
        if (argv[i].empty() || starts_with_dash(argv[i])) continue;
        r.command = argv[i++];
        break;
    }
    for (; i < argv.size(); ++i) {
        if (starts_with_dash(argv[i])) continue;
        r.sub = argv[i++];
        break;
    }
    for (; i < argv.size(); ++i) {
        if (starts_with_dash(argv[i])) continue;
        r.third = argv[i];
        break;
    }
    return r;
}

std::optional<std::string> non_utf8_word_refusal(const std::vector<std::string>& argv, const std::string& host) {
    for (const std::string& word : argv)
        if (!rt::utf8::valid(word))
            return "the word '" + escaped_bytes(word) + "' is not valid UTF-8; commands for host '" + host +
                   "' must be UTF-8 text";
    return std::nullopt;
}

bool command_needs_stdin(const std::vector<std::string>& argv) {
    for (const std::string& w : argv)
        if (w == "--stdin") return true;
    CommandWords words = command_words(argv);
    if (words.command == "ssh" || words.command == "shell") return true;
    return words.command == "secrets" && words.sub == "set";
}

// Output of out frames that arrived together is written at once, up to this
// much: one write for a burst of frames instead of one per frame.
constexpr size_t kOutputBatchMax = 256 * 1024;

rt::task<void> read_remote_frames(rt::stream& conn, RemoteOutcome& outcome, std::string* held_out) {
    // Decoded standard output not yet written. It goes out before anything
    // else is written or the reading waits, so the order of out and err and
    // the timing a reader sees stay those of the frames.
    std::string batch;
    // The batch being written; the two trade places, so that each keeps the
    // room it grew to instead of growing again for every batch.
    std::string sending;
    auto flush = [&batch, &sending]() -> rt::task<void> {
        if (batch.empty()) co_return;
        sending.clear();
        sending.swap(batch);
        co_await relay_out(sending);
    };
    for (;;) {
        std::optional<std::string> text = co_await next_line(conn);
        if (!text) {
            co_await flush();
            co_return;
        }
        outcome.answered = true;
        // The bulk of a run's lines are plain out frames: read them without
        // the JSON parser.
        if (held_out) {
            if (std::optional<std::string> bytes = payload_frame_bytes(*text, "out")) {
                hold(*held_out, *bytes);
                continue;
            }
        } else if (append_payload_frame_bytes(batch, *text, "out")) {
            if (batch.size() >= kOutputBatchMax || !conn.has_line()) co_await flush();
            continue;
        }
        co_await flush();
        boost::system::error_code ec;
        boost::json::value v = boost::json::parse(*text, ec);
        if (ec) co_return;
        const boost::json::object* o = v.if_object();
        if (!o) continue;
        if (std::optional<std::string> bytes = payload_of(*o, "out")) {
            if (held_out)
                hold(*held_out, *bytes);
            else
                co_await relay_out(*bytes);
        }
        if (std::optional<std::string> bytes = payload_of(*o, "err")) co_await relay_err(*bytes);
        if (const boost::json::value* exit = o->if_contains("exit"); exit && exit->is_number()) {
            outcome.exit_code = saturated_int32(*exit);
            outcome.ended = true;
            co_return;
        }
        if (const boost::json::value* error = o->if_contains("error"); error && error->is_string()) {
            const boost::json::string& s = error->get_string();
            outcome.error = "remote error: " + std::string(s.data(), s.size());
            outcome.exit_code = 1;
            outcome.ended = true;
            co_return;
        }
    }
}

rt::task<void> pump_stdin_to_remote(rt::stream& conn, bool one_line) {
    bool line_done = false;
    for (;;) {
        std::string chunk;
        bool ended = false;
        try {
            // Past the typed line only what is already waiting goes along
            // (lines pasted behind it, which the server then refuses).
            if (line_done && !rt::stdin_has_more())
                ended = true;
            else
                chunk = co_await rt::read_stdin_some(kInputChunk);
            ended = ended || chunk.empty();
        } catch (...) {
            rt::rethrow_if_cancelled();
            ended = true;
        }
        if (one_line && chunk.find('\n') != std::string::npos) line_done = true;
        bool sent = false;
        if (!ended) {
            try {
                co_await conn.write_all(payload_frame_line("in", chunk));
                sent = true;
            } catch (...) {
                rt::rethrow_if_cancelled();
            }
        }
        if (sent) continue;
        try {
            co_await conn.write_all(kEofLine);
        } catch (...) {
            rt::rethrow_if_cancelled();
        }
        co_return;
    }
}

bool is_follow(const CommandWords& words, const std::vector<std::string>& argv) {
    const bool follow_flag = std::find(argv.begin(), argv.end(), "--follow") != argv.end() ||
                             std::find(argv.begin(), argv.end(), "-f") != argv.end();
    return follow_flag && (words.command == "logs" || (words.command == "jobs" && words.sub == "logs"));
}

rt::task<int> remote_exec(HostRecord host, std::vector<std::string> argv, std::string* held_out) {
    RemoteOutcome outcome = co_await remote_run(host, std::move(argv), held_out);
    if (!outcome.ended) co_await raise_cut_off(host, outcome);
    co_return outcome.exit_code;
}

rt::task<void> raise_cut_off(const HostRecord& host, const RemoteOutcome& outcome, std::string what_then) {
    // Without an exit frame the status would read like the command's own
    // failure; say what happened instead.
    bool silent = !outcome.answered && co_await daemon_silent(host);
    if (silent) throw Failed(1, not_answering(host));
    std::string text = "the connection to host '" + host.name + "' ended before the command finished";
    if (!what_then.empty()) text += "; " + what_then;
    throw Failed(1, text);
}

rt::task<RemoteOutcome> remote_run(HostRecord& host, std::vector<std::string> argv, std::string* held_out) {
    co_await ensure_tunnel(host);
    const std::string unreachable = "cannot reach the tunnel for '" + host.name + "'";
    if (host.local_port < 0 || host.local_port > 65535)
        throw Failed(1, "bad tunnel address for '" + host.name + "'");
    rt::stream conn;
    bool connected = false;
    try {
        conn = co_await rt::tcp_connect("127.0.0.1", host.local_port);
        connected = true;
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    if (!connected) throw Failed(1, unreachable);
    const bool input = command_needs_stdin(argv);
    // Input the command there does not read backs up all the way here: the
    // daemon waits to hand it on, and our connection takes no more bytes, an
    // interrupt frame included. The interrupt then goes on a connection of
    // its own, opened now (the moment it is needed allows no waiting) and
    // naming the request by an id the daemon learns from the argv frame.
    std::optional<rt::stream> interrupts;
    std::string id;
    if (input) {
        id = random_hex(16);
        try {
            interrupts.emplace(co_await rt::tcp_connect("127.0.0.1", host.local_port));
        } catch (...) {
            rt::rethrow_if_cancelled();
        }
    }
    // The token goes only to a tunnel of ours: another user who holds the
    // port would get it, the command line and any secret typed for it. A
    // host reached by an address of the user's own making is theirs to vouch
    // for. Both connections were made by now, so this one look covers both.
    if (!trim_space(host.target).empty()) {
        bool ours = co_await loopback_listener_is_ours(host.local_port);
        if (!ours) throw Failed(1, unreachable);
    }

    // Interrupted here, the user means the command there: the daemon is told
    // before this process ends by the signal, in writes that never wait.
    // A connection that is merely lost says nothing, and the command runs on.
    struct interrupt_note {
        rt::stream& conn;
        std::optional<rt::stream>& interrupts;
        ~interrupt_note() {
            if (!rt::cancel_requested()) return;
            const std::string frame = interrupt_frame_line(rt::cancelling_signal());
            if (interrupts) interrupts->write_now(frame);
            conn.write_now(frame);
        }
    } note{conn, interrupts};

    // The opening lines go out in one write (with the eof frame when no input
    // follows): through an ssh tunnel each write can become a packet of its
    // own, and a small packet behind another waits for its acknowledgement.
    std::string opening = token_frame(host.token) + argv_frame(argv, input, id);
    if (!input) opening += kEofLine;
    bool written = false;
    try {
        co_await conn.write_all(opening);
        written = true;
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    if (!written) throw Failed(1, "the remote daemon closed the connection");
    if (interrupts) {
        // A daemon that cannot take interrupts this way refuses the line and
        // closes; the request's own connection still carries them.
        bool opened = false;
        try {
            co_await interrupts->write_all(token_frame(host.token) + interrupts_frame_line(id));
            opened = true;
        } catch (...) {
            rt::rethrow_if_cancelled();
        }
        if (!opened) interrupts.reset();
    }

    HiddenInput hidden;
    CommandWords words = command_words(argv);
    if (input && words.command == "secrets" && words.sub == "set" && tavrin_isatty(0)) {
        tavrin_echo(false);
        hidden.active = true;
        if (!words.third.empty()) co_await eout("value for " + words.third + ": ");
    }

    RemoteOutcome outcome;
    // A follow whose reader went away has no one left to follow for: the
    // command there is ended as an interrupt ends it. Any other command runs
    // on with its output dropped.
    struct follow_end {
        rt::stream& conn;
        bool follow;
        ~follow_end() {
            if (follow && std::uncaught_exceptions() > 0 && !rt::cancel_requested())
                conn.write_now(interrupt_frame_line(SIGTERM));
        }
    } unread{conn, is_follow(words, argv)};
    if (input) {
        // The command's end ends the exchange: input still open at that
        // point (a terminal, a pipe nobody closes) is not waited for.
        rt::task_group group;
        group.spawn([&]() -> rt::task<void> { co_await pump_stdin_to_remote(conn, hidden.active); });
        group.spawn([&]() -> rt::task<void> {
            co_await read_remote_frames(conn, outcome, held_out);
            group.cancel();
        });
        co_await group.join();
    } else {
        co_await read_remote_frames(conn, outcome, held_out);
    }
    conn.close();
    if (interrupts) interrupts->close();
    if (!outcome.error.empty()) throw Failed(1, outcome.error);
    co_return outcome;
}

namespace {

// A daemon answers the probe at once; a listener that takes the connection
// and says nothing (another program on the port) must not hold the caller.
constexpr int kTokenAnswerMs = 15000;

rt::task<token_answer> answer_to_token(rt::stream conn, std::string token) {
    token_answer answer = token_answer::no_daemon;
    std::exception_ptr failed;
    rt::task_group group;
    group.spawn([&]() -> rt::task<void> {
        try {
            co_await conn.write_all(token_frame(token) + std::string(kProbeArgvLine) + std::string(kEofLine));
            // The lines are judged as text: the hex of out and err frames can
            // hold neither word, so the first line that names one decides.
            for (;;) {
                std::optional<std::string> text = co_await next_line(conn);
                if (!text) break;
                if (text->find("unauthorized") != std::string::npos) {
                    answer = token_answer::refused;
                    break;
                }
                if (text->find("\"exit\"") != std::string::npos) {
                    answer = token_answer::accepted;
                    break;
                }
            }
        } catch (...) {
            rt::rethrow_if_cancelled();
            failed = std::current_exception();
        }
        group.cancel();
    });
    group.spawn([&]() -> rt::task<void> {
        co_await rt::sleep_ms(kTokenAnswerMs);
        group.cancel();
    });
    co_await group.join();
    conn.close();
    if (failed) std::rethrow_exception(failed);
    co_return answer;
}

rt::task<bool> accepts_token(rt::stream conn, std::string token) {
    token_answer answer = co_await answer_to_token(std::move(conn), std::move(token));
    co_return answer == token_answer::accepted;
}

}  // namespace

rt::task<bool> serve_auth_ok(int32_t port, std::string token) {
    if (port < 0 || port > 65535)
        throw std::system_error(EINVAL, std::generic_category(), "bad port " + std::to_string(port));
    rt::stream conn = co_await rt::tcp_connect("127.0.0.1", port);
    co_return co_await accepts_token(std::move(conn), std::move(token));
}

rt::task<token_answer> serve_token_answer(int32_t port, std::string token) {
    if (port < 0 || port > 65535)
        throw std::system_error(EINVAL, std::generic_category(), "bad port " + std::to_string(port));
    rt::stream conn = co_await rt::tcp_connect("127.0.0.1", port);
    co_return co_await answer_to_token(std::move(conn), std::move(token));
}

rt::task<bool> serve_socket_auth_ok(std::string path, std::string token) {
    rt::stream conn = co_await rt::unix_connect(path);
    co_return co_await accepts_token(std::move(conn), std::move(token));
}

}  // namespace tavrin
