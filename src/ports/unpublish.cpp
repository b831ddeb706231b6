/*
 * Stops forwarders, removes what they and their publishes left on disk, and judges whether a
 * port's file is a record, a live claim or a leftover. A pid is signalled only after is_forwarder
 * has matched its command line, since the number may belong to another program by now. Forwarders
 * are ended before their files are removed, so that a running one does not lose the record that
 * names it. Leftovers are cleared under the lock on the ports folder, which publishes also hold
 * while they choose a host port.
 */
#include "ports/unpublish.h"

#include "cli/error.h"
#include "engine/state.h"
#include "ports/publish.h"
#include "store/boxes_store.h"
#include "store/leases.h"
#include "store/state_dir.h"

#include <algorithm>
#include <string>

#include <vector>

namespace tavrin {

namespace {

// 20 looks 50 ms apart give a forwarder about one second to end after SIGTERM; the 200 looks after
// SIGKILL make about ten.
constexpr int kStopPolls = 20;
constexpr int kStopPollMs = 50;
// How long a forwarder sent SIGKILL is waited for: its end is the kernel's
// alone, so only a machine that schedules nothing would outlast it.
constexpr int kKilledPolls = 200;

// How long a publish or a clean-up waits for the others of this state
// directory; each holds the ports folder only until its forwarder listens.
constexpr int64_t kChoosingWaitMs = 120000;

// Splits the text of /proc/<pid>/cmdline, where a NUL ends each argument: "a\0b\0" gives a and b,
// and a last word without its NUL is kept too. Empty arguments stay as empty words, so positions
// hold. The views point into `text`, whose owner must outlive them.
std::vector<std::string_view> cmdline_words(std::string_view text) {
    std::vector<std::string_view> words;
    while (!text.empty()) {
        size_t end = text.find('\0');
        words.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return words;
}

// A failed removal is swallowed and the callers carry on; only cancellation gets out.
rt::task<void> remove_record_file(std::string box, int32_t port) {
    try {
        co_await rt::remove_path(port_record_path(box, port));
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
}

}  // namespace

bool forwarder_cmdline_matches(std::string_view cmdline, int32_t host_port, int32_t box_port) {
    std::vector<std::string_view> words = cmdline_words(cmdline);
    std::string host = std::to_string(host_port);
    std::string box = std::to_string(box_port);
    // The words run __forward, BOX, HOSTPORT, BOXPORT, so "__forward web 10000 8080" matches host
    // 10000 and box port 8080. The box word is passed over on purpose: after a rename the process
    // still carries the name it was started with. The bound on i keeps the three words after it
    // within the list.
    for (size_t i = 0; i + 3 < words.size(); ++i) {
        if (words[i] == "__forward" && words[i + 2] == host && words[i + 3] == box) return true;
    }
    return false;
}

// A living pid is not enough, and a command line that cannot be read counts as no forwarder, so in
// doubt nothing is signalled.
rt::task<bool> is_forwarder(PortForward record) {
    bool alive = co_await process_alive(record.pid);
    if (!alive) co_return false;
    std::string path = "/proc/" + std::to_string(record.pid) + "/cmdline";
    std::optional<std::string> cmdline = co_await read_text(path);
    bool matches = cmdline && forwarder_cmdline_matches(*cmdline, record.host, record.container);
    co_return matches;
}

// The exit status of kill is dropped, and so is a failure to run it: whoever needs to know whether
// the process ended looks at the process itself.
rt::task<void> run_kill(std::string signal_word, int32_t pid) {
    std::vector<std::string> argv{"kill", signal_word, std::to_string(pid)};
    try {
        co_await rt::run_inherit(std::move(argv));
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
}

// Looks at `pid` every kStopPollMs, at most `polls` times, until it has ended.
rt::task<void> wait_for_end(int32_t pid, int polls) {
    for (int left = polls; left > 0; --left) {
        bool alive = co_await process_alive(pid);
        if (!alive) co_return;
        co_await rt::sleep_ms(kStopPollMs);
    }
}

rt::task<void> await_forwarder_stop(PortForward record) {
    bool running = co_await is_forwarder(record);
    if (!running) co_return;
    co_await run_kill("-TERM", record.pid);
    co_await wait_for_end(record.pid, kStopPolls);
    // Asks for the forwarder again, not just for a living pid: the number may have passed to
    // another program during the wait, and that one must not get the SIGKILL.
    running = co_await is_forwarder(record);
    if (!running) co_return;
    co_await run_kill("-KILL", record.pid);
    // A kill is only queued: on a loaded machine the forwarder may not have
    // been scheduled to die yet, and the port is free only once it has.
    co_await wait_for_end(record.pid, kKilledPolls);
}

// SIGHUP has a running forwarder read its box's address again. The check before it matters,
// because the default action of SIGHUP would end an unrelated program that now has the pid.
rt::task<void> signal_box_forwarders(std::string box) {
    std::vector<PortForward> records = co_await all_port_forwards();
    for (const PortForward& record : records) {
        if (record.box != box) continue;
        bool running = co_await is_forwarder(record);
        if (running) co_await run_kill("-HUP", record.pid);
    }
}

// Tells what the text says, not whether a record's forwarder still runs; abandoned_port_file adds
// that. What is neither a record nor a claim of a living process, a cut-short file for example, is
// stale.
port_file classify_port_file(const std::optional<std::string>& text) {
    if (!text) return port_file::none;
    if (decode_port_forward(*text)) return port_file::record;
    if (lease_text_alive(*text)) return port_file::claimed;
    return port_file::stale;
}

// The start time goes in beside the pid because pids are reused: a later process with the same
// number has another start. Without a start time there is no claim, and the publish fails.
std::optional<std::string> own_claim_text() {
    std::optional<uint64_t> start = rt::process_start_ticks(rt::process_id());
    if (!start) return std::nullopt;
    return lease_text(rt::process_id(), *start);
}

// The lock lasts as long as the returned object, which moves to the caller. clear_stale_port takes
// it for itself, so claim_port calls that before start_forwarder takes the lock.
rt::task<rt::file_lock> lock_port_choices(std::string ports_folder) {
    std::optional<rt::file_lock> lock = co_await rt::lock_path(ports_folder, kChoosingWaitMs);
    if (!lock) throw Failed(75, "other publishes are still choosing host ports; try again");
    co_return std::move(*lock);
}

// Finds forwarders that no record names, as a publish killed before saving leaves them. Three
// signs must agree: standard output is this port's log, the command line is a forwarder's for this
// box port, and no record holds the pid.
rt::task<std::vector<PortForward>> orphan_forwarders(std::string box, int32_t port) {
    std::vector<PortForward> orphans;
    // The log as the kernel names it: the state directory may be reached
    // through a link.
    std::string log;
    try {
        log = co_await rt::real_path(forwarder_log_path(box, port));
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    if (log.empty()) co_return orphans;  // no forwarder ever wrote there
    std::vector<PortForward> records = co_await all_port_forwards();
    for (int pid : rt::process_ids()) {
        if (pid == rt::process_id()) continue;
        std::optional<std::string> out = rt::descriptor_target(pid, 1);
        if (!out || *out != log) continue;
        std::optional<std::string> cmdline = co_await read_text("/proc/" + std::to_string(pid) + "/cmdline");
        if (!cmdline) continue;
        std::vector<std::string_view> words = cmdline_words(*cmdline);
        auto word = std::find(words.begin(), words.end(), "__forward");
        // Without "__forward" the search gives end(), a distance of 0, and the process is skipped;
        // four words are needed before word[2] and the box port after it can be read.
        if (words.end() - word < 4) continue;
        int32_t host = 0;
        std::string host_word(word[2]);
        try {
            // stoi throws on a word that is no number or is too large, but takes "123abc" as 123.
            // The match further down compares whole words, so such a process is still left out.
            host = std::stoi(host_word);
        } catch (...) {
            continue;
        }
        bool recorded = false;
        for (const PortForward& r : records) recorded = recorded || r.pid == pid;
        if (recorded) continue;
        PortForward orphan;
        orphan.box = box;
        orphan.container = port;
        orphan.host = host;
        orphan.pid = pid;
        if (forwarder_cmdline_matches(*cmdline, host, port)) orphans.push_back(orphan);
    }
    co_return orphans;
}

// True when nobody stands behind the file any more: a stale text, or a record whose forwarder has
// gone. A missing file and a live claim give false.
rt::task<bool> abandoned_port_file(std::optional<std::string> text) {
    port_file kind = classify_port_file(text);
    if (kind == port_file::stale) co_return true;
    if (kind != port_file::record) co_return false;
    std::optional<PortForward> record = decode_port_forward(*text);
    bool live = co_await is_forwarder(*record);
    co_return !live;
}

rt::task<bool> clear_stale_port(std::string box, int32_t port, std::optional<std::string> seen) {
    std::string path = port_record_path(box, port);
    rt::file_lock lock = co_await lock_port_choices(path_dirname(path));
    std::optional<std::string> now = co_await read_text(path);
    // The caller read the file without the lock, so another publish may have cleared it and
    // claimed the port since. Only the very text that was judged is cleared, and it is judged once
    // more.
    if (now != seen) co_return false;
    bool abandoned = co_await abandoned_port_file(now);
    if (!abandoned) co_return false;
    std::vector<PortForward> orphans = co_await orphan_forwarders(box, port);
    // Done while the file is still there: a new publish must create that file exclusively, so it
    // cannot start a forwarder that would be taken for an orphan here.
    for (const PortForward& orphan : orphans) co_await await_forwarder_stop(orphan);
    co_await remove_record_file(box, port);
    // A publish killed while it wrote the record over its claim leaves the
    // write's staging file beside it; its writer is gone as the claim's is.
    std::string folder = path_dirname(path);
    std::string file = path.substr(folder.size() + 1);
    std::vector<std::string> entries = co_await list_dir(folder);
    for (const std::string& entry : entries)
        if (entry.starts_with(file + ".tmp-") || entry.starts_with(file + ".new-"))
            remove_staging_file(path_join(folder, entry));
    co_return true;
}

rt::task<void> unpublish_port(std::string box, int32_t port) {
    std::optional<PortForward> record = co_await load_port_forward(box, port);
    if (!record) {
        std::optional<std::string> text;
        // The name becomes part of a path, so an invalid one is never looked up; it ends as "not
        // published".
        if (valid_box_name(box)) text = co_await read_text(port_record_path(box, port));
        port_file kind = classify_port_file(text);
        if (kind == port_file::claimed)
            throw Failed(1, "port " + std::to_string(port) + " is being published");
        bool cleared = false;
        // Clearing a leftover counts as success. If the file changed in the meantime nothing was
        // cleared, and the port is reported as not published.
        if (kind == port_file::stale) cleared = co_await clear_stale_port(box, port, text);
        if (!cleared) throw Failed(4, "port " + std::to_string(port) + " is not published");
        co_return;
    }
    co_await await_forwarder_stop(*record);
    co_await remove_record_file(box, port);
}

rt::task<void> unpublish_box_ports(std::string box) {
    std::vector<PortForward> records = co_await all_port_forwards();
    for (const PortForward& record : records) {
        if (record.box != box) continue;
        co_await await_forwarder_stop(record);
        co_await remove_record_file(record.box, record.container);
    }
    // What no record stands for: files a killed publish left, or cut short.
    std::vector<int32_t> ports = co_await box_port_files(box);
    for (int32_t port : ports) {
        std::optional<std::string> text = co_await read_text(port_record_path(box, port));
        // A claim whose publish still runs is left to its owner.
        if (classify_port_file(text) == port_file::stale) co_await clear_stale_port(box, port, text);
    }
}

rt::task<void> remove_box_port_logs(std::string box) {
    std::string prefix = "port-" + box + "-";
    std::vector<std::string> files = co_await list_dir(tavrin_home());
    for (const std::string& file : files) {
        if (!file.starts_with(prefix) || !file.ends_with(".log")) continue;
        std::string_view port = std::string_view(file).substr(prefix.size());
        port.remove_suffix(4);
        // The prefix for box "web" also fits "port-web-2-8080.log" of box "web-2". What remains
        // there is "2-8080", not digits alone, so the other box keeps its log.
        bool digits = !port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digits) continue;
        try {
            co_await rt::remove_path(path_join(tavrin_home(), file));
        } catch (...) {
            // A log that cannot be removed is passed over, so the remaining ones are still tried.
            rt::rethrow_if_cancelled();
        }
    }
}

}  // namespace tavrin
