#include "store/history.h"

#include "cli/output.h"
#include "store/state_dir.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <deque>

namespace tavrin {

namespace json = boost::json;

namespace {

constexpr size_t kKeptEntries = 200;
constexpr size_t kOutputLimit = 65536;

// The non-blank lines of a history file, each trimmed of blanks and CRs.
std::vector<std::string_view> history_lines(std::string_view text) {
    constexpr std::string_view blank = " \t\r\n";
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        auto first = line.find_first_not_of(blank);
        if (first != std::string_view::npos) {
            auto last = line.find_last_not_of(blank);
            lines.push_back(line.substr(first, last - first + 1));
        }
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

}  // namespace

rt::task<void> record_exec(std::string box, std::vector<std::string> words, int32_t exit_code,
                           int64_t started_at, int64_t duration_ms, std::string stdout_text,
                           std::string stderr_text) {
    HistoryEntry entry;
    entry.id = "c" + std::to_string(rt::now_millis() % 100000);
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

rt::task<void> record_history(std::string box, HistoryEntry entry) {
    if (!valid_box_name(box)) co_return;
    std::string path = box_history_path(box);
    bool have_dir = false;
    try {
        co_await rt::make_dirs(path_join(tavrin_home(), "history"), 0755);
        have_dir = true;
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    if (!have_dir) co_return;

    TextFile file = co_await read_text_file(path);
    if (file.present && !file.text) {
        // Starting afresh would wipe the history that is still in the file.
        try {
            co_await eline("tavrin: warning: cannot read history file '" + path +
                           "'; this run was not recorded");
        } catch (...) {
            rt::rethrow_if_cancelled();
        }
        co_return;
    }

    std::string entry_line = json::serialize(entry.to_json());
    std::deque<std::string_view> lines;
    if (file.text)
        for (auto line : history_lines(*file.text)) lines.push_back(line);
    lines.push_back(entry_line);
    while (lines.size() > kKeptEntries) lines.pop_front();

    std::string out;
    for (auto line : lines) {
        out += line;
        out += '\n';
    }
    try {
        co_await write_record(path, std::move(out));
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
}

rt::task<std::vector<HistoryEntry>> read_history(std::string box, int32_t limit) {
    std::vector<HistoryEntry> newest_first;
    if (limit <= 0 || !valid_box_name(box)) co_return newest_first;
    auto text = co_await read_text(box_history_path(box));
    if (!text) co_return newest_first;

    std::vector<HistoryEntry> entries;
    for (auto line : history_lines(*text)) {
        json::error_code ec;
        json::value v = json::parse(line, ec);
        if (ec) continue;
        try {
            entries.push_back(HistoryEntry::from_json(v));
        } catch (const DecodeError&) {
        }
    }
    for (auto it = entries.rbegin(); it != entries.rend() && newest_first.size() < size_t(limit); ++it)
        newest_first.push_back(std::move(*it));
    co_return newest_first;
}

}  // namespace tavrin
