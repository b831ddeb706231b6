#include "exec/history_cmd.h"

#include "cli/error.h"
#include "cli/output.h"
#include "cli/terminal.h"
#include "store/boxes_store.h"
#include "store/history.h"

#include <boost/json/value.hpp>

#include <limits>

namespace tavrin {

namespace {

constexpr int32_t kDefaultLimit = 20;
// Everything the history keeps.
constexpr int32_t kWholeHistory = 200;

}  // namespace

int32_t parse_history_limit(std::string_view text) {
    auto bad = [&] { return Usage("bad --limit '" + std::string(text) + "'"); };
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // The tool's integer syntax for flag values: besides plain decimal, a base
    // prefix 0x, 0o or 0b in either case, and single underscores between
    // digits (1_000).
    int base = 10;
    if (s.size() >= 2 && s[0] == '0') {
        char p = static_cast<char>(s[1] | 0x20);
        base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 10;
        if (base != 10) s.remove_prefix(2);
    }
    if (s.empty() || s.front() == '_' || s.back() == '_') throw bad();
    int64_t magnitude = 0;
    char previous = 0;
    for (char c : s) {
        if (c == '_') {
            if (previous == '_') throw bad();
            previous = c;
            continue;
        }
        previous = c;
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : base;
        if (digit >= base) throw bad();
        magnitude = magnitude * base + digit;
        if (magnitude > (int64_t{1} << 31)) throw bad();  // beyond 32 bits either way
    }
    int64_t value = negative ? -magnitude : magnitude;
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        throw bad();
    return static_cast<int32_t>(value);
}

std::vector<std::string> history_row(const HistoryEntry& entry, int64_t now) {
    return {entry.id, format_age(now - entry.started_at), std::to_string(entry.exit_code),
            std::to_string(entry.duration_ms) + "ms", entry.command};
}

std::optional<HistoryEntry> pick_history_entry(const std::vector<HistoryEntry>& newest_first,
                                               const std::optional<std::string>& id) {
    if (newest_first.empty()) return std::nullopt;
    if (!id) return newest_first.front();
    std::optional<HistoryEntry> chosen;
    for (const auto& entry : newest_first)
        if (entry.id == *id) chosen = entry;  // ids can repeat: the oldest wins
    return chosen;
}

rt::task<void> cmd_history(Args args) {
    std::string name = args.arg(0, "box name");
    BoxConfig box = co_await load_box_or_fail(name);
    int32_t limit = kDefaultLimit;
    if (auto text = args.value("limit")) limit = parse_history_limit(*text);

    std::vector<HistoryEntry> entries = co_await read_history(box.name, limit);
    int64_t now = rt::now_seconds();
    std::vector<std::vector<std::string>> rows;
    boost::json::array list;
    for (const auto& entry : entries) {
        rows.push_back(history_row(entry, now));
        list.push_back(entry.to_json());
    }
    boost::json::value doc = std::move(list);
    bool printed = co_await json_only(doc);
    if (printed) co_return;
    if (entries.empty()) {
        co_await line("no commands recorded for " + box.name);
        co_return;
    }
    std::vector<std::string> headers{"ID", "WHEN", "EXIT", "TOOK", "COMMAND"};
    co_await out(render_table(headers, rows));
}

rt::task<void> cmd_output(Args args) {
    std::string name = args.arg(0, "box name");
    BoxConfig box = co_await load_box_or_fail(name);
    std::optional<std::string> id;
    if (args.positionals.size() > 1) id = args.positionals[1];

    std::vector<HistoryEntry> entries = co_await read_history(box.name, kWholeHistory);
    if (entries.empty()) throw Failed(4, "no command recorded for '" + box.name + "'");
    std::optional<HistoryEntry> entry = pick_history_entry(entries, id);
    if (!entry) throw Failed(4, "no command '" + *id + "' in the history");

    boost::json::value doc = entry->to_json();
    bool printed = co_await json_only(doc);
    if (printed) co_return;
    co_await out(entry->stdout_text);
    if (!entry->stderr_text.empty()) co_await eout(entry->stderr_text);
    tavrin_exit(rt::exit_status_of(entry->exit_code));
}

}  // namespace tavrin
