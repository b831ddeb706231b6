// What the engine tells of a box's container: its state (one or many at
// once), why it stopped, its limits, its current run, environment, address
// and resources; and the listings of what this state folder holds.
#pragma once

#include "engine/engine.h"
#include "engine/owner_gate.h"
#include "runtime/rt.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// One "inspect" of the box's container with a Go template. "--type
// container": an image that happens to carry the container's name must never
// answer for it.
rt::task<CommandOutput> inspect_box(std::string box, std::string format);

// The engine's state word ("created", "running", "paused", "restarting",
// "exited", ...), or "missing" when the engine knows no such container, or
// "unknown" when it gave no answer. A container another state directory
// holds under the box's name is no container of the box: "missing" (from
// the same one look that reads the state).
rt::task<std::string> container_state(std::string box);
// The state word of an inspect run (exposed for tests).
std::string state_from_inspect(const CommandOutput& r);
// Why a box's container that the engine started is not running: "its
// container exited with status N", then ": " and the last lines of its output
// when it wrote any (one inspect and one read of its log). For a message that
// must end with the reason.
rt::task<std::string> container_stop_reason(std::string box);
// How many lines of a stopped container's output that reason quotes.
inline constexpr int kStopOutputLines = 5;
// The reason from the inspect of "{{.State.Status}} {{.State.ExitCode}}" and
// the log's last lines (exposed for tests).
std::string stop_reason_from(const CommandOutput& inspected, std::string_view last_output);
// The state word of each box's container, in the order given, from one
// listing of every container: "missing" for a box whose container the
// listing lacks, "unknown" for every box when the listing failed. The same
// words container_state gives, for one engine process instead of one each.
rt::task<std::vector<std::string>> container_states(std::vector<std::string> boxes);
// The listing's arguments for an engine ("docker" or "podman"), and the
// container-name to state-word and state-directory-label map read from its
// output; none when the output is not such a listing (exposed for tests).
std::vector<std::string> container_listing_args(std::string_view engine);
std::optional<std::map<std::string, ContainerOwner>> parse_container_listing(std::string_view engine,
                                                                             std::string_view out);
// The state word and the memory limits the engine keeps for a box's
// container, from one inspect run: bytes, 0 for none, a swap limit of -1 for
// unlimited swap; a limit the answer lacks is none.
struct ContainerLimits {
    std::string state;  // "missing" for another state directory's container, as container_state says
    std::optional<int64_t> memory;
    std::optional<int64_t> swap;
    std::optional<std::string> home;  // the container's tavrin.home label
};
rt::task<ContainerLimits> container_limits(std::string box);
// The reading of that inspect run (exposed for tests); a failed run gives the
// state word container_state would.
ContainerLimits limits_from_inspect(const CommandOutput& r);
// Neither "missing" nor "unknown": an engine that does not answer counts as no container.
rt::task<bool> container_exists(std::string box);

// A container or image the engine lists as this state directory's. Images
// have no name or state.
struct ListedContainer {
    std::string id;
    std::string name;
    std::string state;
    std::optional<int64_t> created_at;  // epoch seconds, none when unreadable
    std::optional<std::string> home;    // a container's tavrin.home label
    bool managed = true;                // labelled tavrin.managed=1 (every_container tells)
    std::optional<std::string> box;     // a container's tavrin-name label
};
// Every container with the tool's label whose state directory label names
// this one (names_this_state_folder), from one listing; none when the
// engine gave none.
rt::task<std::optional<std::vector<ListedContainer>>> home_containers();
// Every container the engine has, the tool's or not, from one listing: for a
// pass that needs both the state of the boxes' containers and this state
// directory's containers (home_containers_in); none when the engine gave none.
rt::task<std::optional<std::vector<ListedContainer>>> every_container();
// Those of them home_containers would give.
rt::task<std::vector<ListedContainer>> home_containers_in(std::vector<ListedContainer> listed);
// The box's container as this state directory sees it in such a listing:
// none when the listing lacks it; its state "missing" when another state
// directory's label claims it (as container_state says), and that folder in
// `elsewhere`.
struct ListedBox {
    std::optional<ListedContainer> container;
    std::optional<std::string> elsewhere;
};
rt::task<ListedBox> box_in_listing(const std::vector<ListedContainer>& listed, std::string box);
// Every image with those labels that no name holds (what a fork leaves once
// its copies are gone, when a removal was cut short), from one listing.
rt::task<std::optional<std::vector<ListedContainer>>> unnamed_home_images();
// The names of every image of this state directory named as a save's or a
// fork's temporary image ("tavrin-tmp-...", "tavrin-fork-..."), as the engine
// lists them, from one listing; none when the engine gave none.
rt::task<std::optional<std::vector<std::string>>> temporary_home_images();
// The listings' arguments and their reading (exposed for tests).
std::vector<std::string> home_listing_args(std::string_view engine, bool images, std::string_view label);
std::vector<std::string> every_container_args(std::string_view engine);
std::optional<std::vector<ListedContainer>> parse_home_listing(std::string_view engine, std::string_view out);
// docker's listing time ("2026-12-16 02:33:00 +0000 UTC") in epoch seconds.
std::optional<int64_t> parse_listing_time(std::string_view text);

// The container's current run: its state word (as container_state gives it)
// and the time the engine last started it. A container started again gets a
// new start time, so two reads with different `started` texts bracket a
// restart, and everything that ran in it before is gone.
struct ContainerRun {
    std::string state;
    std::string started;                // the engine's text, empty when none
    std::optional<int64_t> started_at;  // that time in epoch seconds
};
// One "inspect" of the state and the start time.
rt::task<ContainerRun> container_run(std::string box);
// The reading of that inspect run (exposed for tests).
ContainerRun run_from_inspect(const CommandOutput& r);
// Epoch seconds (the fraction dropped) of an engine time such as
// 2026-12-15T01:57:34.340688239Z or one with a "+01:00" offset; none for
// other text.
std::optional<int64_t> parse_engine_time(std::string_view text);
// The environment of a box's container as the engine keeps it, or none with
// the reason: the engine's standard error (trimmed), or "unreadable
// environment" when the answer is not a JSON array of strings.
struct ContainerEnv {
    std::optional<EnvPairs> vars;
    std::string error;
};
// "inspect" "--type" "container" "--format" "{{json .Config.Env}}" C; each
// "NAME=value" entry split at its first "=" (an entry without one is a name
// with an empty value).
rt::task<ContainerEnv> container_env(std::string box);
// The reading of that inspect run (exposed for tests).
ContainerEnv env_from_inspect(const CommandOutput& r);

// The container's one network address; none when it has none, or when the
// engine's answer is not one numeric address (several networks).
rt::task<std::optional<std::string>> container_ip(std::string box);
// Where a running container is reached and which process is its first:
// from one inspect, the address and the pid (on this machine) of that
// process, 0 when the engine did not tell it.
struct ContainerEndpoint {
    std::string address;
    int pid = 0;
};
// None when the container is not running, is absent, or has not one numeric
// address.
rt::task<std::optional<ContainerEndpoint>> container_endpoint(std::string box);
// The reading of that inspect run (exposed for tests): "<address> <pid>".
std::optional<ContainerEndpoint> endpoint_from_inspect(const CommandOutput& r);
// One resource sample as the engine printed it: docker's object ("CPUPerc",
// "MemUsage", "NetIO", "BlockIO", "PIDs"), or podman's object with its own
// member names ("cpu_percent", "mem_usage", "net_io", "block_io", "pids");
// none when the engine failed or did not print JSON.
rt::task<std::optional<boost::json::value>> container_stats(std::string box);
// The sample of an engine's stats text (exposed for tests): podman's array of
// one object is unwrapped; the members stay as the engine wrote them.
std::optional<boost::json::value> stats_from_output(const std::string& text);

}  // namespace tavrin
