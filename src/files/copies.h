// Copies between the host and a box: the small path grammar every copy
// command shares, and the two copy operations built on it. The engine's own
// "cp" carries the data; these decide which two words it gets, from the paths
// as typed and a few probes, so a copy lands into an existing directory under
// its own name, as the destination itself, or as a directory's contents.
//
// This is the service other subsystems use: `run` pushes a host directory
// into its new box, and remote transfer pushes and pulls with absolute paths
// on the server. Neither loads nor gates the box: the caller does.
#pragma once

#include "engine/engine.h"
#include "runtime/rt.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// Where a push lands without a destination: the box's home, in contents form.
inline constexpr std::string_view kDefaultPushDestination = "/data/home/";

// True when the path asks for a directory's contents rather than the
// directory itself: "." and "..", anything ending in "/.", and anything of
// two characters or more ending in "/" (so "dir/", "./", but not "/").
bool copies_contents(std::string_view path);

// A path whose last name is ".." as the copy resolves it: by its words
// ("src/tree/sub/.." is "src/tree", as a shell's cd takes it), so the item
// keeps a name of its own and lands under it, never as ".." one folder up.
// When nothing named is left (".." of the start, or "/.."), the path becomes
// the contents form of where it leads ("a/.." is ".", "/.." is "/."). Every
// other path, "." and ".." themselves included, is returned as it is.
std::string resolve_dot_dot(std::string_view path);

// A word BOX:PATH split at its first ":". None when there is no ":", or
// either side is empty. Later ":" belong to the path; the box name is not
// checked here (loading its record does that).
struct RemoteRef {
    std::string box;
    std::string path;
    bool operator==(const RemoteRef&) const = default;
};
std::optional<RemoteRef> parse_remote_ref(std::string_view word);

// Copies a host file or directory into the box (a host path ending in ".."
// as resolve_dot_dot gives it). `box_path` none means "/data/home/". With `parents` the destination itself is made a directory
// first when it is missing (except exactly "/data/home"). Raises
// Failed(4, "no such file or directory '<host_path>'") before anything runs
// in the box when the host path is missing, Failed(1, "push failed: ...")
// when the engine's copy fails.
rt::task<void> push_path(std::string box, std::string host_path,
                         std::optional<std::string> box_path, bool parents);

// The box-side word of a pull's copy: a contents form ends in "/." (the
// engines copy the folder itself for "dir/"), and so does a folder whose last
// name is not UTF-8, which the engines cannot name; other paths go as typed.
std::string pull_source_word(const std::string& box_path, bool box_dir);

// Copies a box file or directory (a path ending in ".." as resolve_dot_dot
// gives it) to the host. `host_path` none means ".".
// Makes the destination's parent folder on the host first. The engine copies
// into a private folder beside the destination; the item is checked there
// (the one item asked for, of the kind the first question found) and moved
// into place by rename (see landing.h), so a failed or interrupted copy
// leaves the destination as it was. Raises
// Failed(4, "no such path in the box: '<box_path>'") with nothing made on the
// host when the box path is missing, Failed(1, "pull failed: ...") when the
// engine's copy fails.
// `gate` is the box's state check, asked only when the box does not answer
// the first question about the path (a running box always does): it wakes
// the box or raises why it cannot be used, and the question is asked again.
// That spares a running box's pull the engine call of checking its state.
// With `within`, the destination lies in that folder, which is never made:
// only folders below it are, and a `within` that is gone fails the pull.
rt::task<void> pull_path(std::string box, std::string box_path,
                         std::optional<std::string> host_path,
                         std::function<rt::task<void>()> gate = {}, std::string within = {});

// Why an engine's or a box command's run failed, in one line of words: the
// first line that says something (of podman's list of errors, its first
// item; of its copier's chain of steps, the last link), the status when it
// said nothing.
std::string engine_reason(const CommandOutput& r);

// Whether a host path exists (links followed); a failed test counts as no.
// Only cancellation is raised.
rt::task<bool> host_path_exists(std::string path);

}  // namespace tavrin
