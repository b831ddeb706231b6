/*
 * Serves two commands that read a box's recorded runs: one lists them, the other replays a single
 * run. Both load the box first, so a missing box fails before any history is read, and both rely
 * on read_history giving the newest entry first. JSON mode prints the entries themselves;
 * otherwise the listing becomes a table, and the replay ends the process with the recorded status.
 */
#include "exec/history_cmd.h"

#include "cli/error.h"
#include "cli/output.h"
#include "cli/terminal.h"
#include "store/boxes_store.h"
#include "store/history.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace tavrin {

namespace {

constexpr int32_t kDefaultLimit = 20;
// Everything the history keeps.
constexpr int32_t kWholeHistory = 200;

}  // namespace

int32_t parse_history_limit(std::string_view text) {
    // Only syntax and range are checked here: zero and negative numbers go on to read_history as
    // they are.
    std::optional<int32_t> value = parse_int32(text);
    if (!value) throw Usage("bad --limit '" + std::string(text) + "'");
    return *value;
}

std::vector<std::string> history_row(const HistoryEntry& entry, int64_t now) {
    return {entry.id, format_age(seconds_since(now, entry.started_at)), std::to_string(entry.exit_code),
            std::to_string(entry.duration_ms) + "ms", entry.command};
}

std::optional<HistoryEntry> pick_history_entry(const std::vector<HistoryEntry>& newest_first,
                                               const std::optional<std::string>& id) {
    if (newest_first.empty()) return std::nullopt;
    if (!id) return newest_first.front();
    std::optional<HistoryEntry> chosen;
    // There is no early exit, so a later match replaces an earlier one: for ids a, b, a, asking
    // for a gives the third entry.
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
    // Entries can hold large outputs: the JSON copy is made only to be printed.
    if (json_mode) {
        boost::json::array list;
        for (const auto& entry : entries) list.push_back(entry.to_json());
        boost::json::value doc = std::move(list);
        co_await json_only(doc);
        co_return;
    }
    int64_t now = rt::now_seconds();
    std::vector<std::vector<std::string>> rows;
    for (const auto& entry : entries) rows.push_back(history_row(entry, now));
    // JSON mode has already returned, so there an empty history prints an empty array instead of
    // this sentence.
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

    // The newest entry is the last line; an id needs them all (the oldest
    // entry with it wins).
    std::vector<HistoryEntry> entries = co_await read_history(box.name, id ? kWholeHistory : 1);
    if (entries.empty()) throw Failed(4, "no command recorded for '" + box.name + "'");
    std::optional<HistoryEntry> entry = pick_history_entry(entries, id);
    // Only a given id can miss, since the list is not empty here; that is why *id can be read in
    // the message.
    if (!entry) throw Failed(4, "no command '" + *id + "' in the history");

    boost::json::value doc = entry->to_json();
    bool printed = co_await json_only(doc);
    // In JSON mode the recorded status stays inside the document and does not become the tool's
    // own.
    if (printed) co_return;
    co_await out(entry->stdout_text);
    if (!entry->stderr_text.empty()) co_await eout(entry->stderr_text);
    tavrin_exit(rt::exit_status_of(entry->exit_code));
}

}  // namespace tavrin
