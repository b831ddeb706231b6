#include "exec/exec.h"

#include "boxes/remove.h"
#include "cli/error.h"
#include "cli/output.h"
#include "cli/terminal.h"
#include "cli/text.h"
#include "engine/state.h"
#include "exec/jobs.h"
#include "runtime/utf8.h"
#include "store/boxes_store.h"
#include "store/history.h"
#include "store/leases.h"
#include "store/records.h"

#include <boost/json/value.hpp>

#include <algorithm>

namespace tavrin {

namespace {

// History entries keep at most this many bytes of each stream.
constexpr size_t kHistoryTextLimit = 65536;
// What history_text reads of a raw stream: the limit, with slack for one
// character broken at the end of the prefix. A relayed run keeps no more.
constexpr size_t kHistoryRawPrefix = kHistoryTextLimit + 8;

// The command: the words after "--", else the positional words after the box.
std::vector<std::string> command_words(const Args& args) {
    if (!args.rest.empty()) return args.rest;
    std::vector<std::string> words;
    if (args.positionals.size() > 1)
        words.assign(args.positionals.begin() + 1, args.positionals.end());
    return words;
}

boost::json::object exec_result(const CommandOutput& r, int32_t status) {
    boost::json::object doc;
    doc["stdout"] = r.stdout_text();
    doc["stderr"] = r.stderr_text();
    doc["exitCode"] = status;
    doc["timedOut"] = status == 124;
    return doc;
}

// A run that failed because an rm took the box away under it ends as a
// command on a box that is not there, whatever the engine said of the
// container; a command killed with its container keeps its status (137),
// and so does a run that failed on a box still there.
rt::task<void> refuse_if_removed(const std::string& name, int32_t code, bool limited) {
    int32_t status = exec_status_after_timeout(code, limited);
    if (status == 0 || status == 137 || (limited && status == 124)) co_return;
    bool removed = co_await box_removed(name);
    if (removed) throw Failed(4, "no such box '" + name + "'");
}

}  // namespace

std::vector<std::string> exec_argv(const std::vector<std::string>& words,
                                   std::optional<int64_t> timeout_secs, std::string_view shell) {
    std::vector<std::string> argv;
    argv.reserve(words.size() + 7);
    if (timeout_secs) {
        argv.insert(argv.end(), {"timeout", "-k", "5", std::to_string(*timeout_secs) + "s"});
    }
    if (words.size() == 1) {
        argv.emplace_back(shell);
        argv.emplace_back("-lc");
        argv.push_back(words[0]);
    } else {
        argv.insert(argv.end(), words.begin(), words.end());
    }
    return argv;
}

EnvPairs parse_exec_env(const std::vector<std::string>& values) {
    EnvPairs env;
    for (const auto& value : values) {
        auto [name, val] = parse_assignment("env", value);
        if (!valid_env_key(name)) throw Usage("bad --env name '" + name + "' (letters, digits and _)");
        text_map_set(env, std::move(name), std::move(val));
    }
    return env;
}

int64_t parse_exec_timeout(std::string_view text) {
    std::optional<int64_t> secs = parse_duration(text, 1);
    if (!secs || *secs < 1) throw Usage("bad --timeout '" + std::string(text) + "'");
    if (*secs > kMaxExecTimeoutSecs) throw Usage("--timeout is at most 600 seconds");
    return *secs;
}

int32_t exec_status_after_timeout(int32_t status, bool limited) {
    if (limited && (status == 124 || status == 137 || status == 143)) return 124;
    return status;
}

std::string history_text(std::string_view raw) {
    // Each ill-formed piece decodes to at least as many bytes as it spans, so
    // the decoded prefix is already longer than the limit wherever the cut
    // falls, and cutting it gives what cutting the whole text would. The slack
    // covers one character broken at the end of the prefix.
    std::string text = rt::utf8::lossy(raw.substr(0, std::min(raw.size(), kHistoryRawPrefix)));
    return truncate_utf8(text, kHistoryTextLimit);
}

rt::task<void> cmd_exec(Args args) {
    std::string name = args.arg(0, "box name");
    // A rename killed part way is settled first, so the box is found under
    // the name its container has.
    co_await settle_renames(name);
    // A box that is not there fails before the command line is looked at.
    co_await load_box_or_fail(name);

    std::vector<std::string> words = command_words(args);
    if (words.empty()) throw Usage("exec needs a command: tavrin exec BOX -- CMD");
    std::optional<std::string> cwd = args.value("cwd");
    EnvPairs env = parse_exec_env(args.all_values("env"));
    std::optional<int64_t> timeout;
    if (auto text = args.value("timeout")) timeout = parse_exec_timeout(*text);

    // The lease first, then the record: a housekeeping pause either came
    // first (and is undone here) or sees the lease and leaves the box alone.
    LeasedBox used = co_await use_box(std::move(name));
    BoxLease& lease = used.lease;
    BoxConfig& box = used.box;

    if (args.has("background")) {
        // A start stamps no use in the box's record, so it never queues on
        // the lock of the box records, which a hundred starts at once would
        // each take twice: the lease keeps housekeeping away until the job
        // runs, and from then on the job's own files tell its use (running,
        // or when it ended). Only a job that was not seen to start leaves
        // no such trace.
        JobStart started = co_await start_job(box, words, cwd, env, timeout);
        const Job& job = started.job;
        if (job.pid == 0) {
            try {
                co_await touch_box(box);
            } catch (...) {
                rt::rethrow_if_cancelled();
            }
        }
        lease.drop();
        boost::json::object answer;
        answer["jobId"] = job.id;
        answer["pid"] = job.pid;
        bool printed = co_await json_only(answer);
        if (!printed) co_await line(job.id);
        if (!started.unrecorded.empty())
            co_await eline("job " + job.id + " runs, but its record could not be written: " + started.unrecorded +
                           (started.claimed ? "; `jobs ls` will not list it" : "; `jobs` will not know its id"));
        co_return;
    }
    co_await touch_box(box);
    bool forward_stdin = args.has("stdin");

    int64_t started_ms = rt::now_millis();
    int64_t started_at = started_ms / 1000;
    std::vector<std::string> argv = exec_argv(words, timeout, box.shell);

    if (args.has("stream")) {
        int code = co_await exec_in_box(box.name, std::move(argv), cwd, env, forward_stdin, false);
        co_await refuse_if_removed(box.name, code, timeout.has_value());
        co_await end_box_lease(lease, box);
        int32_t status = exec_status_after_timeout(code, timeout.has_value());
        // Streamed output went to the terminal; the entry keeps none of it.
        std::string none;
        co_await record_exec(box.name, words, status, started_at, rt::now_millis() - started_ms,
                             none, none);
        tavrin_exit(rt::exit_status_of(status));
    }

    int32_t code = 0;
    std::string out_text, err_text;
    if (json_mode) {
        // One document needs both texts whole.
        CommandOutput result =
            co_await exec_in_box_capture_argv(box.name, std::move(argv), cwd, env, forward_stdin);
        code = result.code;
        co_await refuse_if_removed(box.name, code, timeout.has_value());
        out_text = history_text(result.out);
        err_text = history_text(result.err);
        boost::json::value doc =
            exec_result(result, exec_status_after_timeout(code, timeout.has_value()));
        result = CommandOutput{};  // the document holds its own copy now
        // Printed before the entry is written: a reader that went away ends
        // the run here, unrecorded.
        co_await json_only(doc);
    } else {
        // The bytes as the command writes them, each stream to ours as it
        // comes (binary output passes through); only what the entry keeps is
        // held. A reader that went away ends the run at its first failed
        // write, unrecorded, and the engine with it.
        OutputPrefix kept_out{kHistoryRawPrefix, {}};
        OutputPrefix kept_err{kHistoryRawPrefix, {}};
        OutputSinks sinks;
        sinks.out = [&kept_out](std::string_view piece) -> rt::task<void> {
            kept_out.keep(piece);
            co_await out(piece);
        };
        sinks.err = [&kept_err](std::string_view piece) -> rt::task<void> {
            kept_err.keep(piece);
            co_await eout(piece);
        };
        // Once the entry has its part of a stream, the rest need not pass
        // through the tool at all.
        sinks.out_rest = [&kept_out](rt::stream& from) -> rt::task<bool> {
            if (!kept_out.full()) co_return false;
            co_return co_await out_rest(from);
        };
        sinks.err_rest = [&kept_err](rt::stream& from) -> rt::task<bool> {
            if (!kept_err.full()) co_return false;
            co_return co_await eout_rest(from);
        };
        code = co_await exec_in_box_relay_argv(box.name, std::move(argv), cwd, env, forward_stdin,
                                               std::move(sinks));
        out_text = history_text(kept_out.bytes);
        err_text = history_text(kept_err.bytes);
        co_await refuse_if_removed(box.name, code, timeout.has_value());
    }
    co_await end_box_lease(lease, box);
    int32_t status = exec_status_after_timeout(code, timeout.has_value());
    int64_t took_ms = rt::now_millis() - started_ms;
    co_await record_exec(box.name, words, status, started_at, took_ms, std::move(out_text),
                         std::move(err_text));
    tavrin_exit(rt::exit_status_of(status));
}

}  // namespace tavrin
