// Landing a pushed item whole in a box. The engine's copy writes the item
// beside its destination under a private name (".tavrin-push-<tag>"), and
// only a rename in the box puts it in place: a copy that fails, is
// interrupted or meets a full disk leaves the box's old entry (or nothing
// where there was none), and its private name goes. A folder that lands on a
// folder merges with it, as the engines' cp does; every place it takes is
// looked at before anything moves, so a clash (a folder over a file, a file
// over a folder) changes nothing.
//
// The tag names the push's process (its pid and start time) and a random
// part: a private name whose process has ended was left by a push that was
// killed, and the next push there removes it when it is a regular file. A
// folder or a link of that name may be the user's and stays.
#pragma once

#include "runtime/rt.h"

#include <optional>
#include <string_view>
#include <string>
#include <vector>

namespace tavrin {

// Where one push lands in the box: the destination as a box word, the
// item's name when it goes into a folder and whether it goes into the
// destination whatever that is; the folder of its private name (the
// destination itself when the item goes into it, else the folder that holds
// it) and that name's path.
struct PushPlace {
    std::string dest;
    std::string name;
    bool into = false;
    std::string folder;
    std::string private_path;
};

// How the destination folder is made first (the parents flag): not at all,
// always ("mkdir -p"), or only when nothing is there.
enum class MakeDest { no, always, when_missing };

// The place of a push to `dest`: `dest`/`name` when `name` is given and
// `into` holds or `dest` is a folder in the box, else `dest` itself. Asks
// nothing: the move decides, in the box.
PushPlace plan_push(const std::string& dest, std::string name, bool into);

// Makes the destination folder as `make` says, as the box's user, in one
// engine call; Failed(1, "could not create '<dest>': <why>") when it fails.
rt::task<void> make_push_destination(std::string box, std::string dest, MakeDest make);

// Moves the private item into place, in one engine call as the box's root
// (the engine's copy wrote it as that): every place is checked, then each
// entry is renamed. A clash raises Failed(1, "push failed: cannot copy a
// folder over the file '<path>'") (or a file over a folder) with nothing
// moved; the private name goes on every road. Leftovers of killed pushes
// beside it (regular files only) go in one more call, when there are any.
rt::task<void> finish_push(std::string box, const PushPlace& place);

// Removes the private name after a failed copy (awaited; best effort).
rt::task<void> drop_push(std::string box, const PushPlace& place);

// The same on a road a signal is ending: a removal of its own, in a session of
// its own, that nothing waits for. `engine` is the engine program.
void drop_push_now(const std::string& engine, const std::string& box, const PushPlace& place) noexcept;

// A failure's text with the private name replaced by the destination.
std::string push_failure_words(std::string text, const PushPlace& place);

// The private name's tag for this process ("<pid>-<start>-<16 hex>"), and
// whether a name is a private name whose push has ended (exposed for tests).
std::string push_tag();
bool push_leftover(std::string_view name);

}  // namespace tavrin
