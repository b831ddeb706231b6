// The operations on a box's container that more than one command needs:
// making it (a run or a creation aside), renaming, starting, pausing,
// stopping, committing and removing it, and the claim of its name. Each is
// one engine command run through the runners of engine.h; they report what
// the engine said, and the caller decides what a failure means.
#pragma once

#include "engine/engine.h"
#include "runtime/rt.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// The main process of every box container: makes the home folder, then sleeps
// for about 68 years so the container stays up until stopped or removed.
inline constexpr std::string_view kKeepAliveScript = "mkdir -p /data/home && exec sleep 2147483647";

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
// With `seen`, the removal is a step a later command may have to settle
// (docker_capture_step): `seen` is told its client first.
rt::task<CommandOutput> remove_container_named(std::string container, bool gone_is_removed = false,
                                               StepClientSeen seen = {});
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
// "commit" "--pause=false" C IMAGE, run to its end even when the command is
// cancelled (the engine would make the image anyway). Each name of `blank` adds "--change" "ENV <name>=" before
// the container, in order, so the image holds that variable empty. The caller
// passes only names of the secret-name rule: a name is an instruction word of
// the engine's change syntax and must carry nothing else.
rt::task<CommandOutput> commit_container(std::string box, std::string image,
                                         std::vector<std::string> blank = {});
// The arguments of commit_container (exposed for tests).
std::vector<std::string> commit_args(const std::string& box, const std::string& image,
                                     const std::vector<std::string>& blank);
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

}  // namespace tavrin
