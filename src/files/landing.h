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
// locked before it takes its final name, ".tavrin-pull-<tag>" (the tag is 16
// lowercase hex digits), so a folder of that name and form that nobody holds
// locked was left by a pull that was killed. The caller removes `path` on
// every road (the lock goes with this).
struct UnpackFolder {
    std::string base;  // the folder it is in
    std::string path;
    rt::file_lock lock;
};

// Makes the unpack folder for a pull to `dest`: in `dest` when that is a
// folder (a link to one included) or is written as one ("new/", made), else
// in the folder that holds it, which is made first. Folders that killed pulls
// left there are removed first (only those of the exact name form, owned by
// this user, mode 0700 and not locked: anything else is the user's). Raises
// Failed(1, "pull failed: '<path>' is not a folder") when an entry on the
// way is a file, Failed(1, "pull failed: cannot write in '<base>': <why>").
// With `within`, the destination lies in that folder, which is never made:
// only folders below it are, and a `within` that is gone fails the pull.
rt::task<UnpackFolder> make_unpack_folder_beside(std::string dest, std::string tag, std::string within = {});

// Raises Failed(1, "<refused>: '<name>' is of a kind that is not copied") when
// `path` is, or holds, anything but files, folders and links (a device, a
// FIFO, a socket): such entries never move into place.
rt::task<void> refuse_special_files(std::string path, std::string refused);

// Moves the unpacked `item` where the same pull on this machine puts it:
// into an existing folder (or one written as a folder, made) under the box
// item's name, as that folder's contents for a REMOTE ending in "/" or "/.",
// otherwise as DEST itself. A folder that lands on a folder merges with it,
// the one of the item's name included, as the engines' cp and cp -a merge.
// An entry of the user's in the way is replaced when it is a file or a link,
// save a link to a folder where the item has a folder (below the
// destination itself): that is a clash. Every place the item takes is
// looked at before anything moves: a folder over a file fails with "pull
// failed: cannot copy a folder over the file '<path>'" (a file over a folder
// likewise, a folder over such a link "... over the link '<path>'") with
// nothing at the destination changed. `within` as for the unpack folder.
rt::task<void> land(std::string item, std::string typed_remote, std::string dest, std::string within = {});

// A failure's text in the user's words: every path into the private
// `folder` becomes the user's, the staged entry (named `staged` there) and
// what is in it `dest`, the folder itself the folder that holds it.
std::string in_user_words(std::string text, const UnpackFolder& folder, const std::string& staged,
                          const std::string& dest);

}  // namespace tavrin
