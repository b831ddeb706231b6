/*
 * Turns box records into what the get, ls and usage commands show, as JSON or as text. The text
 * forms are built by helpers that take the current time as an argument, so one listing measures
 * every age from the same moment. Engine state is not part of a record and is asked for
 * separately: get and ls do so only for their text form, while usage needs it for both, since its
 * JSON carries the count of running boxes.
 */
#include "boxes/details.h"

#include "cli/output.h"
#include "engine/state.h"
#include "store/boxes_store.h"
#include "store/state_dir.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

namespace tavrin {

namespace json = boost::json;

namespace {

// The separator goes before each part except the first, so an empty list gives an empty string and
// a single part stands alone.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
    std::string r;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) r += sep;
        r += parts[i];
    }
    return r;
}

// Host port first, the reverse of the order --publish takes: `--publish 80:8080` is stored as
// container 80 and host 8080, and reads "8080 -> 80" here. A box without ports gives an empty
// string, which leaves its table cell blank.
std::string ports_text(const BoxConfig& box, std::string_view arrow, std::string_view sep) {
    std::vector<std::string> parts;
    for (const PortMap& p : box.ports)
        parts.push_back(std::to_string(p.host) + std::string(arrow) + std::to_string(p.container));
    return joined(parts, sep);
}

}  // namespace

// ---------------------------------------------------------------- text forms

std::vector<std::string> box_detail_lines(const BoxConfig& box, int64_t now) {
    std::vector<std::string> lines;
    lines.push_back("  template   " + box.template_ + " (" + box.image + ")");
    lines.push_back("  created    " + format_age(seconds_since(now, box.created_at)) + " ago");
    lines.push_back("  home       /data/home");
    if (!box.ports.empty()) lines.push_back("  ports      " + ports_text(box, " -> ", ", "));
    if (!box.env.empty()) {
        // Names only: values may be credentials.
        std::vector<std::string> names;
        for (const auto& [k, v] : box.env) names.push_back(k);
        lines.push_back("  env        " + joined(names, ", "));
    }
    // Unlike the variables above, metadata is shown with its values.
    if (!box.meta.empty()) {
        std::vector<std::string> pairs;
        for (const auto& [k, v] : box.meta) pairs.push_back(k + "=" + v);
        lines.push_back("  meta       " + joined(pairs, ", "));
    }
    if (box.auto_suspend_secs > 0)
        lines.push_back("  auto-pause after " + format_duration(box.auto_suspend_secs) + " idle");
    else
        lines.push_back("  auto-pause off");
    if (box.max_run_secs > 0) lines.push_back("  max run    " + format_duration(box.max_run_secs));
    return lines;
}

// The cells must stay in the order of the headers in cmd_ls, which are matched to them by position
// alone.
std::vector<std::string> box_list_row(const BoxConfig& box, std::string shown_state, int64_t now) {
    return {box.name, std::move(shown_state), box.template_, format_age(seconds_since(now, box.created_at)),
            ports_text(box, "->", ",")};
}

MetaFilter meta_filter(const Args& args) {
    MetaFilter filter;
    auto it = args.values.find("meta");
    if (it == args.values.end()) return filter;
    for (const std::string& v : it->second) filter.push_back(parse_assignment("meta", v));
    return filter;
}

// Every pair must match exactly, so an empty filter lets each box through. Asking for one key with
// two values (`--meta a=1 --meta a=2`) matches no box, as the single value found for the key
// cannot equal both.
bool meta_matches(const BoxConfig& box, const MetaFilter& filter) {
    for (const auto& [key, value] : filter) {
        const std::string* have = text_map_find(box.meta, key);
        if (!have || *have != value) return false;
    }
    return true;
}

// ---------------------------------------------------------------- get

rt::task<void> cmd_get(BoxConfig box) {
    bool printed = co_await json_only(box.to_json());
    if (printed) co_return;
    std::string shown = co_await box_state(box);
    int64_t now = rt::now_seconds();
    co_await line(paint("1", box.name) + "  " + shown);
    std::vector<std::string> details = box_detail_lines(box, now);
    for (const std::string& l : details) co_await line(l);
}

// ---------------------------------------------------------------- ls

rt::task<void> cmd_ls(std::vector<BoxConfig> boxes, Args args) {
    MetaFilter filter = meta_filter(args);

    if (json_mode) {
        // The JSON form carries no state, so no engine call is made for it.
        json::array list;
        for (const BoxConfig& box : boxes)
            if (meta_matches(box, filter)) list.push_back(box.to_json());
        co_await json_only(list);
        co_return;
    }

    std::vector<BoxConfig> listed;
    // Filtering comes before the engine call, so only matching boxes are asked about. The records
    // are moved out, so `boxes` must not be read after this loop.
    for (BoxConfig& box : boxes)
        if (meta_matches(box, filter)) listed.push_back(std::move(box));
    // One engine call for the whole view: containers no record names are
    // doctor's to report and gc's to remove.
    std::vector<std::string> shown = co_await box_states(listed);
    int64_t now = rt::now_seconds();
    std::vector<std::vector<std::string>> rows;
    // States pair with boxes by index: `listed` must keep its order and size between the call and
    // this loop.
    for (size_t i = 0; i < listed.size(); ++i)
        rows.push_back(box_list_row(listed[i], std::move(shown[i]), now));
    // Also reached when boxes exist but the filter left none of them.
    if (rows.empty()) {
        co_await line("no boxes; create one with `tavrin create --name dev`");
        co_return;
    }
    std::vector<std::string> headers{"NAME", "STATE", "TEMPLATE", "AGE", "PORTS"};
    co_await out(render_table(headers, rows));
}

// ---------------------------------------------------------------- usage

rt::task<void> cmd_usage(std::vector<BoxConfig> boxes) {
    std::vector<Snapshot> snaps = co_await all_snapshots();
    std::vector<std::string> states = co_await engine_states(boxes);
    auto running = static_cast<int32_t>(std::count(states.begin(), states.end(), "running"));
    auto total = static_cast<int32_t>(boxes.size());
    auto snapshots = static_cast<int32_t>(snaps.size());
    std::string home = tavrin_home();

    json::object doc;
    // Here "boxes" is the running count, while the text line of that name leads with the total:
    // with states running, missing, running, the JSON has boxes 2 and boxesTotal 3, and the text
    // says "3 (2 running)".
    doc["boxes"] = running;
    doc["boxesTotal"] = total;
    doc["snapshots"] = snapshots;
    doc["home"] = home;
    bool printed = co_await json_only(doc);
    if (printed) co_return;
    co_await line("boxes      " + std::to_string(total) + " (" + std::to_string(running) + " running)");
    co_await line("snapshots  " + std::to_string(snapshots));
    co_await line("home       " + home);
}

}  // namespace tavrin
