// The container operations more than one command needs, each one engine
// command run through the runners of engine.h, plus paths inside a box and the
// template table. The operations report what the engine said; the caller
// decides what a failure means.
#pragma once

#include "engine/engine.h"
#include "runtime/rt.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin {

// Registry of short image names; template images and podman's pull prefix.
inline constexpr std::string_view kPublicRegistry = "docker.io";

// The main process of every box container: makes the home folder, then sleeps
// for about 68 years so the container stays up until stopped or removed.
inline constexpr std::string_view kKeepAliveScript = "mkdir -p /data/home && exec sleep 2147483647";

// The folder of a box that holds every background job's files.
inline constexpr std::string_view kBoxJobsDir = "/data/.tavrin/jobs";

// An image reference as one engine word. One that begins with "-" would be read
// as an engine option: raises Usage("bad image '<image>'").
void check_image(std::string_view image);
// A host or box path as one engine word: a relative one that begins with "-"
// or holds ":" becomes "./" + path, which names the same file and is neither
// an option nor a "container:path" of the engine's cp.
std::string engine_path_word(std::string_view path);
// A box path as the box's commands and the engine's cp must get it: from the
// box's root ("notes.txt" is "/notes.txt"), whatever folder the image starts
// its commands in (podman's cp, too, takes a relative path from there).
// Being absolute, it is never an option nor a "container:path". An empty
// path stays empty: it names nothing.
std::string box_path_word(std::string_view path);

// ---------------------------------------------------------------- containers

// Creates and starts the box's container with the keep-alive process:
// run -d --name C [--cgroups=disabled] --init --hostname BOX --label tavrin.managed=1
// --label tavrin-name=BOX EXTRA... IMAGE sh -c KEEP_ALIVE.
rt::task<CommandOutput> run_container(std::string box, std::string image,
                                      std::vector<std::string> extra);
// The arguments of run_container for an engine; `cgroup_controllers` is the
// text of the host's cgroup controllers file (podman only; none when unreadable).
std::vector<std::string> run_container_args(const std::string& box, const std::string& image,
                                            const std::vector<std::string>& extra,
                                            const std::string& engine,
                                            const std::optional<std::string>& cgroup_controllers);

// The box's container as run_container makes it, created and not started,
// under the engine name `container` (run to its end even when the command is
// cancelled, so the caller knows whether it exists).
rt::task<CommandOutput> create_container_named(std::string container, std::string box, std::string image,
                                               std::vector<std::string> extra);
// "rename" FROM TO, run to its end even when the command is cancelled.
rt::task<CommandOutput> rename_container(std::string from, std::string to);
// "rm" "-f" "-v" CONTAINER, by its engine name or ID. With
// `gone_is_removed`, a container the engine does not know counts as removed
// (status 0), as for remove_container.
rt::task<CommandOutput> remove_container_named(std::string container, bool gone_is_removed = false);
// Stops CONTAINER (by its engine name) at once, keeping it: "stop --time 0",
// and for a paused one that the engine refused, "unpause" first. Run to its
// end even when the command is cancelled.
rt::task<CommandOutput> stop_container_named(std::string container);
// The engine program `engine` with `args`, on the spot, deaf to cancellation
// and bounded (rt::run_to_end_now): for a road a signal is ending. Answers
// the exit status.
int run_engine_now(const std::string& engine, std::vector<std::string> args) noexcept;

// After a run of the box's container that failed: removes what the engine made
// of it (a failed port publication can leave a created container behind),
// unless the engine refused because another container holds the name, which
// is not the caller's to remove. Answers whether the name is left free.
rt::task<bool> remove_failed_run(std::string box, const CommandOutput& run);
// Whether a failed run was refused because another container holds the name.
bool run_name_in_use(const CommandOutput& run);

// Each runs to its end even when the command is cancelled (as
// docker_capture_to_end): a start cut short can leave a container no later
// start or exec can use.
rt::task<CommandOutput> start_container(std::string box);
rt::task<CommandOutput> pause_container(std::string box);
rt::task<CommandOutput> unpause_container(std::string box);
// "commit" C IMAGE, run to its end even when the command is cancelled (the
// engine would make the image anyway). Each name of `blank` adds "--change" "ENV <name>=" before
// the container, in order, so the image holds that variable empty. The caller
// passes only names of the secret-name rule: a name is an instruction word of
// the engine's change syntax and must carry nothing else.
rt::task<CommandOutput> commit_container(std::string box, std::string image,
                                         std::vector<std::string> blank = {});
// The arguments of commit_container (exposed for tests).
std::vector<std::string> commit_args(const std::string& box, const std::string& image,
                                     const std::vector<std::string>& blank);
// Makes sure no variable of `names` holds a value in the image's
// configuration, also in the copy of the container's configuration docker
// keeps beside it: when one does, the image is saved and loaded again with
// them emptied (its ID changes; the old image is deleted). None on success,
// otherwise the reason; the caller then removes the image.
// `replacing`, when given, learns the ID of the image about to be replaced
// before the rewrite starts, so that an image a cut-off rewrite leaves can be
// found again.
rt::task<std::optional<std::string>> clear_image_env(
    std::string image, std::vector<std::string> names,
    std::function<rt::task<void>(std::string)> replacing = {});
// A repository name (the part before ":tag") that both engines take: parts
// joined by "/", each of lowercase letters and digits joined by a single ".",
// one or two "_", or any number of "-", at most 255 characters in all.
bool valid_image_repository(std::string_view name);
// Whether the text begins with a transport of the engines' image library
// ("docker-archive:", "oci:", "docker://" and the like), which names an
// archive, a folder or another store rather than an image reference.
bool has_image_transport(std::string_view image);
// An image reference as both engines read it: [HOST[:PORT]/]REPOSITORY, then
// ":TAG" and/or "@ALGORITHM:HEX" optional; the repository as
// valid_image_repository says.
bool valid_image_reference(std::string_view image);
// One form for the names an engine gives one image: podman's "localhost/" and
// docker's "docker.io/library/" (or "docker.io/") taken off, ":latest" added
// when no tag or digest is given. An image ID stays as it is.
std::string normal_image_name(std::string_view image);
// "-f" removes a running container too, "-v" its anonymous volumes. A
// container the engine does not know counts as removed (status 0).
rt::task<CommandOutput> remove_container(std::string box);
// The same removal with the engine program `engine`, run on the spot and deaf
// to cancellation (rt::run_to_end_now), for a road a signal is ending.
// Answers the engine's exit status.
inline constexpr int64_t kRemoveNowLimitMs = 30000;
int remove_container_now(const std::string& engine, std::string_view box) noexcept;
// The engine program and words that make the box's container, not started,
// under its name, with no secrets and no ports: the claim of the name that
// remove_container_behind_now makes.
rt::task<std::vector<std::string>> name_claim_argv(std::string box, std::string image);
// The removal after a run of the box's container whose engine client was
// stopped before it answered: the engine may still be making the container
// it was asked for (docker's daemon goes on with a request whose client has
// gone), and a removal that comes first finds nothing and leaves what comes
// after. So the name is then claimed with `claim` (name_claim_argv): while a
// creation under way holds it, the claim is refused and the removal tried
// again; once the claim is made nothing else can come under the name, and
// the claim is removed in its turn. Run on the spot and deaf to
// cancellation, within kRemoveNowLimitMs in all. Answers 0 when the name is
// left free.
int remove_container_behind_now(const std::string& engine, std::string_view box,
                                const std::vector<std::string>& claim) noexcept;

// ---------------------------------------------------------------- images

// Every image command below is asked again, a few times, while podman's
// image store answers that another process is writing it ("locating item
// named", "reading image", ...): that is no answer about the image.

rt::task<CommandOutput> remove_image(std::string image);
// "tag" IMAGE NAME, run to its end even when the command is cancelled.
rt::task<CommandOutput> tag_image(std::string image, std::string name);
// Takes an image name away without touching a container: "image" "rm" NAME,
// and when the engine refuses because a container uses the image, the name
// alone goes (podman "untag"; docker "image rm -f", which keeps an image a
// running container uses). An image already gone counts as done (status 0).
rt::task<CommandOutput> drop_image_name(std::string image);
// Removes the image with ID `id` when it has no name left, unless a container
// still uses it (the engine refuses then). Best effort.
rt::task<void> remove_unnamed_image(std::string id);
// The same on the spot with the engine program `engine`, deaf to
// cancellation and bounded (rt::run_to_end_now), for a road a signal is
// ending. Its outcome is not known.
void drop_image_name_now(const std::string& engine, const std::string& image) noexcept;
rt::task<bool> image_exists(std::string image);

// The engine's ID of an image, or none with the engine's standard error
// (trimmed) as the reason.
struct ImageId {
    std::optional<std::string> id;
    std::string error;
};
// "image" "inspect" "--format" "{{.Id}}" IMAGE; status 0 gives the trimmed
// output. image_exists means that this gives an ID.
rt::task<ImageId> image_id(std::string image);
// Whether the engine's refusal to describe an image came from a store that
// another process was writing (the name was found, the image behind it could
// not be read), not from an absent image. image_id asks again then.
bool image_read_raced(std::string_view err);
// The IDs of those of the images the engine has, in one inspect run (an image
// it lacks gives no line and leaves the others' answers as they are).
rt::task<std::vector<std::string>> present_image_ids(std::vector<std::string> images);
// The reference to pull: under podman a short name that is not one of our own
// images ("tavrin-...") gets the public registry and "/library/" in front.
rt::task<std::string> pull_reference(std::string image);
// Writes "tavrin: pulling <reference>" to standard error, then pulls with the
// engine's progress on standard error. True when the pull succeeded. A failed
// write of the notice raises.
rt::task<bool> pull_image(std::string image);

// Whose an image is: the tavrin.home label it carries (a snapshot's or a
// fork's image takes it from the container it was committed from). Several
// state folders share one engine and its image names, and each uses and
// removes only images labelled for it.
struct ImageOwner {
    bool present = false;              // the engine has an image of that name
    std::optional<std::string> home;   // its tavrin.home label
};
rt::task<ImageOwner> image_owner(std::string image);
// The reading of that inspect run (exposed for tests).
ImageOwner image_owner_from_inspect(const CommandOutput& r);
// The other state folder the image is labelled for; none when it is absent,
// carries no such label, or is this folder's.
rt::task<std::optional<std::string>> image_elsewhere(std::string image);
// "the image '<image>' belongs to the state folder <folder>".
std::string image_held_elsewhere_text(std::string_view image, std::string_view folder);

// ---------------------------------------------------------------- inspection

// Whose the container under a box's name is, from one inspect: several
// state directories share one engine and one space of container names, and
// each changes only its own containers.
struct ContainerOwner {
    std::string state;  // as container_state gives it
    std::string id;     // the engine's ID; empty when the engine gave none
    std::string image;  // the ID of the image it was made from; may be empty
    bool managed = false;              // labelled tavrin.managed=1
    std::string box;                   // its tavrin-name label
    std::optional<std::string> home;   // its tavrin.home label: none on a container made before the label
};
rt::task<ContainerOwner> container_owner(std::string box);
// The reading of that inspect run (exposed for tests).
ContainerOwner owner_from_inspect(const CommandOutput& r);
// The other state directory a container is labelled for; none when it is
// this one's (however the folder is spelt), carries no such label (made
// before the label, so it counts as this one's, as it always did), or is
// not there.
rt::task<std::optional<std::string>> other_state_folder(const ContainerOwner& owner);
// "a container named 'tavrin-<box>' belongs to the state folder <folder>".
std::string held_elsewhere_text(std::string_view box, std::string_view folder);
// "box '<box>' is lost: " and held_elsewhere_text: what the gate of
// engine.h (gate_boxes) says of a lost box.
std::string lost_box_text(std::string_view box, std::string_view folder);
// What to hand the engine for the container: its ID when the engine gave one
// (a container made since under the same name is not the one looked at),
// else its name.
std::string owner_target(const ContainerOwner& owner, std::string_view box);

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

// The label "tavrin.home=<state directory>" every box container carries
// (and so every image committed from one): what ties a container to the
// records of one state directory when several share an engine.
// The folder is named by state_folder_path: absolute, every link resolved.
rt::task<std::string> home_label();
// A container or image the engine lists as this state directory's. Images
// have no name or state.
struct ListedContainer {
    std::string id;
    std::string name;
    std::string state;
    std::optional<int64_t> created_at;  // epoch seconds, none when unreadable
    std::optional<std::string> home;    // a container's tavrin.home label
};
// Every container with the tool's label whose state directory label names
// this one (names_this_state_folder), from one listing; none when the
// engine gave none.
rt::task<std::optional<std::vector<ListedContainer>>> home_containers();
// Every image with those labels that no name holds (what a fork leaves once
// its copies are gone, when a removal was cut short), from one listing.
rt::task<std::optional<std::vector<ListedContainer>>> unnamed_home_images();
// The names of every image of this state directory named as a save's
// temporary image ("tavrin-tmp-..."), as the engine lists them, from one
// listing; none when the engine gave none.
rt::task<std::optional<std::vector<std::string>>> temporary_home_images();
// The listings' arguments and their reading (exposed for tests).
std::vector<std::string> home_listing_args(std::string_view engine, bool images, std::string_view label);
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

// ---------------------------------------------------------------- paths in a box

// "cp", host path, C:box path; with `follow_link`, "cp -L" (docker's: a
// host path that is a link is read through; podman's copy always does that).
rt::task<CommandOutput> copy_in(std::string box, std::string host_path, std::string box_path,
                                bool follow_link = false);
// copy_in, the questions and the mkdir below take a relative box path from
// the box's root (box_path_word).
rt::task<bool> box_path_is_dir(std::string box, std::string path);
rt::task<bool> box_path_exists(std::string box, std::string path);
// "test -h": the path is a symbolic link itself (not followed).
rt::task<bool> box_path_is_link(std::string box, std::string path);
// What a box path is, all asked in one engine call: there (links followed),
// a folder (links followed), a symbolic link itself. All false, and
// `answered` false, when the box could not be asked or its answer did not
// come whole in three looks.
struct BoxPathKind {
    bool answered = false;
    bool exists = false;
    bool dir = false;
    bool link = false;
};
rt::task<BoxPathKind> box_path_kind(std::string box, std::string path);
// "mkdir -p" in the box; raises Failed(1, "could not create '<path>': <stderr>").
rt::task<void> box_mkdir_p(std::string box, std::string path);

// ---------------------------------------------------------------- runs the tool ends

// A run in the box that must end when its reader or user goes away: the
// engine keeps a program running when its client is gone. It carries a
// token of hex digits in its environment: its shell text begins with
// box_run_mark(token), which passes the token to the programs it starts
// (one that takes the shell's place with `exec`), or box_run_command(token,
// command) starts the command with the token already in its environment (a
// shell that goes on running programs of its own). Once the run has told its
// pid, that pid ends it; the token finds every process of it.
std::string box_run_mark(std::string_view token);
std::vector<std::string> box_run_command(std::string_view token, std::vector<std::string> command);
// Ends such a run: by `pid` when it is known, else by the token. Interrupted,
// the tool must end at once, so the end is left to an engine run of its own
// that the tool does not wait for (`engine` is the engine program, named
// before: once cancelled, nothing can be awaited).
rt::task<void> end_box_run(const std::string& engine, const std::string& box, const std::string& pid,
                           const std::string& token, bool interrupted);
// The shell text that ends the processes carrying a token (`sh -c TEXT sh
// TOKEN LOOKS`): it looks up to LOOKS times, 200 ms apart, and ends with the
// first look that found one (exposed for tests).
std::string_view end_by_token_script();
// Such a run's first line "<pid> <letter>" taken apart, the letter one of
// `letters`; none when the line is not one (a message of the engine's own).
std::optional<std::pair<std::string, char>> box_run_header(std::string_view line, std::string_view letters);

// ---------------------------------------------------------------- templates

// The image of a template name (exact, case-sensitive); none for other words.
std::optional<std::string> template_image(std::string_view name);

}  // namespace tavrin
