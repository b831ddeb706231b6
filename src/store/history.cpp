#include "store/history.h"

#include "cli/output.h"
#include "store/state_dir.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "runtime/utf8.h"

namespace tavrin {

namespace json = boost::json;

namespace {

constexpr size_t kKeptEntries = 200;
constexpr size_t kOutputLimit = 65536;

// A line of a history file without the blanks and CRs around it (a
// hand-edited file may hold them); empty for a blank line.
std::string_view trimmed(std::string_view line) {
    constexpr std::string_view blank = " \t\r\n";
    auto first = line.find_first_not_of(blank);
    if (first == std::string_view::npos) return {};
    auto last = line.find_last_not_of(blank);
    return line.substr(first, last - first + 1);
}

// The next non-blank line from the end, trimmed; none at the start.
std::optional<std::string> previous_line(rt::reverse_lines& lines) {
    for (;;) {
        std::optional<std::string> line = lines.previous();
        if (!line) return std::nullopt;
        std::string_view t = trimmed(*line);
        if (t.empty()) continue;
        if (t.size() == line->size()) return line;  // the usual line: nothing to cut, no copy
        return std::string(t);
    }
}

}  // namespace

rt::task<void> record_exec(std::string box, std::vector<std::string> words, int32_t exit_code,
                           int64_t started_at, int64_t duration_ms, std::string stdout_text,
                           std::string stderr_text) {
    HistoryEntry entry;
    entry.id = std::string("c").append(std::to_string(rt::now_millis() % 100000));
    for (size_t i = 0; i < words.size(); ++i) {
        if (i) entry.command += ' ';
        entry.command += words[i];
    }
    entry.exit_code = exit_code;
    entry.started_at = started_at;
    entry.duration_ms = duration_ms;
    entry.stdout_text = truncate_utf8(stdout_text, kOutputLimit);
    entry.stderr_text = truncate_utf8(stderr_text, kOutputLimit);
    co_await record_history(std::move(box), std::move(entry));
}

namespace {

constexpr size_t kCompactAbove = 400;

// The last `keep` lines of the file, oldest first, each with its "\n".
std::string last_lines(const std::string& path, size_t keep) {
    rt::reverse_lines lines(path);
    std::vector<std::string> newest_first;
    while (newest_first.size() < keep) {
        std::optional<std::string> line = previous_line(lines);
        if (!line) break;
        newest_first.push_back(std::move(*line));
    }
    std::string out;
    for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) {
        out += *it;
        out += '\n';
    }
    return out;
}

// Appends one line under the lock; once the file holds more than 400 lines,
// the last 200 are written whole over it. Raises what the file system said.
rt::task<void> append_entry(std::string box, std::string path, std::string entry_line) {
    rt::file_lock lock = co_await lock_state_file(
        path, "the history of box '" + box + "' is busy: another command is writing to it; try again");
    co_await rt::append_line(path, entry_line + "\n", 0600);
    if (rt::count_lines(path, kCompactAbove) <= kCompactAbove) co_return;
    co_await rt::replace_file(path, last_lines(path, kKeptEntries), 0600);
}

}  // namespace

rt::task<void> record_history(std::string box, HistoryEntry entry) {
    if (!valid_box_name(box)) co_return;
    std::string path = box_history_path(box);
    // Only appended to, never read whole here: what is in the file already
    // (even a line that does not decode) stays as it is.
    std::string entry_line = json::serialize(entry.to_json());
    if (!rt::utf8::valid(entry_line)) entry_line = rt::utf8::lossy(entry_line);
    std::string failure;
    try {
        co_await append_entry(box, path, std::move(entry_line));
    } catch (...) {
        rt::rethrow_if_cancelled();
        failure = error_text(std::current_exception());
    }
    if (!failure.empty())
        co_await warn_line("tavrin: warning: could not write history file '" + path + "' (" + failure +
                      "); this run was not recorded");
}

rt::task<std::vector<HistoryEntry>> read_history(std::string box, int32_t limit) {
    std::vector<HistoryEntry> newest_first;
    if (limit <= 0 || !valid_box_name(box)) co_return newest_first;
    std::string path = box_history_path(box);
    // From the end of the file, and only as far as the entries asked for: the
    // file may hold up to 400 lines of large outputs.
    try {
        rt::reverse_lines lines(path);
        for (size_t seen = 0; seen < kKeptEntries && newest_first.size() < size_t(limit); ++seen) {
            std::optional<std::string> line = previous_line(lines);
            if (!line) break;
            if (!rt::utf8::valid(*line)) continue;
            json::error_code ec;
            json::value v = json::parse(*line, ec);
            if (ec) continue;
            try {
                newest_first.push_back(HistoryEntry::from_json(v));
            } catch (const DecodeError&) {
            }
        }
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    co_return newest_first;
}

}  // namespace tavrin
