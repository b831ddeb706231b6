/*
 * Turns the words and flags of the port command into calls on the publishing, unpublishing and
 * record code, then prints the outcome. cmd_port picks the subcommand from the first positional,
 * and each subcommand reads its own arguments, does its work and offers the result to json_only
 * first; text for people follows only when that answers false. A listing joins two facts for each
 * record, whether its forwarder process lives and what the engine says of its box, and port_state
 * turns them into one word. Nothing is kept between calls.
 */
#include "ports/port_cmd.h"

#include "cli/error.h"
#include "cli/output.h"
#include "engine/engine.h"
#include "engine/lookups.h"
#include "engine/state.h"
#include "ports/probes.h"
#include "ports/publish.h"
#include "ports/unpublish.h"
#include "store/boxes_store.h"
#include "store/hosts.h"

#include <boost/json/array.hpp>

#include <map>
#include <vector>

namespace tavrin {

namespace {

rt::task<void> port_publish(const Args& args) {
    // The lease first, then the record: a box gc paused a moment before is
    // resumed, not refused as paused by the user.
    LeasedBox used = co_await use_box(args.arg(1, "box name"));
    BoxConfig& box = used.box;
    bool rootless = co_await runtime_rootless();
    // Comes before the port words are read, so with a rootless runtime a publish fails with this
    // reason even when its port is malformed.
    if (rootless) {
        throw Failed(1,
                     "rootless Podman cannot add a port to a running box; create it with "
                     "`tavrin create --publish PORT` or run Podman as root");
    }
    int box_port = parse_port(args.arg(2, "port"));
    std::optional<std::string> host_flag = args.value("host");
    // Without --host the box port is only a wish: publishing 8080 tries host port 8080, and when
    // that is taken publish_port picks one from 10000-19999 instead of failing.
    int preferred = host_flag ? parse_port(*host_flag) : box_port;
    bool preferred_free = true;
    // An early answer for a port the user named. It reserves nothing: publish_port looks again
    // while it holds the lock on port choices, and with `exact` set fails the same way if the port
    // has gone by then.
    if (host_flag) preferred_free = co_await port_free(preferred);
    if (!preferred_free) throw host_port_in_use(preferred);
    std::string bind = args.has("private") ? "127.0.0.1" : "0.0.0.0";
    PortForward record = co_await publish_port(box, box_port, preferred, bind, host_flag.has_value());
    bool printed = co_await json_only(record.to_json());
    if (printed) co_return;
    co_await line("published " + box.name + ":" + std::to_string(box_port) + " on " +
                  published_url(record.host));
}

rt::task<void> port_list(const Args& args) {
    std::vector<PortForward> records = co_await all_port_forwards();
    std::optional<std::string> filter;
    // Position 0 holds the subcommand itself, so in `port ls web` the box name is at 1. A name
    // without records gives an empty list, not an error.
    if (args.positionals.size() >= 2) filter = args.positionals[1];
    boost::json::array docs;
    std::vector<std::vector<std::string>> rows;
    std::map<std::string, std::string> box_states;  // one engine call per box with a live forwarder
    for (const PortForward& r : records) {
        if (filter && r.box != *filter) continue;
        // A pid given to another program since is no forwarder.
        bool live = co_await is_forwarder(r);
        std::string engine_state;
        // A dead forwarder settles the state whatever the box does, so the engine is not asked and
        // engine_state stays empty.
        if (live) {
            auto known = box_states.find(r.box);
            if (known == box_states.end()) {
                std::string asked = co_await container_state(r.box);
                known = box_states.emplace(r.box, asked).first;
            }
            engine_state = known->second;
        }
        std::string state = port_state(live, engine_state);
        rows.push_back({r.box, std::to_string(r.host), std::to_string(r.container), state,
                        published_url(r.host)});
        docs.push_back(r.to_json());
    }
    // Comes before the test for no rows, so JSON output of an empty listing is an empty array and
    // not the sentence below. The documents are the records' own JSON; the state worked out above
    // goes into the table only.
    bool printed = co_await json_only(docs);
    if (printed) co_return;
    if (rows.empty()) {
        co_await line("no published ports");
        co_return;
    }
    std::vector<std::string> headers{"BOX", "HOST PORT", "BOX PORT", "STATE", "URL"};
    co_await out(render_table(headers, rows));
}

rt::task<void> port_unpublish(const Args& args) {
    BoxConfig box = co_await load_box_or_fail(args.arg(1, "box name"));
    int box_port = parse_port(args.arg(2, "port"));
    co_await unpublish_port(box.name, box_port);
    bool printed = co_await json_only(true);
    if (printed) co_return;
    co_await line("unpublished " + box.name + ":" + std::to_string(box_port));
}

}  // namespace

std::string port_state(bool forwarder_live, const std::string& box_state) {
    // The forwarder is judged first: (false, "running") gives "dead", while (true, "exited") falls
    // through to "stopped".
    if (!forwarder_live) return "dead";
    if (box_state == "running") return "live";
    if (box_state == "paused" || box_state == "unknown") return box_state;
    return "stopped";
}

std::string published_url(int host_port) {
    return "http://" + host_name() + ":" + std::to_string(host_port) + "/";
}

rt::task<void> cmd_port(const Args& args) {
    const std::string& sub = args.arg(0, "port subcommand (publish|ls|unpublish)");
    if (sub == "publish") {
        co_await port_publish(args);
    } else if (sub == "ls" || sub == "list") {
        co_await port_list(args);
    } else if (sub == "unpublish") {
        co_await port_unpublish(args);
    } else {
        throw Usage("unknown port subcommand '" + sub + "'");
    }
}

}  // namespace tavrin
