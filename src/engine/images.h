// The images of the engine: names and references checked and brought to
// one form, IDs, pulls, tags and removals, and the emptying of secret
// values an image would otherwise keep.
#pragma once

#include "engine/engine.h"
#include "runtime/rt.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// Registry of short image names; template images and podman's pull prefix.
inline constexpr std::string_view kPublicRegistry = "docker.io";

// An image reference as one engine word. One that begins with "-" would be read
// as an engine option: raises Usage("bad image '<image>'").
void check_image(std::string_view image);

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

// Every image command below is asked again, a few times, while podman's
// image store answers that another process is writing it ("locating item
// named", "reading image", ...): that is no answer about the image.

// An image command (inspect, commit, tag, rm, a listing), asked again a few
// times while the engine's store races. `to_end`: one that makes or names an
// image runs to its end even when the command is cancelled
// (docker_capture_to_end).
rt::task<CommandOutput> image_command(std::vector<std::string> args, bool to_end = false);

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

}  // namespace tavrin
