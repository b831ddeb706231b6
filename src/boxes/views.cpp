#include "boxes/views.h"

#include "cli/error.h"
#include "cli/output.h"
#include "cli/terminal.h"
#include "engine/engine.h"
#include "engine/lookups.h"
#include "engine/state.h"
#include "store/boxes_store.h"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <string_view>

namespace tavrin {

namespace json = boost::json;

namespace {

constexpr int32_t kDefaultTail = 100;

// df's own complaints go nowhere: a /data that is not there must not fail
// the listing of /.
constexpr std::string_view kDiskScript = "df -P / /data 2>/dev/null";

struct MetricRow {
    std::string_view label;
    std::string_view docker_key;
    std::string_view podman_key;
};

constexpr MetricRow kMetricRows[] = {
    {"cpu", "CPUPerc", "cpu_percent"},
    {"memory", "MemUsage", "mem_usage"},
    {"net", "NetIO", "net_io"},
    {"block", "BlockIO", "block_io"},
};

std::string metric_value(const json::value& sample, const MetricRow& row) {
    const json::object* obj = sample.if_object();
    if (!obj) return "-";
    const json::value* v = obj->if_contains(row.docker_key);
    if (!v) v = obj->if_contains(row.podman_key);
    if (!v || !v->is_string()) return "-";
    return std::string(v->get_string());
}

// Captured output as the command's result: one JSON string (decoded with
// replacement) or the bytes as the program wrote them.
rt::task<void> print_captured(const CommandOutput& r) {
    json::value doc = json::string(r.stdout_text());
    bool printed = co_await json_only(doc);
    if (printed) co_return;
    co_await out(r.out);
}

// The engine's argv of logs: the last --tail (default 100; 0 or less is the
// whole log), -f for --follow, the container.
std::vector<std::string> logs_argv(const std::string& box, const Args& args) {
    int32_t tail = kDefaultTail;
    if (std::optional<std::string> text = args.value("tail")) {
        std::optional<int32_t> n = parse_int32(*text);
        if (!n) throw Usage("bad --tail '" + *text + "'");
        tail = *n;
    }
    std::vector<std::string> argv{"logs"};
    // 0 or less: the whole log.
    if (tail > 0) {
        argv.push_back("--tail");
        argv.push_back(std::to_string(tail));
    }
    if (args.has("follow")) argv.push_back("-f");
    argv.push_back(container_name(box));
    return argv;
}

}  // namespace

std::vector<std::string> metric_lines(const json::value& sample) {
    std::vector<std::string> lines;
    for (const MetricRow& row : kMetricRows)
        lines.push_back(pad_right(row.label, 8) + " " + metric_value(sample, row));
    return lines;
}

std::vector<std::string> ps_args(std::string_view engine, const std::string& box, bool all) {
    std::vector<std::string> top{"top", container_name(box)};
    if (!all) return top;
    // Every column each engine's top shows, the command with its arguments
    // last. podman names its columns itself; docker hands its options to the
    // host's ps and splits the answer at blanks, so only columns without
    // blanks in them come before the command.
    if (engine == "podman") {
        for (std::string_view d :
             {"user", "pid", "ppid", "pgid", "group", "ruser", "rgroup", "groups", "nice", "pcpu",
              "vsz", "rss", "state", "tty", "stime", "etime", "time", "huser", "hpid", "hgroup",
              "hgroups", "label", "seccomp", "capamb", "capbnd", "capeff", "capinh", "capprm",
              "comm", "args"})
            top.emplace_back(d);
    } else {
        top.insert(top.end(), {"-eo", "user,pid,ppid,pgid,group,ruser,rgroup,supgrp,nice,pcpu,vsz,rss,state,tty,"
                                      "stime,etime,time,args"});
    }
    return top;
}

namespace {

// Why a look that needs a running box cannot be had: the box is not
// running, or the engine gave no state at all (then the box is not said to
// be stopped).
rt::task<std::string> not_running_reason(const std::string& name, const std::string& state) {
    if (state == "unknown") {
        std::string why = co_await engine_silent_message();
        co_return why;
    }
    co_return "box '" + name + "' is not running";
}

}  // namespace

rt::task<void> cmd_ps(Args args) {
    BoxConfig box = co_await load_box_or_fail(args.arg(0, "box name"));
    // Exactly running: a paused box is refused, never woken for a look.
    std::string state = co_await container_state(box.name);
    if (state != "running") {
        std::string why = co_await not_running_reason(box.name, state);
        throw Failed(1, why);
    }

    std::string engine = co_await container_runtime();
    CommandOutput r = co_await docker_capture(ps_args(engine, box.name, args.has("all")));
    if (r.code != 0) throw Failed(1, r.failure_reason());
    co_await print_captured(r);
}

rt::task<void> cmd_metrics(BoxConfig box) {
    std::optional<json::value> sample = co_await container_stats(box.name);
    if (!sample) {
        std::string state = co_await container_state(box.name);
        std::string why = co_await not_running_reason(box.name, state);
        throw Failed(1, why);
    }
    bool printed = co_await json_only(*sample);
    if (printed) co_return;
    for (const std::string& l : metric_lines(*sample)) co_await line(l);
}

rt::task<void> cmd_disk(Args args) {
    // Leased while it looks; no use of the box, so no stamp.
    LeasedBox used = co_await use_box(args.arg(0, "box name"));
    const BoxConfig& box = used.box;
    std::vector<std::string> command{"sh", "-c", std::string(kDiskScript)};
    CommandOutput r = co_await exec_in_box_capture(box.name, std::move(command));
    if (r.code != 0) throw Failed(1, r.failure_reason());
    co_await print_captured(r);
}

rt::task<void> cmd_logs(Args args) {
    std::string name = args.arg(0, "box name");
    if (!args.has("follow")) {
        BoxConfig box = co_await load_box_or_fail(std::move(name));
        std::vector<std::string> argv = logs_argv(box.name, args);
        int code = co_await docker_inherit(std::move(argv));
        tavrin_exit(rt::exit_status_of(code));
    }
    // Following holds the box's lease, so gc never freezes the output; a box
    // gc paused is resumed first. Any other state is the engine's to answer,
    // as without --follow (a stopped box's log is printed whole), so only a
    // record that says gc paused the box costs a look at the container.
    LeasedBox used = co_await lease_box(std::move(name));
    std::vector<std::string> argv = logs_argv(used.box.name, args);
    if (used.box.paused_by == "auto") co_await box_blocked_reason(used.box);
    // A box that logs nothing keeps the follow silent: no wait to tell of.
    int code = co_await docker_inherit(std::move(argv), Silence::command);
    // A look is no use of the box: the lease goes without a stamp.
    used.lease.drop();
    tavrin_exit(rt::exit_status_of(code));
}

}  // namespace tavrin
