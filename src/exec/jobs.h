// Background jobs: one command that runs detached inside a box, with its
// output, pid and exit status kept in files beside its script in the box
// ("/data/.tavrin/jobs/<id>.{sh,log,pid,exit}") and one record on the host.
// Whether a job runs or has ended is read from the box each time it is asked.
#pragma once

#include "engine/engine.h"
#include "runtime/rt.h"
#include "store/records.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// Settles what starts killed outright (SIGKILL) left in the box's records:
// each claim still empty whose start's process has gone, with its marker.
// A start that had reached the engine's start of the job is settled once
// that engine client has ended: a job that runs (or ran) in the box gets its
// record with its pid; otherwise it is ended and its files go, and the claim
// with them. Run by each start and each jobs command.
rt::task<void> clear_dead_starts(std::string box);

// The records of a box, newest first. Files that are empty (a claim still
// being filled), undecodable or carry a malformed id are skipped.
rt::task<std::vector<Job>> all_jobs(std::string box);

// True for "j" followed by one or more ASCII digits.
bool valid_job_id(std::string_view id);
// Raises Failed(4, "bad job id '<id>'") unless the id is valid.
void require_job_id(std::string_view id);

// What one look inside the box tells of a job: the status in its exit file
// once it holds one; else whether it still runs. A job runs while its
// process does (a zombie, which has ended, does not) or while its script
// does, which is about to write the exit file. Neither, and no exit file:
// the job is lost, for no exit file will ever come.
struct JobSeen {
    std::optional<int32_t> exit_code;
    bool runs = false;
};
// With `wait_secs`, a job that runs is looked at again inside the box once a
// second for up to that long, so a waiter asks the engine once per spell.
rt::task<JobSeen> look_at_job(std::string box, std::string id, int32_t pid, int64_t wait_secs = 0);
// The in-box shell text of that look (exposed for tests): it prints "exit N",
// "running" or "gone".
std::string job_look_text(std::string_view id, int32_t pid);
// The look at many jobs in one run, whatever their number: the in-box text
// reads a line "<id> <pid>" per job (jobs_look_input) on its input and
// answers a line "<id> <answer>" each.
std::string jobs_look_text();
std::string jobs_look_input(const std::vector<Job>& jobs);
// Every listed job looked at with one engine call, by id; a job the answer
// does not cover counts as running (no news), as in look_at_job.
rt::task<std::map<std::string, JobSeen>> look_at_jobs(std::string box, const std::vector<Job>& jobs);

// The in-box text of a follow of a job's log, run once: it writes the log
// from its start as the job writes it and ends once the job has ended and
// its last output is written. Its first line on the error stream is its pid
// and a letter: "f" when it follows the log, "n" when the job ended without
// one. Run through box_run_command, so that its shell and whatever it runs
// can be ended by the token, before that line is read or after.
std::string job_follow_text(std::string_view id, int32_t pid);
// The reading of job_look_text's answer; none for any other answer (the box
// did not run it).
std::optional<JobSeen> job_seen_from(std::string_view answer);

// The pid in the job's pid file inside the box; 0 when there is none.
rt::task<int32_t> job_pid(std::string box, std::string id);
// The status in the job's exit file inside the box; none while it has none.
rt::task<std::optional<int32_t>> job_exit_code(std::string box, std::string id);
// True when this box never started a job of the id: the host holds no
// record of it, not even a claim. Files of the id in the box do not count.
rt::task<bool> job_unknown(std::string box, std::string id);
// The record of one job of the box; none when it has none (a job whose
// record could not be written) or it does not decode.
rt::task<std::optional<Job>> find_job(std::string box, std::string id);

// True when the box's container was started again after the job started: the
// job's processes ended with the old run, though it never wrote its exit
// file. Times are whole seconds, so a restart in the very second the job
// started is not told apart from a start just before it.
bool restarted_since(const Job& job, std::optional<int64_t> box_started_at);

// "exited(N)" once the exit file holds N; else "lost" when the box was
// restarted since the job started, the start saw no pid, or the job's
// process and script are gone; else "running".
// `box_started_at` is the container's start time (container_run).
rt::task<std::string> job_status(std::string box, const Job& job,
                                 std::optional<int64_t> box_started_at);
// The same from a look already made.
std::string job_status_seen(const Job& job, const JobSeen& seen, std::optional<int64_t> box_started_at);
// The same, reading the container's start time first.
rt::task<std::string> job_status(std::string box, const Job& job);

// The shell text the job runs, from the command words by the first rule
// that matches: a time limit with one word runs it through the box's login
// shell; a limit with several words runs them directly; one word alone is
// shell text as it stands; several words alone run directly.
std::string job_command_text(const std::vector<std::string>& words,
                             std::optional<int64_t> timeout_secs, std::string_view shell);
// The in-box script that runs the text in the working directory, in a
// session of its own where the box has `setsid` (so a kill of its group ends
// the whole job), and records its pid and final status.
std::string job_script(std::string_view id, std::string_view cwd, std::string_view text);
// The shell text that signals a job: its process group, else the process.
std::string job_kill_text(std::string_view signal, int32_t pid);

// Records kept per box, newest first, as the history keeps runs: the newest
// ones and any older job that still runs. Older ones go, with their files in
// the box.
inline constexpr size_t kKeptJobs = 200;
// Whether the bound keeps the record at `index` of the newest-first list,
// whose job has this status (job_status_seen).
bool job_kept(size_t index, std::string_view status);
// The in-box text that removes the files of the jobs whose ids come on its
// input, one a line.
std::string jobs_remove_text();
// Removes the records and box files of the jobs the bound does not keep,
// given the status of each (newest first); best effort.
rt::task<void> prune_jobs(std::string box, const std::vector<Job>& jobs,
                          const std::vector<std::string>& statuses);
// The same, reading the records and looking in the box at those past the
// bound only; no engine call while the box has no more records than it keeps.
rt::task<void> prune_jobs(std::string box);

// A started job: its record, and why that record could not be written (the
// job runs all the same, but no listing will show it); empty when written.
struct JobStart {
    Job job;
    std::string unrecorded;
    // Whether the state directory holds at least the id's claim, so that
    // `jobs logs`, `wait` and `kill` know the id.
    bool claimed = true;
};

// Starts the command as a background job in a usable box and returns its
// record, then prunes the box's records. Raises Failed(1) when the script
// cannot be staged or started.
rt::task<JobStart> start_job(BoxConfig box, std::vector<std::string> words,
                             std::optional<std::string> cwd, EnvPairs env,
                             std::optional<int64_t> timeout_secs);

}  // namespace tavrin
