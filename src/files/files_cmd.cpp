#include "files/files_cmd.h"

#include "cli/error.h"
#include "cli/output.h"
#include "cli/text.h"
#include "engine/box_paths.h"
#include "engine/box_runs.h"
#include "engine/engine.h"
#include "engine/state.h"
#include "runtime/utf8.h"
#include "store/boxes_store.h"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <csignal>
#include <exception>
#include <optional>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

namespace tavrin {

namespace {

// The most of a failed run's error text the message keeps: far more than ls or
// cat ever say, and a bound for whatever else writes there.
constexpr size_t kMessageLimit = 65536;

// The most the first line of the run may take: a pid and a letter.
constexpr size_t kHeaderLimit = 64;

// One run in the box looks at the path and shows it, so a look costs one
// engine exec. Its first line is its pid and what the path is: "d" a folder
// (listed), "f" a regular file (written out), "o" anything else (a fifo, a
// device: shown, it would block or never end), "n" nothing there. ls and cat
// take the pid over, so that pid is what ends the box's side when our reader
// goes away or the user interrupts: the engine keeps a program running when
// its client is gone. The first line goes to the error stream when the
// output goes straight to ours. The run also carries `token` (hex) in its
// environment, so it can be found before its first line has been read.
std::string show_script(bool header_on_stderr, const std::string& token) {
    return box_run_mark(token) +
           "cd / && k=n; if [ -d \"$1\" ]; then k=d; elif [ -f \"$1\" ]; then k=f; elif [ -e \"$1\" ]; "
           "then k=o; fi; echo \"$$ $k\"" +
           (header_on_stderr ? " >&2" : "") + "; case $k in d) exec ls -la \"$1\" ;; f) exec cat \"$1\" ;; esac";
}

// The file's bytes as the text of one JSON string, written as they come: a
// character cut between two pieces waits for the rest of it; what is not
// UTF-8 becomes U+FFFD, as the whole text decoded at once would.
class JsonStringOut {
public:
    rt::task<void> write(std::string_view piece) {
        held_.append(piece);
        size_t whole = held_.size();
        size_t at = 0;
        while (at < held_.size()) {
            rt::utf8::unit u = rt::utf8::next(held_, at);
            if (!u.ok && at + u.len == held_.size() && u.len < 4) {
                whole = at;  // perhaps the start of a character the next piece ends
                break;
            }
            at += u.len;
        }
        co_await emit(std::string_view(held_).substr(0, whole));
        held_.erase(0, whole);
    }
    rt::task<void> finish() {
        co_await emit(held_);
        held_.clear();
        co_await out("\"\n");
    }
    bool started() const { return started_; }

private:
    rt::task<void> emit(std::string_view bytes) {
        std::string text = boost::json::serialize(boost::json::string(rt::utf8::lossy(bytes)));
        std::string_view inner = std::string_view(text).substr(1, text.size() - 2);
        if (!started_) {
            started_ = true;
            co_await out("\"");
        }
        if (!inner.empty()) co_await out(inner);
    }

    std::string held_;
    bool started_ = false;
};

}  // namespace

rt::task<void> cmd_files(Args args) {
    // Leased while it reads, so gc never pauses the box under it; a look is
    // no use of the box, so the lease goes without a stamp.
    LeasedBox used = co_await lease_box(args.arg(0, "box name"));
    BoxConfig& box = used.box;
    std::string path = args.positionals.size() >= 2 ? args.positionals[1] : "/data/home";

    std::string pid;
    char kind = 0;
    JsonStringOut json;
    OutputPrefix failure{kMessageLimit, {}};
    // The script's first line, where it is read; lines before it are the
    // engine's own words, kept for a message.
    std::string line;
    bool header_done = false;
    bool long_line = false;  // the line in hand is past any header's length
    auto take_header = [&](std::string_view& piece) {
        while (!header_done && !piece.empty()) {
            size_t end = piece.find('\n');
            std::string_view part = piece.substr(0, end);
            piece.remove_prefix(end == std::string_view::npos ? piece.size() : end + 1);
            if (!long_line) line.append(part);
            if (line.size() > kHeaderLimit && !long_line) {
                failure.keep(line);
                line.clear();
                long_line = true;
            } else if (long_line) {
                failure.keep(part);
            }
            if (end == std::string_view::npos) return;
            auto header = long_line ? std::nullopt : box_run_header(line, "dfon");
            if (header) {
                std::tie(pid, kind) = *header;
                header_done = true;
            } else {
                if (!long_line) failure.keep(line);
                failure.keep("\n");
            }
            line.clear();
            long_line = false;
        }
    };

    // Written out, a file's bytes go from the engine straight to our output,
    // as the engine's own exec writes them; the first line comes on the error
    // stream. In JSON mode they pass through here, each piece written into
    // the document's string as it comes, after the first line.
    const bool direct = !json_mode;
    OutputSinks sinks;
    sinks.out = [&](std::string_view piece) -> rt::task<void> {
        take_header(piece);
        if (!header_done) {
            if (failure.full()) throw Failed(1, "the box answered what it cannot have: " + failure.bytes.substr(0, 16));
            co_return;
        }
        if (!piece.empty()) co_await json.write(piece);
    };
    sinks.err = [&](std::string_view piece) -> rt::task<void> {
        if (direct) take_header(piece);
        failure.keep(piece);
        co_return;
    };

    const std::string engine = co_await container_runtime();
    const std::string token = random_hex(8);
    int code = 0;
    // The box's state is asked only when the run could not start (no first
    // line came): a look at a running box costs the one exec, as the
    // engine's own. A box that cannot be used is refused as every command
    // refuses it; one paused by housekeeping is woken, and the look runs again.
    for (bool retried = false;; retried = true) {
        std::vector<std::string> command{"sh", "-c", show_script(direct, token), "sh", box_path_word(path)};
        std::exception_ptr failed;
        try {
            if (direct)
                code = co_await exec_in_box_output_direct(box.name, std::move(command), sinks.err);
            else
                code = co_await exec_in_box_relay(box.name, std::move(command), sinks);
        } catch (...) {
            failed = std::current_exception();
        }
        if (failed) {
            co_await end_box_run(engine, box.name, pid, token, rt::is_cancellation(failed));
            std::rethrow_exception(failed);
        }
        // A reader that went away is no failure to start: the look is not
        // run again, and its first one is ended below.
        const bool reader_gone = direct && code == -SIGPIPE;
        if (header_done || code == 0 || retried || reader_gone) break;
        co_await require_usable(box);
        failure.bytes.clear();
        line.clear();
        long_line = false;
    }
    if (direct && code == -SIGPIPE) {
        // Our reader went away, and with it the engine's client; its program
        // in the box runs on until told.
        co_await end_box_run(engine, box.name, pid, token, false);
        throw StreamClosed("the reader of the output went away");
    }

    if (kind == 'n') throw Failed(4, "no such path in the box: '" + path + "'");
    if (kind == 'o') throw Failed(1, "not a regular file or folder: '" + path + "'");
    if (code != 0 || (kind != 'd' && kind != 'f')) {
        if (json_mode && json.started()) co_await json.finish();
        CommandOutput r;
        r.err = std::move(failure.bytes);
        std::string reason = r.stderr_trimmed();
        if (reason.empty() && kind != 'd' && kind != 'f') reason = "could not look at '" + path + "' in the box";
        throw Failed(1, reason);
    }
    if (json_mode) co_await json.finish();
}

}  // namespace tavrin
