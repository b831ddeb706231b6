#include "exec/jobs_cmd.h"

#include "cli/error.h"
#include "cli/output.h"
#include "cli/terminal.h"
#include "cli/text.h"
#include "engine/box_paths.h"
#include "engine/box_runs.h"
#include "engine/engine.h"
#include "engine/lookups.h"
#include "engine/state.h"
#include "exec/jobs.h"
#include "store/boxes_store.h"
#include "store/state_dir.h"

#include <boost/json/value.hpp>

#include <algorithm>
#include <csignal>
#include <exception>
#include <map>

namespace tavrin {

namespace {

// A waiter asks the engine at most this often: a running job is watched
// inside the box for this long per call.
constexpr int kWaitPollMs = 2000;
constexpr int64_t kWaitInBoxSecs = 30;

// The most of what a follow's run says on its error stream that a message
// keeps.
constexpr size_t kFollowMessageLimit = 65536;

// How often, and how far apart, a box that still runs after a follow's run
// was killed is looked at again.
constexpr int kStopLooks = 10;
constexpr int kStopLookPauseMs = 300;

rt::task<void> list_jobs(const std::string& box) {
    std::vector<Job> jobs = co_await all_jobs(box);
    std::vector<std::vector<std::string>> rows;
    boost::json::array docs;
    int64_t now = rt::now_seconds();
    // One read of the container's start time and one look inside the box
    // serve every job.
    std::optional<int64_t> box_started_at;
    std::map<std::string, JobSeen> seen;
    if (!jobs.empty()) {
        ContainerRun run = co_await container_run(box);
        box_started_at = run.started_at;
        seen = co_await look_at_jobs(box, jobs);
    }
    std::vector<std::string> statuses;
    for (const Job& job : jobs) statuses.push_back(job_status_seen(job, seen[job.id], box_started_at));
    // Pruned first, so the listing shows what is kept.
    co_await prune_jobs(box, jobs, statuses);
    for (size_t i = 0; i < jobs.size(); ++i) {
        if (!job_kept(i, statuses[i])) continue;
        const Job& job = jobs[i];
        rows.push_back({job.id, statuses[i], format_age(seconds_since(now, job.started_at)), job.command});
        docs.push_back(job.to_json());
    }
    bool printed = co_await json_only(docs);
    if (printed) co_return;
    if (rows.empty()) {
        co_await line("no background jobs in " + box);
        co_return;
    }
    std::vector<std::string> headers{"JOB", "STATUS", "AGE", "COMMAND"};
    co_await out(render_table(headers, rows));
}

CliError no_such_job(const std::string& box, const std::string& id) {
    return Failed(4, "no such job '" + id + "' in box '" + box + "'");
}

// Only an id this box started is looked for in it: files of the id there
// alone may be another box's (a copy or a snapshot brings them), and a pid of
// theirs names a process of this box. Without this, too, tail's own
// complaint would stand for "not found", and a wait would last for ever.
rt::task<void> require_known_job(const std::string& box, const std::string& id) {
    bool unknown = co_await job_unknown(box, id);
    if (unknown) throw no_such_job(box, id);
}

// Each stream of a run in the box to ours; once the run has started, the
// rest of its standard output goes on without passing through the tool. What
// the engine says about a run that could not start goes to standard error,
// never into the log's bytes.
OutputSinks to_our_streams() {
    OutputSinks sinks;
    sinks.out = [](std::string_view piece) -> rt::task<void> { co_await out(piece); };
    sinks.err = [](std::string_view piece) -> rt::task<void> { co_await eout(piece); };
    sinks.out_rest = [](rt::stream& from) -> rt::task<bool> { co_return co_await out_rest(from); };
    return sinks;
}

rt::task<void> job_logs(const std::string& box, const std::string& id) {
    co_await require_known_job(box, id);
    std::vector<std::string> command{"tail", "-n", "+1", std::string(kBoxJobsDir) + "/" + id + ".log"};
    int code = co_await exec_in_box_relay_argv(box, std::move(command), "/data/home", {}, false, to_our_streams());
    tavrin_exit(rt::exit_status_of(code));
}

// A follow is one run in the box (job_follow_text) whose bytes go from the
// engine straight to our output, so its cost is the log's size and the tool
// holds none of it. It ends once the job has ended and its last output is
// shown. Interrupted, or when our reader goes away, its run in the box is
// ended too: an engine's exec goes on after its client is gone.
rt::task<void> follow_job_log(const std::string& box, const std::string& id) {
    co_await require_known_job(box, id);
    std::optional<Job> job = co_await find_job(box, id);
    // A pid from before the box's last start may be another process's now:
    // the job's script alone then tells whether it runs.
    int32_t pid = 0;
    // The run the follow begins in: one that differs at its end was started
    // again under it.
    std::string begun;
    if (job) {
        ContainerRun run = co_await container_run(box);
        begun = run.started;
        if (!restarted_since(*job, run.started_at)) pid = job->pid;
    }
    const std::string engine = co_await container_runtime();
    const std::string token = random_hex(8);
    char kind = 0;
    // The error stream: the run's first line (its kind is what counts here),
    // and before or after it what the engine or the box said, kept for a
    // message.
    OutputPrefix said{kFollowMessageLimit, {}};
    std::string pending;
    OutputSink err = [&](std::string_view piece) -> rt::task<void> {
        if (kind) {
            said.keep(piece);
            co_return;
        }
        pending.append(piece);
        size_t end;
        while (!kind && (end = pending.find('\n')) != std::string::npos) {
            std::string_view row(pending.data(), end);
            if (auto header = box_run_header(row, "fn")) {
                kind = header->second;
            } else {
                said.keep(row);
                said.keep("\n");
            }
            pending.erase(0, end + 1);
        }
        if (kind || pending.size() > kFollowMessageLimit) {
            said.keep(pending);
            pending.clear();
        }
    };
    std::vector<std::string> command = box_run_command(token, {"sh", "-c", job_follow_text(id, pid)});
    int code = 0;
    std::exception_ptr failed;
    OutputSinks sinks = to_our_streams();
    sinks.err = err;
    try {
        code = co_await exec_in_box_relay(box, std::move(command), std::move(sinks));
    } catch (...) {
        failed = std::current_exception();
    }
    // Ended by the token, not the pid: the shell's `cat` or `sleep` goes too.
    if (failed) {
        co_await end_box_run(engine, box, "", token, rt::is_cancellation(failed));
        std::rethrow_exception(failed);
    }
    if (code == -SIGPIPE) {
        co_await end_box_run(engine, box, "", token, false);
        throw StreamClosed("the reader of the output went away");
    }
    if (kind == 'n') throw Failed(1, "job " + id + " has ended without a log");
    if (code == 0 && kind == 'f') co_return;
    ContainerRun now = co_await container_run(box);
    // A run killed by a signal is what a box that stops leaves; the engine
    // may tell of the stop a moment after the run's end (docker does, on a
    // loaded machine), so a box still running is looked at again for a while.
    const bool killed = code < 0 || code >= 128;
    for (int look = 1; killed && now.state == "running" && look <= kStopLooks; ++look) {
        co_await rt::sleep_ms(kStopLookPauseMs);
        now = co_await container_run(box);
    }
    const std::string& state = now.state;
    if (state != "running" && state != "paused" && state != "unknown")
        throw Failed(1, "box '" + box + "' stopped while following job " + id);
    if (!begun.empty() && !now.started.empty() && now.started != begun)
        throw Failed(1, "box '" + box + "' restarted while following job " + id);
    said.keep(pending);
    CommandOutput r;
    r.code = code;
    r.err = std::move(said.bytes);
    throw Failed(1, "could not read the log of job " + id + ": " + r.failure_reason());
}

// A job without an exit file that will never get one: its box was started
// again since it began, or its start saw no pid and none has shown since
// (its folder could not be entered).
rt::task<void> fail_if_lost(const std::string& box, const std::string& id,
                            const std::optional<Job>& job, const ContainerRun& run) {
    if (!job) co_return;
    if (restarted_since(*job, run.started_at))
        throw Failed(1, "job " + id + " is lost: the box was restarted after it started");
    if (job->pid != 0) co_return;
    int32_t pid = co_await job_pid(box, id);
    if (pid < 1) throw Failed(1, "job " + id + " is lost: it never started");
}

std::string lost_ended(const std::string& id) {
    return "job " + id + " is lost: its process ended without leaving an exit status";
}

// One look at the box while a job without an exit file is waited for: the
// job cannot outlive the container's run it was waited in (`begun`, the
// start time first seen), nor one started after the job.
rt::task<void> check_box_under_wait(const std::string& box, const std::string& id,
                                    const std::optional<Job>& job, std::string& begun) {
    ContainerRun now = co_await container_run(box);
    if (now.state == "missing") throw Failed(1, "box '" + box + "' was removed while waiting for job " + id);
    if (now.state != "running" && now.state != "paused" && now.state != "unknown")
        throw Failed(1, "box '" + box + "' stopped while waiting for job " + id);
    if (now.started.empty()) co_return;
    if (begun.empty()) {
        begun = now.started;
        co_await fail_if_lost(box, id, job, now);
    } else if (now.started != begun) {
        throw Failed(1, "box '" + box + "' restarted while waiting for job " + id);
    }
}

rt::task<void> wait_job(const std::string& box, const std::string& id,
                        std::optional<std::string> timeout) {
    int64_t limit = 0;
    if (timeout) {
        std::optional<int64_t> secs = parse_duration(*timeout, 60);
        if (!secs) throw Usage("bad --timeout '" + *timeout + "'");
        limit = *secs;
    }
    co_await require_known_job(box, id);
    int64_t start = rt::now_millis() / 1000;
    std::optional<Job> job = co_await find_job(box, id);
    std::string begun;
    std::optional<int32_t> code;
    bool first = true;
    while (true) {
        bool gone = false;
        if (job) {
            // The first look is at once, so a lost job is told at once; later
            // ones wait inside the box, within the limit.
            int64_t wait_secs = first ? 0 : kWaitInBoxSecs;
            if (limit > 0) wait_secs = std::clamp<int64_t>(limit - (rt::now_millis() / 1000 - start), 0, wait_secs);
            JobSeen seen = co_await look_at_job(box, id, job->pid, wait_secs);
            code = seen.exit_code;
            gone = !seen.runs && job->pid != 0;
        } else {
            code = co_await job_exit_code(box, id);
        }
        if (code) break;
        first = false;
        co_await check_box_under_wait(box, id, job, begun);
        // Its box still runs as it did: the job itself has gone.
        if (gone) throw Failed(1, lost_ended(id));
        if (limit > 0 && rt::now_millis() / 1000 - start >= limit)
            throw Failed(124, "timed out waiting for job " + id);
        co_await rt::sleep_ms(kWaitPollMs);
    }
    boost::json::object doc;
    doc["exitCode"] = *code;
    bool printed = co_await json_only(doc);
    if (printed) co_return;
    co_await line("job " + id + " exited " + std::to_string(*code));
    tavrin_exit(rt::exit_status_of(*code));
}

rt::task<void> kill_job(const std::string& box, const std::string& id,
                        std::optional<std::string> signal_value) {
    std::string signal = signal_value.value_or("TERM");
    if (!valid_job_signal(signal))
        throw Usage("bad --signal '" + signal + "' (e.g. TERM, KILL, 9)");
    co_await require_known_job(box, id);
    // An ended job's pid may be another process's by now: only a job that
    // can still run is signalled.
    std::optional<Job> job = co_await find_job(box, id);
    bool ended = false;
    if (job) {
        // A lost job's pid may be another process's by now too.
        JobSeen seen = co_await look_at_job(box, id, job->pid);
        ended = seen.exit_code || (!seen.runs && job->pid != 0);
    } else {
        std::optional<int32_t> code = co_await job_exit_code(box, id);
        ended = code.has_value();
    }
    if (job && !ended) {
        ContainerRun run = co_await container_run(box);
        ended = restarted_since(*job, run.started_at);
    }
    if (ended) throw Failed(1, "job " + id + " has already ended");
    int32_t pid = co_await job_pid(box, id);
    if (pid < 1) throw Failed(4, "no pid for job '" + id + "'");
    std::vector<std::string> argv{"sh", "-c", job_kill_text(signal, pid)};
    CommandOutput r = co_await exec_in_box_capture(box, std::move(argv));
    if (r.code != 0) throw Failed(1, "could not signal the job: " + r.failure_reason());
    boost::json::value doc(id);
    bool printed = co_await json_only(doc);
    if (printed) co_return;
    co_await line("signalled job " + id);
}

}  // namespace

bool valid_job_signal(std::string_view signal) {
    if (signal.empty() || signal.size() > 16) return false;
    return std::all_of(signal.begin(), signal.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-';
    });
}

rt::task<void> cmd_jobs(Args args) {
    std::string sub = args.arg(0, "jobs subcommand (ls|logs|wait|kill)");
    std::string name = args.arg(1, "box name");
    // Leased while it works in the box; no use of it, so no stamp.
    LeasedBox used = co_await use_box(name);
    const BoxConfig& box = used.box;
    // A start killed outright is settled first: its job is listed and
    // reached by id, or ended.
    try {
        co_await clear_dead_starts(box.name);
    } catch (...) {
        rt::rethrow_if_cancelled();
    }

    if (sub == "ls" || sub == "list") {
        co_await list_jobs(box.name);
        co_return;
    }
    if (sub != "logs" && sub != "wait" && sub != "kill")
        throw Usage("unknown jobs subcommand '" + sub + "'");

    std::string id = args.arg(2, "job id");
    require_job_id(id);
    if (sub == "logs" && args.has("follow")) co_await follow_job_log(box.name, id);
    else if (sub == "logs") co_await job_logs(box.name, id);
    else if (sub == "wait") co_await wait_job(box.name, id, args.value("timeout"));
    else co_await kill_job(box.name, id, args.value("signal"));
}

}  // namespace tavrin
