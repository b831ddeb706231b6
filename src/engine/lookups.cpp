#include "engine/lookups.h"

#include "cli/text.h"
#include "engine/images.h"
#include "engine/owner_gate.h"
#include "store/state_dir.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <chrono>
#include <charconv>
#include <cstdint>
#include <sstream>
#include <utility>

namespace tavrin {

namespace {

std::optional<int64_t> whole_number(std::string_view word) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
    if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return n;
}

}  // namespace

rt::task<CommandOutput> inspect_box(std::string box, std::string format) {
    std::vector<std::string> args{"inspect", "--type", "container", "--format", std::move(format),
                                  container_name(box)};
    co_return co_await docker_capture(std::move(args));
}

std::string state_from_inspect(const CommandOutput& r) {
    if (r.code == 0) return trim_space(r.stdout_text());
    // Only the engine's own "not found" wording means the container is gone; a
    // missing socket ("no such file or directory") or host is no answer at all.
    std::string err = ascii_lower(r.stderr_text());
    if (err.find("no such container") != std::string::npos ||
        err.find("no such object") != std::string::npos)
        return "missing";
    return "unknown";
}

std::vector<std::string> container_listing_args(std::string_view engine) {
    // podman's table column "State" is a phrase ("Up 5 minutes ago"); its
    // JSON form carries the state word. docker's column is the word itself.
    // The state directory's label comes with each, so a container another
    // state directory holds under a box's name is told apart at no cost.
    if (engine == "podman") return {"ps", "-a", "--format", "json"};
    return {"ps", "-a", "--no-trunc", "--format", "{{.Names}}\t{{.State}}\t{{.Label \"tavrin.home\"}}"};
}

std::optional<std::map<std::string, ContainerOwner>> parse_container_listing(std::string_view engine,
                                                                             std::string_view out) {
    std::map<std::string, ContainerOwner> states;
    if (engine == "podman") {
        boost::system::error_code ec;
        boost::json::value doc = boost::json::parse(out, ec);
        if (ec || !doc.is_array()) return std::nullopt;
        for (const boost::json::value& item : doc.get_array()) {
            const boost::json::object* o = item.if_object();
            if (!o) return std::nullopt;
            const boost::json::value* names = o->if_contains("Names");
            const boost::json::value* state = o->if_contains("State");
            if (!names || !names->is_array() || !state || !state->is_string()) return std::nullopt;
            ContainerOwner listed;
            listed.state = std::string(state->get_string());
            if (const boost::json::value* labels = o->if_contains("Labels"); labels && labels->is_object())
                if (const boost::json::value* home = labels->get_object().if_contains(kHomeLabelKey);
                    home && home->is_string())
                    listed.home = std::string(home->get_string());
            for (const boost::json::value& n : names->get_array())
                if (n.is_string()) states[std::string(n.get_string())] = listed;
        }
        return states;
    }
    while (!out.empty()) {
        size_t nl = out.find('\n');
        std::string_view row = out.substr(0, nl);
        out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
        if (row.empty()) continue;
        size_t tab = row.find('\t');
        if (tab == std::string_view::npos) return std::nullopt;
        std::string_view rest = row.substr(tab + 1);
        size_t second = rest.find('\t');
        ContainerOwner listed;
        listed.state = trim_space(rest.substr(0, second));
        // docker prints an absent label as nothing: a state directory is
        // never the empty path.
        if (second != std::string_view::npos) {
            std::string home(rest.substr(second + 1));
            while (!home.empty() && (home.back() == '\r' || home.back() == '\n')) home.pop_back();
            if (!home.empty()) listed.home = std::move(home);
        }
        // A container with links is listed under each of its names.
        std::string_view names = row.substr(0, tab);
        while (true) {
            size_t comma = names.find(',');
            states[std::string(names.substr(0, comma))] = listed;
            if (comma == std::string_view::npos) break;
            names = names.substr(comma + 1);
        }
    }
    return states;
}

namespace {

// The state word of a box's container as this state directory sees it: a
// container another state directory holds under the box's name is not the
// box's, which has none ("missing"). Each label is judged once.
rt::task<std::string> state_for_this_folder(const ContainerOwner& owner,
                                            std::map<std::string, bool>* judged = nullptr) {
    if (!owner.home || owner.state == "missing" || owner.state == "unknown") co_return owner.state;
    bool elsewhere = false;
    if (judged) {
        auto it = judged->find(*owner.home);
        if (it != judged->end()) {
            elsewhere = it->second;
        } else {
            elsewhere = (co_await other_state_folder(owner)).has_value();
            (*judged)[*owner.home] = elsewhere;
        }
    } else {
        elsewhere = (co_await other_state_folder(owner)).has_value();
    }
    co_return elsewhere ? std::string("missing") : owner.state;
}

}  // namespace

rt::task<std::vector<std::string>> container_states(std::vector<std::string> boxes) {
    std::string engine = co_await container_runtime();
    CommandOutput r = co_await docker_capture(container_listing_args(engine));
    std::optional<std::map<std::string, ContainerOwner>> listed;
    if (r.code == 0) listed = parse_container_listing(engine, r.stdout_text());
    std::vector<std::string> states;
    states.reserve(boxes.size());
    std::map<std::string, bool> judged;
    for (const std::string& box : boxes) {
        if (!listed) {
            states.emplace_back("unknown");
            continue;
        }
        auto it = listed->find(container_name(box));
        if (it == listed->end()) {
            states.emplace_back("missing");
            continue;
        }
        states.push_back(co_await state_for_this_folder(it->second, &judged));
    }
    co_return states;
}

rt::task<std::string> container_state(std::string box) {
    ContainerOwner owner = co_await container_owner(std::move(box));
    co_return co_await state_for_this_folder(owner);
}

std::string stop_reason_from(const CommandOutput& inspected, std::string_view last_output) {
    std::string reason;
    std::string answer = inspected.code == 0 ? trim_space(inspected.stdout_text()) : std::string();
    size_t space = answer.find(' ');
    std::string state = answer.substr(0, space);
    std::optional<int64_t> status;
    if (space != std::string::npos) status = whole_number(trim_space(std::string_view(answer).substr(space + 1)));
    if (inspected.code != 0)
        reason = "its container could not be looked at: " + inspected.failure_reason();
    else if (status && (state == "exited" || state == "stopped" || state == "dead"))
        reason = "its container exited with status " + std::to_string(*status);
    else
        reason = "its container is " + (state.empty() ? std::string("not running") : state);
    std::string said = trim_space(last_output);
    if (!said.empty()) reason += ": " + said;
    return reason;
}

// How often, and how far apart, an empty log of a container that ended is
// asked for again.
constexpr int kStopOutputLooks = 4;
constexpr int kStopOutputPauseMs = 300;

rt::task<std::string> container_stop_reason(std::string box) {
    CommandOutput inspected = co_await inspect_box(box, "{{.State.Status}} {{.State.ExitCode}}");
    // The init's or keep-alive's own words, on either stream of the log. The
    // engine may write them down a moment after it tells of the end (podman's
    // monitor does, on a loaded machine), so an empty log is asked again a
    // few times before the reason goes without them.
    std::vector<std::string> args{"logs", "--tail", std::to_string(kStopOutputLines), container_name(box)};
    std::string said;
    for (int look = 1;; ++look) {
        CommandOutput logs = co_await docker_capture(args);
        if (logs.code == 0) said = logs.stdout_text() + logs.stderr_text();
        if (!trim_space(said).empty() || logs.code != 0 || look == kStopOutputLooks) break;
        co_await rt::sleep_ms(kStopOutputPauseMs);
    }
    co_return stop_reason_from(inspected, said);
}

ContainerLimits limits_from_inspect(const CommandOutput& r) {
    ContainerLimits limits;
    if (r.code != 0) {
        limits.state = state_from_inspect(r);
        return limits;
    }
    std::istringstream words(r.stdout_text());
    std::string memory, swap;
    if (!(words >> limits.state)) limits.state = "unknown";
    if (words >> memory >> swap) {
        limits.memory = whole_number(memory);
        limits.swap = whole_number(swap);
        // The rest of the line, blanks and all: the state directory's label.
        std::string home;
        std::getline(words, home);
        if (home.starts_with(' ')) home.erase(0, 1);
        while (!home.empty() && (home.back() == '\r' || home.back() == '\n')) home.pop_back();
        if (!home.empty()) limits.home = std::move(home);
    }
    return limits;
}

rt::task<ContainerLimits> container_limits(std::string box) {
    std::vector<std::string> args{
        "inspect", "--type", "container", "--format",
        "{{.State.Status}} {{.HostConfig.Memory}} {{.HostConfig.MemorySwap}} {{index .Config.Labels \"tavrin.home\"}}",
        container_name(box)};
    CommandOutput r = co_await docker_capture(std::move(args));
    ContainerLimits limits = limits_from_inspect(r);
    ContainerOwner owner;
    owner.state = limits.state;
    owner.home = limits.home;
    limits.state = co_await state_for_this_folder(owner);
    co_return limits;
}

rt::task<bool> container_exists(std::string box) {
    std::string state = co_await container_state(std::move(box));
    co_return state != "missing" && state != "unknown";
}

namespace {

// The unsigned decimal of exactly `width` digits at `at`, or none.
std::optional<int> fixed_digits(std::string_view text, size_t at, size_t width) {
    if (at + width > text.size()) return std::nullopt;
    int n = 0;
    for (size_t i = at; i < at + width; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        n = n * 10 + (text[i] - '0');
    }
    return n;
}

}  // namespace

std::optional<int64_t> parse_engine_time(std::string_view t) {
    auto year = fixed_digits(t, 0, 4), month = fixed_digits(t, 5, 2), day = fixed_digits(t, 8, 2);
    auto hour = fixed_digits(t, 11, 2), minute = fixed_digits(t, 14, 2), second = fixed_digits(t, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') return std::nullopt;
    std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(unsigned(*month)),
                                     std::chrono::day(unsigned(*day))};
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    size_t at = 19;
    if (at < t.size() && t[at] == '.') {
        ++at;
        size_t digits = at;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
        if (at == digits) return std::nullopt;
    }
    int64_t offset = 0;
    if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
        auto oh = fixed_digits(t, at + 1, 2), om = fixed_digits(t, at + 4, 2);
        if (!oh || !om || t[at + 3] != ':' || at + 6 != t.size()) return std::nullopt;
        offset = (t[at] == '-' ? -1 : 1) * (int64_t(*oh) * 3600 + int64_t(*om) * 60);
    } else if (at + 1 != t.size() || t[at] != 'Z') {
        return std::nullopt;
    }
    int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
    return days * 86400 + int64_t(*hour) * 3600 + int64_t(*minute) * 60 + *second - offset;
}

std::optional<int64_t> parse_listing_time(std::string_view t) {
    // docker's listings: "2026-12-16 02:33:00 +0000 UTC" (the zone's name
    // after the offset says nothing more).
    if (t.size() < 25 || t[10] != ' ' || t[19] != ' ') return std::nullopt;
    std::string_view offset = t.substr(20, 5);
    if ((offset[0] != '+' && offset[0] != '-') || !fixed_digits(offset, 1, 4)) return std::nullopt;
    std::string iso(t.substr(0, 19));
    iso[10] = 'T';
    iso += offset.substr(0, 3);
    iso += ':';
    iso += offset.substr(3, 2);
    return parse_engine_time(iso);
}

std::vector<std::string> home_listing_args(std::string_view engine, bool images, std::string_view label) {
    // Containers: every one of the tool's, each with its state directory's
    // label, which is judged here (an older label may spell this folder
    // another way). podman joins two label filters of an image listing with
    // "or": images are asked for by the state directory's label alone.
    std::vector<std::string> args{"ps", "-a", "--filter", "label=tavrin.managed=1"};
    // Only images no name holds: a named one is a snapshot's, a fork's under
    // way, or the user's, and is looked after where it is named.
    if (images) args = {"images", "--filter", "dangling=true", "--filter", "label=" + std::string(label)};
    if (engine == "podman") {
        args.insert(args.end(), {"--format", "json"});
        return args;
    }
    args.push_back("--no-trunc");
    args.push_back("--format");
    args.push_back(images ? "{{.ID}}\t{{.CreatedAt}}"
                          : "{{.ID}}\t{{.Names}}\t{{.State}}\t{{.CreatedAt}}\t{{.Label \"tavrin.home\"}}\t"
                            "{{.Label \"tavrin.managed\"}}\t{{.Label \"tavrin-name\"}}");
    return args;
}

std::vector<std::string> every_container_args(std::string_view engine) {
    // podman's JSON carries every label; docker is asked for the two.
    if (engine == "podman") return {"ps", "-a", "--format", "json"};
    return {"ps", "-a", "--no-trunc", "--format",
            "{{.ID}}\t{{.Names}}\t{{.State}}\t{{.CreatedAt}}\t{{.Label \"tavrin.home\"}}\t{{.Label \"tavrin.managed\"}}\t"
            "{{.Label \"tavrin-name\"}}"};
}

std::optional<std::vector<ListedContainer>> parse_home_listing(std::string_view engine, std::string_view out) {
    std::vector<ListedContainer> listed;
    if (engine == "podman") {
        boost::system::error_code ec;
        boost::json::value doc = boost::json::parse(out, ec);
        // An empty listing is printed as nothing at all by some versions.
        if (ec && trim_space(out).empty()) return listed;
        if (ec || !doc.is_array()) return std::nullopt;
        for (const boost::json::value& item : doc.get_array()) {
            const boost::json::object* o = item.if_object();
            if (!o) return std::nullopt;
            ListedContainer c;
            const boost::json::value* id = o->if_contains("Id");
            if (!id || !id->is_string()) return std::nullopt;
            c.id = std::string(id->get_string());
            if (const boost::json::value* names = o->if_contains("Names"); names && names->is_array())
                for (const boost::json::value& n : names->get_array())
                    if (n.is_string() && c.name.empty()) c.name = std::string(n.get_string());
            if (const boost::json::value* state = o->if_contains("State"); state && state->is_string())
                c.state = std::string(state->get_string());
            if (const boost::json::value* created = o->if_contains("Created"); created && created->is_int64())
                c.created_at = created->get_int64();
            c.managed = false;
            if (const boost::json::value* labels = o->if_contains("Labels"); labels && labels->is_object()) {
                if (const boost::json::value* home = labels->get_object().if_contains(kHomeLabelKey);
                    home && home->is_string())
                    c.home = std::string(home->get_string());
                const boost::json::value* managed = labels->get_object().if_contains("tavrin.managed");
                c.managed = managed && managed->is_string() && managed->get_string() == "1";
                if (const boost::json::value* box = labels->get_object().if_contains("tavrin-name");
                    box && box->is_string())
                    c.box = std::string(box->get_string());
            }
            listed.push_back(std::move(c));
        }
        return listed;
    }
    while (!out.empty()) {
        size_t nl = out.find('\n');
        std::string_view row = out.substr(0, nl);
        out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
        if (row.empty()) continue;
        std::vector<std::string_view> cells;
        while (true) {
            size_t tab = row.find('\t');
            cells.push_back(row.substr(0, tab));
            if (tab == std::string_view::npos) break;
            row = row.substr(tab + 1);
        }
        ListedContainer c;
        if (cells.size() == 2) {
            c.id = std::string(cells[0]);
            c.created_at = parse_listing_time(cells[1]);
        } else if (cells.size() >= 4 && cells.size() <= 7) {
            c.id = std::string(cells[0]);
            // A container with links is listed under each of its names.
            c.name = std::string(cells[1].substr(0, cells[1].find(',')));
            c.state = std::string(cells[2]);
            c.created_at = parse_listing_time(cells[3]);
            // docker prints an absent label as nothing: a state directory
            // or a box name is never empty.
            auto label = [&](size_t at) -> std::optional<std::string> {
                if (cells.size() <= at) return std::nullopt;
                std::string text(cells[at]);
                while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
                if (text.empty()) return std::nullopt;
                return text;
            };
            c.home = label(4);
            // The listing of every container says whether each is the tool's.
            if (cells.size() >= 6) c.managed = trim_space(cells[5]) == "1";
            c.box = label(6);
        } else {
            return std::nullopt;
        }
        listed.push_back(std::move(c));
    }
    return listed;
}

namespace {

rt::task<std::optional<std::vector<ListedContainer>>> home_listing(bool images) {
    std::string engine = co_await container_runtime();
    std::string label = co_await home_label();
    // podman reads every image of its store for an image listing, and fails
    // the whole listing when another process removes one meanwhile: that is
    // no silence of the engine, and the listing is asked again.
    CommandOutput r = co_await image_command(home_listing_args(engine, images, label));
    if (r.code != 0) co_return std::nullopt;
    std::optional<std::vector<ListedContainer>> listed = parse_home_listing(engine, r.stdout_text());
    if (!listed || images) co_return listed;
    co_return co_await home_containers_in(std::move(*listed));
}

}  // namespace

rt::task<std::vector<ListedContainer>> home_containers_in(std::vector<ListedContainer> listed) {
    // Only the tool's containers whose label names this folder, however it
    // was spelt; one without the label is no leftover of this folder's to
    // judge.
    std::map<std::string, bool> judged;
    std::vector<ListedContainer> own;
    for (ListedContainer& c : listed) {
        if (!c.home || !c.managed) continue;
        auto it = judged.find(*c.home);
        if (it == judged.end()) it = judged.emplace(*c.home, co_await names_this_state_folder(*c.home)).first;
        if (it->second) own.push_back(std::move(c));
    }
    co_return own;
}

rt::task<std::optional<std::vector<ListedContainer>>> every_container() {
    std::string engine = co_await container_runtime();
    CommandOutput r = co_await docker_capture(every_container_args(engine));
    if (r.code != 0) co_return std::nullopt;
    co_return parse_home_listing(engine, r.stdout_text());
}

rt::task<ListedBox> box_in_listing(const std::vector<ListedContainer>& listed, std::string box) {
    ListedBox found;
    const std::string name = container_name(box);
    auto it = std::find_if(listed.begin(), listed.end(), [&](const ListedContainer& c) { return c.name == name; });
    if (it == listed.end()) co_return found;
    found.container = *it;
    ContainerOwner owner;
    owner.state = it->state;
    owner.home = it->home;
    found.elsewhere = co_await other_state_folder(owner);
    if (found.elsewhere) found.container->state = "missing";
    co_return found;
}

rt::task<std::optional<std::vector<std::string>>> temporary_home_images() {
    // A commit copies the container's labels, so the image of a save or a
    // fork carries the state directory's as its container does. The names
    // are picked out here: the engines do not agree on how two name filters
    // combine.
    std::string label = co_await home_label();
    std::vector<std::string> args{"images", "--filter", "label=" + label, "--format", "{{.Repository}}:{{.Tag}}"};
    CommandOutput r = co_await image_command(std::move(args));
    if (r.code != 0) co_return std::nullopt;
    std::vector<std::string> names;
    std::string text = r.stdout_text();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string name = trim_space(std::string_view(text).substr(start, end - start));
        std::string normal = normal_image_name(name);
        if (normal.starts_with("tavrin-tmp-") || normal.starts_with("tavrin-fork-")) names.push_back(std::move(name));
        start = end + 1;
    }
    co_return names;
}

rt::task<std::optional<std::vector<ListedContainer>>> home_containers() { return home_listing(false); }
rt::task<std::optional<std::vector<ListedContainer>>> unnamed_home_images() { return home_listing(true); }

ContainerRun run_from_inspect(const CommandOutput& r) {
    ContainerRun run;
    run.state = state_from_inspect(r);
    if (r.code != 0) return run;
    // "<state> <JSON string of the start time>": the state word has no space.
    std::string text = run.state;
    size_t space = text.find(' ');
    run.state = text.substr(0, space);
    if (space == std::string::npos) return run;
    boost::system::error_code ec;
    boost::json::value started = boost::json::parse(text.substr(space + 1), ec);
    if (ec || !started.is_string()) return run;
    run.started = std::string(started.get_string());
    run.started_at = parse_engine_time(run.started);
    return run;
}

rt::task<ContainerRun> container_run(std::string box) {
    CommandOutput r = co_await inspect_box(std::move(box), "{{.State.Status}} {{json .State.StartedAt}}");
    co_return run_from_inspect(r);
}

ContainerEnv env_from_inspect(const CommandOutput& r) {
    ContainerEnv answer;
    if (r.code != 0) {
        answer.error = r.failure_reason();
        return answer;
    }
    answer.error = "unreadable environment";
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(r.stdout_text(), ec);
    if (ec || !doc.is_array()) return answer;
    EnvPairs vars;
    for (const boost::json::value& entry : doc.get_array()) {
        if (!entry.is_string()) return answer;
        std::string_view text = entry.get_string();
        size_t eq = text.find('=');
        if (eq == std::string_view::npos)
            vars.emplace_back(std::string(text), std::string());
        else
            vars.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    answer.vars = std::move(vars);
    answer.error.clear();
    return answer;
}

rt::task<ContainerEnv> container_env(std::string box) {
    CommandOutput r = co_await inspect_box(std::move(box), "{{json .Config.Env}}");
    co_return env_from_inspect(r);
}

rt::task<std::optional<std::string>> container_ip(std::string box) {
    CommandOutput r =
        co_await inspect_box(std::move(box), "{{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}}");
    if (r.code != 0) co_return std::nullopt;
    std::string text = trim_space(r.stdout_text());
    // Addresses of several networks come back glued together; that is no
    // address to connect to.
    if (text.empty() || !rt::is_numeric_address(text)) co_return std::nullopt;
    co_return text;
}

std::optional<ContainerEndpoint> endpoint_from_inspect(const CommandOutput& r) {
    if (r.code != 0) return std::nullopt;
    std::string text = trim_space(r.stdout_text());
    size_t blank = text.find(' ');
    ContainerEndpoint end;
    end.address = text.substr(0, blank);
    if (end.address.empty() || !rt::is_numeric_address(end.address)) return std::nullopt;
    if (blank != std::string::npos) {
        std::optional<int64_t> pid = whole_number(trim_space(text.substr(blank + 1)));
        // A stopped container keeps no address, but a pid of 0 says so too.
        if (pid && *pid == 0) return std::nullopt;
        if (pid && *pid > 0 && *pid <= INT32_MAX) end.pid = static_cast<int>(*pid);
    }
    return end;
}

rt::task<std::optional<ContainerEndpoint>> container_endpoint(std::string box) {
    CommandOutput r = co_await inspect_box(
        std::move(box), "{{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}} {{.State.Pid}}");
    co_return endpoint_from_inspect(r);
}

std::optional<boost::json::value> stats_from_output(const std::string& text) {
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(text, ec);
    if (ec) return std::nullopt;
    // podman prints the one sample inside an array.
    if (doc.is_array() && doc.as_array().size() == 1) doc = doc.as_array()[0];
    return doc;
}

rt::task<std::optional<boost::json::value>> container_stats(std::string box) {
    std::vector<std::string> args{"stats", "--no-stream", "--format", "{{json .}}",
                                  container_name(box)};
    CommandOutput r = co_await docker_capture(std::move(args));
    if (r.code != 0) co_return std::nullopt;
    co_return stats_from_output(r.stdout_text());
}

}  // namespace tavrin
