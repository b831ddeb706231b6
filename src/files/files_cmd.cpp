#include "files/files_cmd.h"

#include "cli/error.h"
#include "cli/output.h"
#include "engine/containers.h"
#include "engine/engine.h"
#include "engine/state.h"
#include "store/boxes_store.h"

#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <utility>
#include <vector>

namespace tavrin {

namespace {

// The most of a failed run's error text the message keeps: far more than ls or
// cat ever say, and a bound for whatever else writes there.
constexpr size_t kMessageLimit = 65536;

// The path as one argument of ls or cat: a leading "-" would be read as an
// option, so such a path goes as "./" + path, the same file.
std::string path_argument(const std::string& path) {
    return path.starts_with('-') ? "./" + path : path;
}

}  // namespace

rt::task<void> cmd_files(Args args) {
    // Leased while it reads, so gc never pauses the box under it; a look is
    // no use of the box, so the lease goes without a stamp.
    LeasedBox used = co_await use_box(args.arg(0, "box name"));
    const BoxConfig& box = used.box;
    std::string path = args.positionals.size() >= 2 ? args.positionals[1] : "/data/home";

    std::vector<std::string> command;
    if (co_await box_path_is_dir(box.name, path))
        command = {"ls", "-la", path_argument(path)};
    else if (co_await box_path_exists(box.name, path))
        command = {"cat", path_argument(path)};
    else
        throw Failed(4, "no such path in the box: '" + path + "'");

    if (json_mode) {
        CommandOutput r = co_await exec_in_box_capture(box.name, std::move(command));
        if (r.code != 0) throw Failed(1, r.stderr_trimmed());
        boost::json::value doc = boost::json::string(r.stdout_text());
        co_await json_only(doc);
        co_return;
    }
    // The bytes as stored, written as they come, so `tavrin cat BOX pic.png >
    // pic.png` is the file whatever its size. Only the start of the error text
    // is kept, for the message of a failed run.
    OutputPrefix failure{kMessageLimit, {}};
    OutputSinks sinks;
    sinks.out = [](std::string_view piece) -> rt::task<void> { co_await out(piece); };
    sinks.out_rest = out_rest;
    sinks.err = [&failure](std::string_view piece) -> rt::task<void> {
        failure.keep(piece);
        co_return;
    };
    int code = co_await exec_in_box_relay(box.name, std::move(command), std::move(sinks));
    if (code != 0) {
        CommandOutput r;
        r.err = std::move(failure.bytes);
        throw Failed(1, r.stderr_trimmed());
    }
}

}  // namespace tavrin
