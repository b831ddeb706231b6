#include "cli/output.h"

#include "cli/interrupts.h"
#include "cli/terminal.h"
#include "cli/text.h"
#include "runtime/failure.h"
#include "runtime/signal_end.h"
#include "runtime/utf8.h"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <unistd.h>

namespace tavrin {

bool json_mode = false;

std::string error_text(const std::exception_ptr& e) { return rt::failure_text(e); }

namespace {

bool is_closed_reader(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::system_error& x) {
        if (x.code().value() == EPIPE) return true;
    } catch (...) {
    }
    std::string text = error_text(e);
    return text.find("Broken pipe") != std::string::npos || text.find("EPIPE") != std::string::npos;
}

// A failed write to our own standard streams, a reader that went away told
// apart from errors of anything else (a socket, a file) whose text may happen
// to say the same.
[[noreturn]] void raise_write_failure(const std::exception_ptr& failure) {
    if (!rt::is_cancellation(failure) && is_closed_reader(failure))
        throw StreamClosed(error_text(failure));
    std::rethrow_exception(failure);
}

// Set once anything went to standard output: a JSON document has begun, so
// an interrupt adds no second one.
bool stdout_used = false;

// Every write to our own standard streams goes through here.
rt::task<void> write_std(bool to_stderr, std::string_view data) {
    if (!to_stderr) stdout_used = true;
    std::exception_ptr failure;
    try {
        if (to_stderr)
            co_await rt::write_stderr(data);
        else
            co_await rt::write_stdout(data);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) raise_write_failure(failure);
}

// Where the kernel cannot move a pipe's bytes to our descriptor (a terminal,
// a file opened for appending), it never will for this process: the
// descriptors 1 and 2 keep what they are.
bool splice_refused[3] = {false, false, false};

// The most moved per call: the engine's pipe holds about this much, and each
// call is a wake-up.
constexpr size_t kMovePiece = 1 << 20;

rt::task<bool> move_rest_std(bool to_stderr, rt::stream& from) {
    int fd = to_stderr ? 2 : 1;
    if (splice_refused[fd]) co_return false;
    if (fd == 1) stdout_used = true;
    bool at_end = false;
    std::exception_ptr failure;
    try {
        for (;;) {
            std::optional<size_t> n = co_await from.splice_to(fd, kMovePiece);
            if (!n) {
                splice_refused[fd] = true;
                break;
            }
            if (*n == 0) {
                at_end = true;
                break;
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) raise_write_failure(failure);
    co_return at_end;
}

// Compact JSON, keys in insertion order. Strings that came from outside may
// hold broken UTF-8; they only ever sit inside JSON strings, so repairing the
// whole text keeps the document valid.
std::string compact_json(const boost::json::value& doc) {
    std::string text = boost::json::serialize(doc);
    if (!rt::utf8::valid(text)) text = rt::utf8::lossy(text);
    return text;
}

std::string error_object(const std::string& kind, const std::string& message) {
    boost::json::object inner;
    inner["code"] = kind;
    inner["message"] = message;
    boost::json::object doc;
    doc["error"] = std::move(inner);
    return compact_json(doc);
}

// A reporter's write: the report goes on and the process still ends with the
// failure's status when a stream is gone; only a cancellation passes.
rt::task<void> best_effort_write(bool to_stderr, std::string text) {
    try {
        co_await write_std(to_stderr, text);
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
}

}  // namespace

rt::task<void> line(std::string_view text) {
    std::string piece;
    piece.reserve(text.size() + 1);
    piece.append(text);
    piece.push_back('\n');
    co_await write_std(false, piece);
}

rt::task<void> eline(std::string_view text) {
    std::string piece;
    piece.reserve(text.size() + 1);
    piece.append(text);
    piece.push_back('\n');
    co_await write_std(true, piece);
}

rt::task<void> warn_line(std::string text) {
    try {
        co_await eline(text);
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
}

rt::task<void> out(std::string_view text) { co_await write_std(false, text); }

rt::task<void> eout(std::string_view text) { co_await write_std(true, text); }

rt::task<bool> out_rest(rt::stream& from) { co_return co_await move_rest_std(false, from); }

rt::task<bool> eout_rest(rt::stream& from) { co_return co_await move_rest_std(true, from); }

rt::task<bool> json_only(const boost::json::value& doc) {
    if (!json_mode) co_return false;
    std::string piece = compact_json(doc);
    piece.push_back('\n');
    co_await write_std(false, piece);
    co_return true;
}

std::string paint(std::string_view code, std::string_view text) {
    if (std::getenv("NO_COLOR") != nullptr || !tavrin_isatty(1)) return std::string(text);
    std::string r = "\x1b[";
    r.append(code);
    r.push_back('m');
    r.append(text);
    r.append("\x1b[0m");
    return r;
}

std::string pad_right(std::string_view text, size_t width) {
    std::string r(text);
    size_t len = rt::utf8::utf16_len(text);
    if (len < width) r.append(width - len, ' ');
    return r;
}

std::string pad2(int n) {
    if (n >= 0 && n < 10) return std::string("0").append(std::to_string(n));
    return std::to_string(n);
}

std::string truncate_utf8(std::string_view text, size_t byte_limit) {
    if (text.size() <= byte_limit) return std::string(text);
    // Whole characters only; a broken sequence is kept or dropped as one piece.
    size_t end = 0;
    while (end < text.size()) {
        size_t step = rt::utf8::next(text, end).len;
        if (end + step > byte_limit) break;
        end += step;
    }
    return std::string(text.substr(0, end));
}

std::string format_age(int64_t s) {
    if (s < 0) return "0s";
    if (s < 60) return std::to_string(s) + "s";
    if (s < 3600) return std::to_string(s / 60) + "m";
    if (s < 86400) return std::to_string(s / 3600) + "h";
    return std::to_string(s / 86400) + "d";
}

int64_t seconds_since(int64_t now, int64_t then) {
    int64_t d = 0;
    if (!__builtin_sub_overflow(now, then, &d)) return d;
    return then < 0 ? INT64_MAX : INT64_MIN;
}

std::string format_duration(int64_t s) {
    if (s < 1) return "0s";
    int64_t days = s / 86400, hours = s % 86400 / 3600, minutes = s % 3600 / 60, secs = s % 60;
    std::string r;
    if (days) r += std::to_string(days) + "d";
    if (hours) r += std::to_string(hours) + "h";
    if (minutes) r += std::to_string(minutes) + "m";
    if (secs && !days) r += std::to_string(secs) + "s";
    return r;
}

std::string render_table(const std::vector<std::string>& headers,
                         const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> width;
    width.reserve(headers.size());
    for (const auto& h : headers) width.push_back(rt::utf8::utf16_len(h));
    for (const auto& row : rows)
        for (size_t i = 0; i < row.size() && i < width.size(); ++i)
            width[i] = std::max(width[i], rt::utf8::utf16_len(row[i]));

    std::string r;
    for (size_t i = 0; i < headers.size(); ++i) {
        if (i) r += "  ";
        r += paint("1", pad_right(headers[i], width[i]));
    }
    r += "\n";
    for (const auto& row : rows) {
        for (size_t i = 0; i < row.size() && i < width.size(); ++i) {
            if (i) r += "  ";
            r += pad_right(row[i], width[i]);
        }
        r += "\n";
    }
    return r;
}

rt::task<bool> confirm(std::string_view prompt) {
    if (!tavrin_isatty(1)) co_return false;
    std::string question(prompt);
    question += " [y/N] ";
    co_await out(question);
    std::optional<std::string> answer = co_await rt::read_stdin_line();
    if (!answer) co_return false;
    std::string lower = ascii_lower(trim_space(*answer));
    co_return lower == "y" || lower == "yes";
}

rt::task<bool> confirmed_on_terminal(std::string_view prompt) {
    bool yes = false;
    try {
        yes = co_await confirm(prompt);
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    co_return yes;
}

std::string failure_kind(int code) {
    switch (code) {
        case 2: return "usage";
        case 4: return "not_found";
        case 75: return "retryable";
        case 124: return "timeout";
        case 130: return "interrupted";
        default: return "error";
    }
}

namespace {

// Messages quote what the user typed, which reaches us byte for byte.
std::string shown_on_stderr(std::string_view message) {
    if (tavrin_isatty(2)) return terminal_safe(message);
    return rt::utf8::valid(message) ? std::string(message) : rt::utf8::lossy(message);
}

}  // namespace

std::string terminal_safe(std::string_view raw) {
    std::string text = rt::utf8::valid(raw) ? std::string(raw) : rt::utf8::lossy(raw);
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0x1b) {
            out += "\\e";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            unsigned char c1 = static_cast<unsigned char>(text[++i]);
            out += "\\u00";
            out += digits[c1 >> 4];
            out += digits[c1 & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

rt::task<void> report_failure(int code, std::string message, std::string note) {
    std::string kind = failure_kind(code);
    if (json_mode) co_await best_effort_write(false, error_object(kind, message) + "\n");
    std::string text = "tavrin: error " + kind + ": " + shown_on_stderr(message) + "\n";
    if (!note.empty()) text += "tavrin: " + shown_on_stderr(note) + "\n";
    co_await best_effort_write(true, std::move(text));
    tavrin_exit(code);
}

namespace {

// Straight to the descriptor, as the process ends; what cannot be written is dropped.
void write_now(int fd, std::string_view text) noexcept {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

void report_interrupt(int sig) {
    if (!json_mode) return;
    try {
        const char* name = sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : sig == SIGHUP ? "SIGHUP" : nullptr;
        std::string message = name ? std::string("interrupted by ") + name : "interrupted";
        if (!stdout_used) write_now(1, error_object("interrupted", message) + "\n");
        write_now(2, "tavrin: error interrupted: " + message + "\n");
    } catch (...) {
        // Out of memory as the process ends: the signal still ends it.
    }
}

}  // namespace

void warn_now(std::string_view text) noexcept {
    write_now(2, text);
    write_now(2, "\n");
}

void report_interrupts() { rt::on_signal_end(report_interrupt); }

rt::task<void> report_usage(std::string message) {
    if (json_mode) co_await best_effort_write(false, error_object("usage", message) + "\n");
    co_await best_effort_write(true, "tavrin: " + shown_on_stderr(message) + "\n");
    co_await best_effort_write(true, "run `tavrin help` for usage\n");
    tavrin_exit(2);
}

}  // namespace tavrin
