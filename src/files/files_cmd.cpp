#include "files/files_cmd.h"

#include "cli/error.h"
#include "cli/output.h"
#include "engine/containers.h"
#include "engine/engine.h"
#include "engine/state.h"
#include "runtime/utf8.h"
#include "store/boxes_store.h"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <exception>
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
// its client is gone.
constexpr const char* kShowScript =
    "cd / && k=n; if [ -d \"$1\" ]; then k=d; elif [ -f \"$1\" ]; then k=f; elif [ -e \"$1\" ]; then k=o; fi; "
    "echo \"$$ $k\"; case $k in d) exec ls -la \"$1\" ;; f) exec cat \"$1\" ;; esac";

// The path as one argument of ls or cat: a leading "-" would be read as an
// option, so such a path goes as "./" + path, the same file.
std::string path_argument(const std::string& path) {
    return path.starts_with('-') ? "./" + path : path;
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

// Ends the box's side of a look whose reader or user went away. Interrupted,
// the tool must end at once, so the engine's run is left to finish by itself.
// (Once cancelled, nothing can be awaited: the engine's name is known before.)
rt::task<void> end_in_box(const std::string& engine, const std::string& box, const std::string& pid,
                          bool interrupted) {
    if (pid.empty()) co_return;
    if (interrupted) {
        try {
            std::vector<std::string> argv{engine, "exec", container_name(box), "kill", pid};
            rt::spawn_detached(argv, "/dev/null", rt::detach_mode::new_session);
        } catch (...) {
            // Best effort on a road that is ending anyway.
        }
        co_return;
    }
    try {
        std::vector<std::string> kill{"kill", pid};
        co_await exec_in_box_capture(box, std::move(kill));
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
}

}  // namespace

rt::task<void> cmd_files(Args args) {
    // Leased while it reads, so gc never pauses the box under it; a look is
    // no use of the box, so the lease goes without a stamp.
    LeasedBox used = co_await use_box(args.arg(0, "box name"));
    const BoxConfig& box = used.box;
    std::string path = args.positionals.size() >= 2 ? args.positionals[1] : "/data/home";

    std::string header;
    bool header_done = false;
    std::string pid;
    char kind = 0;
    JsonStringOut json;
    // The first line says what follows; then the bytes as stored go out as
    // they come, so `tavrin cat BOX pic.png > pic.png` is the file whatever
    // its size, and the JSON string is written piece by piece.
    auto content = [&](std::string_view piece) -> rt::task<void> {
        if (piece.empty()) co_return;
        if (json_mode)
            co_await json.write(piece);
        else
            co_await out(piece);
    };
    OutputPrefix failure{kMessageLimit, {}};
    OutputSinks sinks;
    sinks.out = [&](std::string_view piece) -> rt::task<void> {
        if (header_done) {
            co_await content(piece);
            co_return;
        }
        size_t end = piece.find('\n');
        header.append(piece.substr(0, end));
        if (header.size() > kHeaderLimit) throw Failed(1, "the box answered what it cannot have: " + header.substr(0, 16));
        if (end == std::string_view::npos) co_return;
        header_done = true;
        size_t space = header.find(' ');
        if (space != std::string::npos && space + 2 == header.size() && space > 0 &&
            header.find_first_not_of("0123456789") == space) {
            pid = header.substr(0, space);
            kind = header.back();
        }
        co_await content(piece.substr(end + 1));
    };
    sinks.out_rest = [&](rt::stream& from) -> rt::task<bool> {
        if (!header_done || json_mode) co_return false;
        co_return co_await out_rest(from);
    };
    sinks.err = [&failure](std::string_view piece) -> rt::task<void> {
        failure.keep(piece);
        co_return;
    };

    const std::string engine = co_await container_runtime();
    std::vector<std::string> command{"sh", "-c", kShowScript, "sh", path_argument(path)};
    int code = 0;
    std::exception_ptr failed;
    try {
        code = co_await exec_in_box_relay(box.name, std::move(command), std::move(sinks));
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) {
        co_await end_in_box(engine, box.name, pid, rt::is_cancellation(failed));
        std::rethrow_exception(failed);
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
