#include "exec/jobs.h"

#include "cli/error.h"
#include "cli/text.h"
#include "engine/box_paths.h"
#include "engine/lookups.h"
#include "exec/exec.h"
#include "runtime/failure.h"
#include "store/boxes_store.h"
#include "store/leases.h"
#include "store/state_dir.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <set>
#include <system_error>

namespace tavrin {

// An id claimed for a new job: its record path, or why there is none.
struct JobClaim {
    std::string id;
    std::string path;  // empty: the job runs unrecorded
    std::string failure;
};

namespace {

constexpr int kIdSpace = 100000;
constexpr int kPidLooks = 20;  // 100 ms apart
// The looks a later command gives the job of a start killed outright: the
// engine had started it, so only a loaded machine keeps its pid from showing.
constexpr int kSettlePidLooks = 50;
// How long the clean-up of a start cut short may take in the box.
constexpr int64_t kSettleStartLimitMs = 10000;

std::string in_box_file(std::string_view id, std::string_view ext) {
    return std::string(kBoxJobsDir) + "/" + std::string(id) + std::string(ext);
}

std::optional<int32_t> decimal_i32(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int32_t n = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 10);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return n;
}

// The trimmed number a shell line run in the box printed, or none.
rt::task<std::optional<int32_t>> read_in_box_number(std::string box, std::string line) {
    std::vector<std::string> argv{"sh", "-c", std::move(line)};
    CommandOutput r = co_await exec_in_box_capture(std::move(box), std::move(argv));
    if (r.code != 0) co_return std::nullopt;
    co_return decimal_i32(trim_space(r.stdout_text()));
}

// The trimmed number a `cat` of one job file printed, or none.
rt::task<std::optional<int32_t>> read_job_number(std::string box, std::string file) {
    co_return co_await read_in_box_number(std::move(box), "cat " + file + " 2>/dev/null");
}

std::string job_id_of(int n) { return std::string("j").append(std::to_string(n)); }

// A start under way has, beside its claim, an empty file that names the
// process making it: "<id>.starting-<pid>-<start ticks>". A claim still
// empty whose marker names a process that has gone was left by a start
// killed outright, and goes at the next start or listing; an empty claim
// without a marker is a job that runs unrecorded, and stays.
constexpr std::string_view kStartingInfix = ".starting-";

std::string start_marker_name(std::string_view id, int pid, uint64_t start) {
    return std::string(id) + std::string(kStartingInfix) + std::to_string(pid) + "-" + std::to_string(start);
}

struct StartMarker {
    std::string id;
    bool alive = false;
    bool partial = false;  // a write of the marker's text that never ended
};

// The reading of a marker's file name; none for any other name.
std::optional<StartMarker> read_start_marker(std::string_view name) {
    size_t at = name.find(kStartingInfix);
    if (at == std::string_view::npos) return std::nullopt;
    std::string id(name.substr(0, at));
    if (!valid_job_id(id)) return std::nullopt;
    std::string_view rest = name.substr(at + kStartingInfix.size());
    // A start killed while it wrote its marker's text leaves that write's
    // file beside it ("<marker>.tmp-<hex>").
    size_t tmp = rest.find(".tmp-");
    bool partial = tmp != std::string_view::npos;
    if (partial) rest = rest.substr(0, tmp);
    size_t dash = rest.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    int pid = 0;
    uint64_t start = 0;
    auto [p1, e1] = std::from_chars(rest.data(), rest.data() + dash, pid);
    auto [p2, e2] = std::from_chars(rest.data() + dash + 1, rest.data() + rest.size(), start);
    if (e1 != std::errc() || e2 != std::errc() || p1 != rest.data() + dash || p2 != rest.data() + rest.size())
        return std::nullopt;
    std::optional<uint64_t> now = pid > 0 ? rt::process_start_ticks(pid) : std::nullopt;
    return StartMarker{std::move(id), now && *now == start, partial};
}

// This process's marker for `id` in `dir`; empty when it could not be made
// (the start goes on without one).
rt::task<std::string> make_start_marker(const std::string& dir, const std::string& id) {
    std::optional<uint64_t> start = rt::process_start_ticks(rt::process_id());
    if (!start) co_return std::string();
    std::string path = path_join(dir, start_marker_name(id, rt::process_id(), *start));
    try {
        co_await rt::create_file(path, std::string(), 0644);
    } catch (...) {
        rt::rethrow_if_cancelled();
        co_return std::string();
    }
    co_return path;
}

// Claims an id by creating its record file exclusively (empty), starting at
// the id the clock gives and moving on while one is taken, so two starts in
// one millisecond never share an id, a script or a log. When the records
// folder cannot be used at all the clock's id is used unclaimed (the job then
// runs unlisted), and the claim says why.
rt::task<JobClaim> claim_job_id(const std::string& box, int first, const std::set<std::string>& in_box,
                                std::string* marker) {
    std::string dir = box_jobs_dir(box);
    std::exception_ptr failed;
    try {
        co_await make_state_folder(dir);
    } catch (...) {
        rt::rethrow_if_cancelled();
        failed = std::current_exception();
    }
    for (int i = 0; i < kIdSpace && !failed; ++i) {
        std::string id = job_id_of((first + i) % kIdSpace);
        if (in_box.contains(id)) continue;
        std::string path = path_join(dir, id + ".json");
        // The marker comes before the claim, so no claim is ever without
        // one while its start is under way (see start_marker_name).
        *marker = co_await make_start_marker(dir, id);
        try {
            co_await rt::create_file(path, std::string(), 0644);
            co_return JobClaim{id, path, {}};
        } catch (const std::system_error& e) {
            rt::rethrow_if_cancelled();
            if (e.code() != std::errc::file_exists) failed = std::current_exception();
        }
        if (!marker->empty()) rt::remove_file_now(*marker);
        marker->clear();
    }
    std::string why = failed ? rt::failure_reason(failed) : "every job id is taken";
    co_return JobClaim{job_id_of(first), {}, why};
}

// What the box said to a script written for an id: written, or the id has
// files there already (a job of the box's own whose record went, files a
// snapshot brought), with the ids of every job file the folder holds.
struct ScriptStaged {
    CommandOutput run;
    bool taken = false;
    std::set<std::string> ids_in_box;
};

// The in-box text that writes the script of `id` from its input, only while
// the id has no file in the box; otherwise it prints "taken" and the folder's
// names and writes nothing.
std::string stage_script_text(std::string_view id) {
    std::string test;
    for (std::string_view ext : {".sh", ".log", ".pid", ".exit"}) {
        if (!test.empty()) test += " || ";
        test += "[ -e " + std::string(id) + std::string(ext) + " ]";
    }
    return "mkdir -p " + std::string(kBoxJobsDir) + " && cd " + std::string(kBoxJobsDir) + " || exit 1; if " + test +
           "; then echo taken; ls; exit 0; fi; set -C; cat > " + std::string(id) + ".sh";
}

// Writes the script into the box in one engine run, its bytes on the run's
// standard input: no staging file on the host, and no engine copy, which
// podman makes wait on its storage while another command there works on an
// image. A file of the id already there is never written over: a new job's
// id is new in its box, so no stale exit file or pid speaks for it.
// `seen` names the engine client in the start's marker before it acts.
rt::task<ScriptStaged> write_script_in(const std::string& box, std::string script, const std::string& id,
                                       const StepClientSeen* seen) {
    std::vector<std::string> argv{"sh", "-c", stage_script_text(id)};
    ScriptStaged staged;
    // Let finish when the command is cancelled: the clean-up that follows
    // removes what it wrote, and must come after it.
    staged.run = co_await exec_in_box_capture_fed(box, std::move(argv), std::move(script), true, seen);
    if (staged.run.code != 0) co_return staged;
    std::string out = staged.run.stdout_text();
    if (!out.starts_with("taken\n")) co_return staged;
    staged.taken = true;
    size_t start = 6;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        std::string name = out.substr(start, end - start);
        std::string job = name.substr(0, name.find('.'));
        if (valid_job_id(job)) staged.ids_in_box.insert(job);
        start = end + 1;
    }
    co_return staged;
}

// The in-box loop that waits for the job's pid file to fill, for up to
// `looks` looks 100 ms apart. A `sleep` without fractions waits whole
// seconds, as few times as keeps the bound.
std::string pid_wait_loop(const std::string& file, int looks) {
    std::string text = "i=0; while [ ! -s ";
    text.append(file).append(" ] && [ $i -lt ").append(std::to_string(looks));
    text.append(" ]; do sleep 0.1 2>/dev/null || { sleep 1; i=$((i + 9)); }; i=$((i + 1)); done; ");
    return text;
}

// The pid the job's script writes once the command runs in the background,
// waited for inside the box for about two seconds (20 looks 100 ms apart) in
// one engine run: a look per engine run cost a job that never writes it (its
// working directory is missing) twenty runs, over a minute on a loaded
// machine. 0 when it never shows.
rt::task<int32_t> wait_for_job_pid(const std::string& box, const std::string& id) {
    const std::string file = in_box_file(id, ".pid");
    std::string wait = pid_wait_loop(file, kPidLooks);
    wait.append("cat ").append(file).append(" 2>/dev/null");
    std::optional<int32_t> pid = co_await read_in_box_number(box, std::move(wait));
    co_return pid && *pid > 0 ? *pid : 0;
}

// The in-box text that settles a start cut short: with `looks`, it waits
// (100 ms a look) for the job's pid, which a job the engine started writes
// at once. A job that runs (or ran) prints its pid and keeps its files;
// otherwise every file of the id goes.
std::string settle_start_text(std::string_view id, int looks) {
    std::string pid = in_box_file(id, ".pid");
    std::string text = pid_wait_loop(pid, looks);
    // A script that runs and never wrote the pid is ended, with the shell it
    // may have started for the job (named by the pid file it writes) and
    // that shell's group, so no job is left running that no record names.
    // This text names the same files, so its own shell is passed over: it
    // would end itself before the files go, and the start would never be
    // settled. The box is looked at again after each kill, for a child
    // forked before its parent was ended.
    text.append("if [ -s ").append(pid).append(" ]; then cat ").append(pid).append("; else ");
    text.append("n=0; while [ $n -lt 5 ]; do k=; for p in /proc/[0-9]*; do q=${p#/proc/}; ");
    text.append("[ \"$q\" = \"$$\" ] && continue; grep -qs '/").append(id).append("[.][sp]' $p/cmdline && ");
    text.append("{ kill -KILL -$q 2>/dev/null; kill -KILL $q 2>/dev/null; k=1; }; done; ");
    text.append("[ -n \"$k\" ] || break; n=$((n + 1)); done; rm -f");
    for (std::string_view ext : {".sh", ".log", ".pid", ".exit"}) text.append(" ").append(in_box_file(id, ext));
    text.append("; fi");
    return text;
}

// The in-box text that takes back a script staged for a job never started:
// the script goes while the id has no other file (a job's pid, log or exit
// file is a job that ran, perhaps the box's own, and stays).
std::string unstage_text(std::string_view id) {
    std::string text = "cd " + std::string(kBoxJobsDir) + " 2>/dev/null || exit 0; ";
    for (std::string_view ext : {".pid", ".log", ".exit"})
        text.append("[ -e ").append(id).append(ext).append(" ] && exit 0; ");
    text.append("rm -f ").append(id).append(".sh");
    return text;
}

// What a start's marker holds once an engine client is about to act in the
// box: the job's record but for its pid, the client, and whether it starts
// the job or stages its script, so that a start killed outright is settled
// by the next one or the next jobs command: once that client has ended, the
// job's pid is read in the box and its record written, or the job is ended
// and its files go (a script staged for a job never started goes).
std::string marker_text(const Job& job, const std::string& client, bool launch) {
    boost::json::object o;
    o["job"] = job.to_json();
    o["client"] = client;
    o["launch"] = launch;
    return boost::json::serialize(o);
}

// Built outside a coroutine (g++ 12 miscompiles a lambda made in one that
// takes its locals): the marker, written naming the client. A marker that
// cannot be written (a full disk) does not stop the start: the job still
// runs and is recorded when the start ends well, as with a start that could
// make no marker at all.
StepClientSeen note_start_client(const std::string* marker, const Job* job, bool launch) {
    return [marker, job, launch](int pid) -> rt::task<void> {
        if (marker->empty()) co_return;
        try {
            co_await write_record(*marker, marker_text(*job, process_text(pid), launch));
        } catch (...) {
            rt::rethrow_if_cancelled();
        }
    };
}

struct MarkedStart {
    Job job;
    std::string client;
    bool launch = true;
};

// The reading of a marker's text; none for a marker still empty (its start
// never reached the engine's start) or one this tool did not write.
std::optional<MarkedStart> read_marker_text(const std::string& text, const std::string& id) {
    boost::json::error_code ec;
    boost::json::value doc = boost::json::parse(text, ec);
    const boost::json::object* o = ec ? nullptr : doc.if_object();
    const boost::json::value* job = o ? o->if_contains("job") : nullptr;
    const boost::json::value* client = o ? o->if_contains("client") : nullptr;
    if (!job || !client || !client->is_string()) return std::nullopt;
    // A marker without the word was written only as the engine started the
    // job.
    const boost::json::value* launch = o->if_contains("launch");
    try {
        MarkedStart marked{Job::from_json(*job), std::string(client->get_string()),
                           !launch || !launch->is_bool() || launch->get_bool()};
        if (marked.job.id != id) return std::nullopt;
        return marked;
    } catch (...) {
        return std::nullopt;
    }
}

// What a job's start has made so far. A start that ends any other way than
// with the job and its record (a failure, a signal at any step) leaves
// nothing: the claim, its marker and the script go, or, once the engine may
// have started the job, the job's pid is read in the box and its record
// written, so the job is listed and reachable. On a road a signal is ending
// this runs on the spot (no wait of the loop can run any more); an engine
// step under way was let finish first, so what it made is seen. When the
// box does not answer in time (a loaded engine), the claim and its marker
// stay, and the next start or jobs command settles them as it settles a
// start killed outright.
struct StartUnderWay {
    std::string engine, box, claim, marker;
    Job job;
    bool staged = false;      // the box may hold the script
    bool launching = false;   // the engine may have started the job
    bool pid_known = false;   // job.pid was read
    bool done = false;

    // Forgets the id tried (its claim and marker go).
    void drop_claim() noexcept {
        if (!claim.empty()) rt::remove_file_now(claim);
        if (!marker.empty()) rt::remove_file_now(marker);
        claim.clear();
        marker.clear();
    }

    ~StartUnderWay() {
        if (done) return;
        try {
            if (launching && !pid_known) {
                InBoxSettle settled = settle_in_box(settle_start_text(job.id, kPidLooks));
                if (settled.late) return;
                if (settled.pid > 0) {
                    job.pid = settled.pid;
                    pid_known = true;
                }
            } else if (staged && !launching) {
                if (settle_in_box(unstage_text(job.id)).late) return;
            }
            if (pid_known) {
                // The job runs: its record is written, and its claim is kept
                // however that goes (its id stays known).
                if (!claim.empty()) write_record_now(claim, boost::json::serialize(job.to_json()));
                if (!marker.empty()) rt::remove_file_now(marker);
                return;
            }
        } catch (...) {
        }
        drop_claim();
    }

    // A settling text run in the box on the spot: the pid it printed (0 for
    // none, or for a run that failed), or that its client was stopped at the
    // time limit.
    struct InBoxSettle {
        int32_t pid = 0;
        bool late = false;
    };
    InBoxSettle settle_in_box(std::string text) const {
        std::vector<std::string> argv{engine, "exec", container_name(box), "sh", "-c", std::move(text)};
        rt::capture_result r = rt::capture_to_end_now(argv, kSettleStartLimitMs);
        if (r.code == -SIGKILL) return {0, true};
        if (r.code != 0) return {};
        return {decimal_i32(trim_space(r.out)).value_or(0), false};
    }
};

}  // namespace

namespace {

// A start killed outright whose claim is still empty: when it had reached
// the engine's start of the job, that start is let end, then the box tells
// whether the job runs (or ran): its record is written with its pid; else
// the job, if any, is ended and its files go, and the claim with them. One
// killed while it staged the script has that run let end, and the script
// goes. A start killed before either leaves nothing in the box to settle.
// False while it cannot be settled yet.
rt::task<bool> settle_dead_start(const std::string& box, const std::string& claim, const std::string& marker,
                                 const std::string& id) {
    std::optional<std::string> text = co_await read_text(marker);
    std::optional<MarkedStart> marked = text ? read_marker_text(*text, id) : std::nullopt;
    if (marked) {
        bool ended = co_await wait_for_process_end(marked->client, kBoxChangeWaitMs);
        if (!ended) co_return false;
        std::vector<std::string> argv{"sh", "-c",
                                      marked->launch ? settle_start_text(id, kSettlePidLooks) : unstage_text(id)};
        CommandOutput r = co_await exec_in_box_capture(box, std::move(argv));
        if (r.code != 0) co_return false;
        std::optional<int32_t> pid = decimal_i32(trim_space(r.stdout_text()));
        if (pid && *pid > 0) {
            marked->job.pid = *pid;
            co_await write_record(claim, boost::json::serialize(marked->job.to_json()));
            co_return true;
        }
    }
    rt::remove_file_now(claim);
    co_return true;
}

}  // namespace

rt::task<void> clear_dead_starts(std::string box) {
    std::string dir = box_jobs_dir(box);
    std::vector<std::string> names = co_await list_dir(dir);
    std::set<std::string> live;
    std::vector<std::pair<std::string, std::string>> dead;  // marker file, id
    for (const std::string& name : names) {
        std::optional<StartMarker> marker = read_start_marker(name);
        if (!marker) continue;
        if (marker->partial) {
            if (!marker->alive) rt::remove_file_now(path_join(dir, name));
            continue;
        }
        if (marker->alive)
            live.insert(marker->id);
        else
            dead.emplace_back(name, marker->id);
    }
    for (const auto& [name, id] : dead) {
        std::string marker = path_join(dir, name);
        if (!live.contains(id)) {
            // Only a claim still empty is the dead start's: a record written
            // is a job that started.
            std::string claim = path_join(dir, id + ".json");
            std::optional<std::string> text = co_await read_text(claim);
            if (text && text->empty()) {
                bool settled = co_await settle_dead_start(box, claim, marker, id);
                // Left for the next look: the engine's start still runs, or
                // the box did not answer.
                if (!settled) continue;
            }
        }
        rt::remove_file_now(marker);
    }
}

rt::task<std::vector<Job>> all_jobs(std::string box) {
    std::string dir = box_jobs_dir(box);
    std::vector<Job> jobs;
    std::vector<std::string> names = co_await list_dir(dir);
    for (const std::string& name : names) {
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
        std::optional<std::string> text = co_await read_text(path_join(dir, name));
        if (!text || text->empty()) continue;
        try {
            Job job = Job::from_json(boost::json::parse(*text));
            if (valid_job_id(job.id)) jobs.push_back(std::move(job));
        } catch (...) {
            rt::rethrow_if_cancelled();
        }
    }
    std::stable_sort(jobs.begin(), jobs.end(),
                     [](const Job& a, const Job& b) { return a.started_at > b.started_at; });
    co_return jobs;
}

bool valid_job_id(std::string_view id) {
    if (id.size() < 2 || id[0] != 'j') return false;
    return std::all_of(id.begin() + 1, id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void require_job_id(std::string_view id) {
    if (!valid_job_id(id)) throw Failed(4, "bad job id '" + std::string(id) + "'");
}

rt::task<int32_t> job_pid(std::string box, std::string id) {
    std::optional<int32_t> pid = co_await read_job_number(std::move(box), in_box_file(id, ".pid"));
    co_return pid.value_or(0);
}

rt::task<std::optional<int32_t>> job_exit_code(std::string box, std::string id) {
    co_return co_await read_job_number(std::move(box), in_box_file(id, ".exit"));
}

rt::task<bool> job_unknown(std::string box, std::string id) {
    // A record, even an empty claim whose job is still being started (or
    // whose record could not be written), makes the id known. Files in the
    // box alone do not: a snapshot or an older copy may have brought them
    // from another box, whose pids name this box's processes.
    std::optional<std::string> record = co_await read_text(path_join(box_jobs_dir(box), id + ".json"));
    co_return !record.has_value();
}

std::string job_look_text(std::string_view id, int32_t pid) {
    std::string exit_file = in_box_file(id, ".exit");
    std::string p = std::to_string(pid);
    // The exit file is read again after the script was found gone: the
    // script writes it and then ends, so a job that ended between the looks
    // is never taken for lost. The script is found by its file name in the
    // command lines; the bracket keeps this text's own from matching.
    std::string ended = "e=$(cat " + exit_file + " 2>/dev/null) && [ -n \"$e\" ] && { echo \"exit $e\"; exit 0; }; ";
    return ended +
           "s=$(cat /proc/" + p + "/stat 2>/dev/null) && { s=${s##*)}; set -- $s; "
           "[ \"$1\" = Z ] || { echo running; exit 0; }; }; "
           "grep -qs '/" + std::string(id) + "[.]sh' /proc/[0-9]*/cmdline && { echo running; exit 0; }; " +
           ended + "echo gone";
}

std::optional<JobSeen> job_seen_from(std::string_view answer) {
    std::string text = trim_space(answer);
    JobSeen seen;
    if (text == "running") {
        seen.runs = true;
        return seen;
    }
    if (text == "gone") return seen;
    if (!text.starts_with("exit ")) return std::nullopt;
    seen.exit_code = decimal_i32(trim_space(std::string_view(text).substr(5)));
    if (!seen.exit_code) return std::nullopt;
    return seen;
}

namespace {

// No answer from the box is no news: the job counts as running, as it did
// before anyone looked.
JobSeen seen_or_running(std::optional<JobSeen> seen) {
    if (seen) return *seen;
    JobSeen runs;
    runs.runs = true;
    return runs;
}

}  // namespace

rt::task<JobSeen> look_at_job(std::string box, std::string id, int32_t pid, int64_t wait_secs) {
    std::string text = job_look_text(id, pid);
    if (wait_secs > 0) {
        // The look runs in a subshell, so its own exits end only the look.
        text = "i=0; while :; do r=$( " + text + " ); if [ \"$r\" != running ] || [ $i -ge " +
               std::to_string(wait_secs) + " ]; then echo \"$r\"; exit 0; fi; sleep 1; i=$((i+1)); done";
    }
    std::vector<std::string> argv{"sh", "-c", text};
    CommandOutput r = co_await exec_in_box_capture(std::move(box), std::move(argv));
    std::optional<JobSeen> seen;
    if (r.code == 0) seen = job_seen_from(r.stdout_text());
    co_return seen_or_running(seen);
}

std::string jobs_look_text() {
    const std::string dir(kBoxJobsDir);
    // job_look_text's look for every job named on the input ("<id> <pid>"
    // lines), so no argument grows with the records. Each job costs the
    // shell's built-ins only: the job scripts still running are read from
    // the command lines once for all (a job's script is the argument that
    // ends in its id's ".sh"), and the files by `read`, not `cat`.
    std::string exit_of = "e=; [ -s " + dir + "/$id.exit ] && { read -r e < " + dir + "/$id.exit; } 2>/dev/null; ";
    return "scripts=\" $(cat /proc/[0-9]*/cmdline 2>/dev/null | tr '\\000' '\\n' | "
           "sed -n 's#.*/\\(j[0-9][0-9]*\\)[.]sh$#\\1#p' | tr '\\n' ' ') \"; "
           "while read -r id pid; do " + exit_of +
           "if [ -n \"$e\" ]; then echo \"$id exit $e\"; continue; fi; "
           "s=; { read -r s < /proc/$pid/stat; } 2>/dev/null; "
           "if [ -n \"$s\" ]; then s=${s##*)}; set -- $s; [ \"$1\" = Z ] || { echo \"$id running\"; continue; }; fi; "
           "case $scripts in *\" $id \"*) echo \"$id running\"; continue;; esac; " + exit_of +
           "if [ -n \"$e\" ]; then echo \"$id exit $e\"; else echo \"$id gone\"; fi; done";
}

std::string jobs_look_input(const std::vector<Job>& jobs) {
    std::string input;
    for (const Job& job : jobs)
        if (valid_job_id(job.id)) input += job.id + " " + std::to_string(job.pid) + "\n";
    return input;
}

rt::task<std::map<std::string, JobSeen>> look_at_jobs(std::string box, const std::vector<Job>& jobs) {
    std::map<std::string, std::optional<JobSeen>> answers;
    std::string input = jobs_look_input(jobs);
    if (!input.empty()) {
        std::vector<std::string> argv{"sh", "-c", jobs_look_text()};
        CommandOutput r = co_await exec_in_box_capture_fed(std::move(box), std::move(argv), std::move(input));
        if (r.code == 0) {
            std::string out = r.stdout_text();
            size_t start = 0;
            while (start < out.size()) {
                size_t end = out.find('\n', start);
                if (end == std::string::npos) end = out.size();
                std::string_view row(out.data() + start, end - start);
                size_t space = row.find(' ');
                if (space != std::string_view::npos)
                    answers[std::string(row.substr(0, space))] = job_seen_from(row.substr(space + 1));
                start = end + 1;
            }
        }
    }
    std::map<std::string, JobSeen> seen;
    for (const Job& job : jobs) {
        auto it = answers.find(job.id);
        seen[job.id] = seen_or_running(it == answers.end() ? std::nullopt : it->second);
    }
    co_return seen;
}

std::string job_follow_text(std::string_view id, int32_t pid) {
    const std::string log = in_box_file(id, ".log");
    // One run follows the log to its end. It waits for the log to exist,
    // then tells its pid and whether there is a log at all ("n": the job
    // ended without one) on its error stream. One descriptor stays open on
    // the log, and each `cat` on it writes what came since the last one, from
    // where that one stopped: no byte is read twice, whatever the log's size.
    // The job's state is taken before each `cat`, so the `cat` after a look
    // that found the job ended writes its last output, and the run ends.
    return "ended() { st=$(" + job_look_text(id, pid) +
           "); [ \"$st\" != running ]; }; nap() { sleep 0.2 2>/dev/null || sleep 1; }; "
           "while [ ! -e " + log + " ]; do if ended; then [ -e " + log + " ] && break; echo \"$$ n\" >&2; exit 0; fi; "
           "nap; done; echo \"$$ f\" >&2; exec 3< " + log + " || exit 1; "
           "while :; do e=; ended && e=1; cat <&3 || exit 1; [ -z \"$e\" ] || exit 0; nap; done";
}

rt::task<std::optional<Job>> find_job(std::string box, std::string id) {
    if (!valid_job_id(id)) co_return std::nullopt;
    std::optional<std::string> text = co_await read_text(path_join(box_jobs_dir(box), id + ".json"));
    if (!text || text->empty()) co_return std::nullopt;
    try {
        co_return Job::from_json(boost::json::parse(*text));
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    co_return std::nullopt;
}

bool restarted_since(const Job& job, std::optional<int64_t> box_started_at) {
    return box_started_at && *box_started_at > job.started_at;
}

std::string job_status_seen(const Job& job, const JobSeen& seen, std::optional<int64_t> box_started_at) {
    if (seen.exit_code) return "exited(" + std::to_string(*seen.exit_code) + ")";
    if (job.pid == 0 || restarted_since(job, box_started_at) || !seen.runs) return "lost";
    return "running";
}

rt::task<std::string> job_status(std::string box, const Job& job,
                                 std::optional<int64_t> box_started_at) {
    JobSeen seen = co_await look_at_job(std::move(box), job.id, job.pid);
    co_return job_status_seen(job, seen, box_started_at);
}

rt::task<std::string> job_status(std::string box, const Job& job) {
    ContainerRun run = co_await container_run(box);
    co_return co_await job_status(std::move(box), job, run.started_at);
}

std::string job_command_text(const std::vector<std::string>& words,
                             std::optional<int64_t> timeout_secs, std::string_view shell) {
    if (timeout_secs) {
        std::string limit = "timeout -k 5 " + std::to_string(*timeout_secs) + "s ";
        if (words.size() == 1) return limit + std::string(shell) + " -lc " + shell_quote(words[0]);
        return limit + shell_join(words);
    }
    if (words.size() == 1) return words[0];
    return shell_join(exec_argv(words, std::nullopt, shell));
}

std::string job_script(std::string_view id, std::string_view cwd, std::string_view text) {
    std::string dir(kBoxJobsDir);
    std::string script;
    script += "mkdir -p " + dir + "\n";
    // After "--" a folder named like an option of cd ("-L") is still a
    // folder; "-" alone would still mean the previous folder.
    script += "cd -- " + shell_quote(cwd == "-" ? "./-" : cwd) + " || exit 1\n";
    // Under setsid the job leads a process group of its own, so a signal to
    // that group reaches every process of the job. The text runs through
    // `sh -c`, so text that is not valid shell fails inside the job instead
    // of breaking this script. The job runs in the foreground of this
    // script (itself detached by the engine) and writes its own pid: a shell
    // without job control starts a `&` command with SIGINT and SIGQUIT
    // ignored for good, so `jobs kill --signal INT` would not reach it. As a
    // child of the shell it leads no group yet, so setsid neither forks nor
    // leaves this script before the job ends. The job's shell catches QUIT
    // (and ends as QUIT would end it) and runs the text itself: some shells
    // (busybox ash) ignore QUIT and hand that on to the command they exec,
    // while a caught signal is back at its default in every command started.
    // What that shell itself says (a child's "Terminated") is not the job's
    // output: its own standard error is /dev/null, the text's is the log.
    script += "S=; command -v setsid >/dev/null 2>&1 && S=setsid\n";
    script += "$S sh -c 'echo $$ > " + in_box_file(id, ".pid") +
              "; trap \"exit 131\" QUIT; eval \"set --; $1\" 2>&3 3>&-' sh " + shell_quote(text) + " > " +
              in_box_file(id, ".log") + " 3>&1 2>/dev/null\n";
    script += "echo $? > " + in_box_file(id, ".exit") + "\n";
    return script;
}

std::string job_kill_text(std::string_view signal, int32_t pid) {
    std::string s(signal), p = std::to_string(pid);
    return "kill -" + s + " -" + p + " 2>/dev/null || kill -" + s + " " + p;
}

bool job_kept(size_t index, std::string_view status) { return index < kKeptJobs || status == "running"; }

std::string jobs_remove_text() {
    // The ids come on the input, one a line, and go to `rm` in batches, so
    // neither this text nor any argument grows with the records.
    return std::string("cd ")
        .append(kBoxJobsDir)
        .append(" 2>/dev/null || exit 0; set --; while read -r id; do "
                "set -- \"$@\" \"$id.sh\" \"$id.log\" \"$id.pid\" \"$id.exit\"; "
                "if [ $# -ge 400 ]; then rm -f \"$@\"; set --; fi; done; [ $# -eq 0 ] || rm -f \"$@\"");
}

rt::task<void> prune_jobs(std::string box, const std::vector<Job>& jobs,
                          const std::vector<std::string>& statuses) {
    std::string ids;
    for (size_t i = 0; i < jobs.size() && i < statuses.size(); ++i) {
        if (job_kept(i, statuses[i])) continue;
        rt::remove_file_now(path_join(box_jobs_dir(box), jobs[i].id + ".json"));
        if (!valid_job_id(jobs[i].id)) continue;
        ids += jobs[i].id;
        ids += '\n';
    }
    if (ids.empty()) co_return;
    std::vector<std::string> argv{"sh", "-c", jobs_remove_text()};
    co_await exec_in_box_capture_fed(std::move(box), std::move(argv), std::move(ids));
}

rt::task<void> prune_jobs(std::string box) {
    // Counted by name first: a box within the bound, the usual case at each
    // background start, costs one listing and no reads.
    std::vector<std::string> names = co_await list_dir(box_jobs_dir(box));
    if (std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".json"); }) <=
        static_cast<std::ptrdiff_t>(kKeptJobs))
        co_return;
    std::vector<Job> jobs = co_await all_jobs(box);
    if (jobs.size() <= kKeptJobs) co_return;
    std::vector<Job> past(jobs.begin() + kKeptJobs, jobs.end());
    ContainerRun run = co_await container_run(box);
    std::map<std::string, JobSeen> seen = co_await look_at_jobs(box, past);
    // The newest are kept whatever their status: no need to look at them.
    std::vector<std::string> statuses(kKeptJobs);
    for (const Job& job : past) statuses.push_back(job_status_seen(job, seen[job.id], run.started_at));
    co_await prune_jobs(std::move(box), jobs, statuses);
}

rt::task<JobStart> start_job(BoxConfig box, std::vector<std::string> words,
                             std::optional<std::string> cwd, EnvPairs env,
                             std::optional<int64_t> timeout_secs) {
    // The claim is removed on every road that does not start the job. A job
    // that runs keeps it, filled or not: its id stays known, and no later
    // start takes it.
    std::string engine = co_await container_runtime();
    try {
        co_await clear_dead_starts(box.name);
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    StartUnderWay guard;
    guard.engine = engine;
    guard.box = box.name;

    std::string text = job_command_text(words, timeout_secs, box.shell);
    JobStart started;
    Job& job = started.job;
    job.box = box.name;
    for (size_t i = 0; i < words.size(); ++i) job.command += (i ? " " : "") + words[i];
    job.started_at = rt::now_millis() / 1000;
    // Built here, not in the co_await below (see note_start_client).
    const StepClientSeen staging = note_start_client(&guard.marker, &job, false);
    int first = static_cast<int>(rt::now_millis() % kIdSpace);
    std::set<std::string> in_box;
    JobClaim claimed;
    // A claim whose id the box holds files of is let go, and the next id
    // free on both sides is claimed; the box tells all of its ids at once,
    // so a second try is the last but for a start racing this one.
    constexpr int kStageTries = 4;
    for (int tries = 1;; ++tries) {
        claimed = co_await claim_job_id(box.name, first, in_box, &guard.marker);
        guard.claim = claimed.path;
        guard.job.id = claimed.id;
        job.id = claimed.id;
        std::string script = job_script(claimed.id, cwd.value_or("/data/home"), text);
        guard.staged = true;
        ScriptStaged staged = co_await write_script_in(box.name, std::move(script), claimed.id, &staging);
        if (staged.run.code != 0) throw Failed(1, "could not stage the job: " + staged.run.failure_reason());
        if (!staged.taken) break;
        // The box wrote nothing for a taken id: only the claim goes.
        guard.staged = false;
        guard.drop_claim();
        if (tries == kStageTries)
            throw Failed(1, "could not stage the job: the box holds files of every job id tried");
        in_box.merge(staged.ids_in_box);
        in_box.insert(claimed.id);
        first = (std::stoi(claimed.id.substr(1)) + 1) % kIdSpace;
    }
    const std::string id = claimed.id;
    const std::string claim = claimed.path;

    std::vector<std::string> argv{"exec", "-d", "-w", "/data/home"};
    for (const auto& [name, value] : env) {
        argv.emplace_back("-e");
        argv.push_back(name + "=" + value);
    }
    argv.push_back(container_name(box.name));
    argv.emplace_back("sh");
    argv.push_back(in_box_file(id, ".sh"));
    guard.job = job;
    guard.launching = true;
    // Let finish when the command is cancelled, so the clean-up knows
    // whether the job runs; named in the marker before it acts, so a start
    // killed outright is settled once it has ended.
    CommandOutput run = co_await docker_capture_step(std::move(argv), true, note_start_client(&guard.marker, &job, true));
    if (run.code != 0) {
        guard.launching = false;
        throw Failed(1, "could not start the job: " + run.failure_reason());
    }

    job.pid = co_await wait_for_job_pid(box.name, id);
    guard.job.pid = job.pid;
    guard.pid_known = true;
    started.unrecorded = claimed.failure;
    started.claimed = !claim.empty();
    if (!claim.empty()) {
        try {
            co_await write_record(claim, boost::json::serialize(job.to_json()));
        } catch (...) {
            rt::rethrow_if_cancelled();
            started.unrecorded = rt::failure_reason(std::current_exception());
        }
    }
    guard.done = true;
    if (!guard.marker.empty()) rt::remove_file_now(guard.marker);
    // Here as well as in a listing, so a box whose jobs are never listed
    // keeps its records bounded too. The job runs whatever comes of it.
    try {
        co_await prune_jobs(box.name);
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    co_return started;
}

}  // namespace tavrin
