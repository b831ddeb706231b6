// Snapshots: boxes saved as engine images with a record each (save, ls,
// import, rm), a box put back to one (restore), and the commit that every
// image made from a box goes through, which never keeps a secret's value.
#pragma once

#include "cli/args.h"
#include "engine/engine.h"
#include "runtime/rt.h"
#include "store/claims.h"
#include "store/records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// The snapshot command (also snapshots, image, images): save, ls/list,
// rm/delete, import, restore.
rt::task<void> cmd_snapshot(Args args);

// The subcommands, each given what the command's first step read.
rt::task<void> snapshot_save(Args args, BoxConfig box);
rt::task<void> snapshot_ls(std::vector<Snapshot> snapshots);
rt::task<void> snapshot_import(Args args, std::string image, std::string name,
                               std::optional<Snapshot> existing);
rt::task<void> snapshot_rm(Args args, std::string name, std::optional<Snapshot> existing);
rt::task<void> snapshot_restore(Args args, BoxConfig box);

// The name a save takes without --name: <box>-YYYYMMDD-HHMM, the UTC date
// and time of the epoch second.
std::string default_snapshot_name(std::string_view box, int64_t epoch_seconds);

// A name `snapshot save` takes: a snapshot name whose image name
// ("tavrin-snap-" and the name) the engines accept, so lowercase only.
bool savable_snapshot_name(std::string_view name);

// The variables of a box's environment whose values are secrets and must go
// into an image empty, in the environment's order, each of the secret-name
// rule. With the names the record kept when its container was made
// (`delivered`), exactly those. A record made before they were kept cannot
// say, so more counts: a name it selects, a name the store holds, or a value
// that one of the store's values equals; without a store (none),
// the selected names.
std::vector<std::string> secret_variables(const EnvPairs& env, const std::optional<TextMap>& store,
                                          const std::vector<std::string>& selected,
                                          const std::optional<std::vector<std::string>>& delivered);

// The images a save or a fork is making, until a record or the boxes made
// from them hold them. The object removes every name and ID it lists when it
// goes (on the spot, bounded, deaf to cancellation: also on a road a signal
// is ending), then its claim; the claim names them for a process killed
// outright. A road that got them where they belong clears `images` first.
struct ImagesInTheMaking {
    std::string engine;
    ImageClaim claim;
    std::vector<std::string> images;  // removed in this order

    ImagesInTheMaking(std::string engine_, ImageClaim claim_, std::vector<std::string> images_)
        : engine(std::move(engine_)), claim(std::move(claim_)), images(std::move(images_)) {}
    ImagesInTheMaking(const ImagesInTheMaking&) = delete;
    ImagesInTheMaking& operator=(const ImagesInTheMaking&) = delete;
    ~ImagesInTheMaking();
};

// A temporary image name of this run alone: "tavrin-tmp-<16 hex>:latest".
std::string temporary_image_name();

// Removes what the claims of processes that are gone name (an image that a
// snapshot record names is kept), then those claims. Best effort: only
// cancellation is raised.
rt::task<void> sweep_dead_image_claims();

// The temporary images of this state directory ("tavrin-tmp-...",
// "tavrin-fork-...") that no live save or fork claims: what a save or fork
// left when it ended before the engine's commit did (the daemon finishes a
// commit whose client is gone, and a client left running may finish after
// its dead claim was given up). None when the engine gave no listing.
rt::task<std::optional<std::vector<std::string>>> left_temporary_images();
// Removes them, each under the lock of the claims after a last look at the
// live claims. Best effort: only cancellation is raised.
rt::task<void> sweep_temporary_images();

// Commits the box's container to `image` with every secret variable of its
// environment blanked (one read of the container's environment, then the
// commit, both as a change of the box under its lock: lock_box_for_change's
// waits and failures), in every configuration the image carries
// (clear_image_env). None
// on success; otherwise the reason, the engine's standard error trimmed.
// A record that did not keep the names of its delivered secrets is judged by
// the secret store: one that is there and cannot be read raises its error
// (load_secrets) before anything is committed.
// `image` is added to `making` before the commit, and so is the ID of an
// image the rewrite replaces (also to its claim), before the rewrite.
rt::task<std::optional<std::string>> commit_box_image(const BoxConfig& box, std::string image,
                                                      ImagesInTheMaking& making);

}  // namespace tavrin
