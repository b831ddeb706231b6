// Landing a pulled item whole or not at all. Every pull, here or through a
// host, first puts the item into a private folder beside its destination
// (the engine's copy writes there, or a checked stream is unpacked there),
// checks it there, and only then moves it into place by rename: a copy that
// fails, is interrupted or meets a full disk leaves the destination as it
// was, and no engine ever writes into the user's tree itself.
//
// A destination that is a symbolic link follows one rule on every road: a
// link to an existing folder is that folder (the item lands inside it); a
// link to a file and a dangling link are replaced by the item, never written
// through, and no target is made.
#pragma once

#include "runtime/rt.h"

#include <string>

namespace tavrin {

// The private folder of one pull: made 0700 under a name of its own and
// locked before it takes its final name, ".tavrin-pull-<tag>", so a folder of
// that name nobody holds locked was left by a pull that was killed. The
// caller removes `path` on every road (the lock goes with this).
struct UnpackFolder {
    std::string base;  // the folder it is in
    std::string path;
    rt::file_lock lock;
};

// Makes the unpack folder for a pull to `dest`: in `dest` when that is a
// folder (a link to one included), else in the folder that holds it, which is
// made first. Folders that killed pulls left there are removed first. Raises
// Failed(1, "pull failed: cannot make a folder in <base>: <why>").
// With `within`, the destination lies in that folder, which is never made:
// only folders below it are, and a `within` that is gone fails the pull.
rt::task<UnpackFolder> make_unpack_folder_beside(std::string dest, std::string tag, std::string within = {});

// Raises Failed(1, "<refused>: '<name>' is of a kind that is not copied") when
// `path` is, or holds, anything but files, folders and links (a device, a
// FIFO, a socket): such entries never move into place.
rt::task<void> refuse_special_files(std::string path, std::string refused);

// Moves the unpacked `item` where the same pull on this machine puts it:
// into an existing folder under the box item's name, as that folder's
// contents for a REMOTE ending in "/" or "/.", otherwise as DEST itself. An entry of
// the user's in the way is replaced when it is a file or a link, merged with
// when both are folders; a folder over a file fails with "pull failed: cannot
// copy a folder over the file '<path>'" (and a file over a folder likewise).
// `within` as for the unpack folder.
rt::task<void> land(std::string item, std::string typed_remote, std::string dest, std::string within = {});

}  // namespace tavrin
