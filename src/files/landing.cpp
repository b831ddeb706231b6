#include "files/landing.h"

#include "cli/error.h"
#include "cli/output.h"
#include "cli/text.h"
#include "files/copies.h"

#include <exception>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace tavrin {

namespace {

rt::task<void> move_into(std::string item, std::string target);

// A folder's entries into an existing folder, entry by entry, as the
// engine's copy merges a folder into one that is there.
rt::task<void> merge_into(std::string folder, std::string target) {
    std::vector<std::string> names = co_await rt::list_dir(folder);
    for (const std::string& name : names) co_await move_into(path_join(folder, name), path_join(target, name));
}

rt::task<void> move_into(std::string item, std::string target) {
    rt::entry_kind kind = co_await rt::entry_kind_of(item);
    rt::entry_kind there = co_await rt::entry_kind_of(target);
    bool item_dir = kind == rt::entry_kind::directory;
    bool there_dir = there == rt::entry_kind::directory;
    // A link in the way is replaced, never written through: whatever it
    // leads to (a file, nothing) stays as it is. A rename puts a file over
    // it in one step; a folder cannot be renamed over it, so it goes first.
    if (there == rt::entry_kind::link && item_dir) {
        co_await rt::remove_path(target);
        there = rt::entry_kind::none;
    }
    if (there == rt::entry_kind::none) co_return co_await rt::rename_path(item, target);
    // The entry it replaces goes with the private folder.
    if (!item_dir && !there_dir) co_return co_await rt::replace_path(item, target);
    if (item_dir && there_dir) co_return co_await merge_into(item, target);
    throw Failed(1, "pull failed: cannot copy " + std::string(item_dir ? "a folder over the file '" : "a file over the folder '") +
                        target + "'");
}

// The private folder a pull unpacks into, beside its destination. It is
// made under another name and locked before it takes this one, so a folder
// of this name that nobody holds locked was left by a pull that was killed.
constexpr std::string_view kUnpackPrefix = ".tavrin-pull-";
constexpr std::string_view kUnpackMaking = ".tavrin-pulling-";

rt::task<rt::file_lock> make_unpack_folder(std::string base, std::string tag) {
    const std::string making = path_join(base, std::string(kUnpackMaking) + tag);
    co_await rt::make_new_dir(making, 0700);
    std::optional<rt::file_lock> lock;
    std::exception_ptr failure;
    try {
        lock = co_await rt::lock_path(making, 0);
        if (lock) co_await rt::rename_path(making, path_join(base, std::string(kUnpackPrefix) + tag));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure || !lock) rt::remove_tree_now(making);
    if (failure) std::rethrow_exception(failure);
    if (!lock) throw std::system_error(EBUSY, std::generic_category(), making);
    co_return std::move(*lock);
}

// Removes what killed pulls left in `base`: their folders that no running
// pull holds, under either name (a pull killed before its rename leaves the
// folder it was making). A pull locks the folder it makes at once, but the
// moment between its mkdir and its lock is not covered: a folder still under
// its making name goes only once it is a minute old, so a pull beside this
// one never loses its folder to the sweep.
constexpr int64_t kMakingFolderAgeSecs = 60;
rt::task<void> sweep_unpack_folders(std::string base) {
    std::vector<std::string> names;
    try {
        names = co_await rt::list_dir(base);
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    for (const std::string& name : names) {
        if (!name.starts_with(kUnpackPrefix) && !name.starts_with(kUnpackMaking)) continue;
        const std::string path = path_join(base, name);
        try {
            // Only a folder (never a link, a FIFO or a file of the user's).
            rt::entry_kind kind = co_await rt::entry_kind_of(path);
            if (kind != rt::entry_kind::directory) continue;
            if (name.starts_with(kUnpackMaking)) {
                std::optional<int64_t> age = co_await rt::age_seconds(path);
                if (!age || *age < kMakingFolderAgeSecs) continue;
            }
            std::optional<rt::file_lock> lock = co_await rt::lock_path(path, 0);
            if (lock) co_await rt::remove_tree(path);
        } catch (...) {
            rt::rethrow_if_cancelled();
        }
    }
}

// Makes the folder `path` for a pull. Here that is best effort: a folder
// that cannot be made shows in the next step's own error. Within `within`
// (the server's private folder of a pull through a host) it is never made
// itself, so a folder removed under the pull is not made again, wider.
rt::task<void> make_pull_dirs(std::string path, std::string within) {
    std::exception_ptr failure;
    try {
        if (within.empty()) co_await rt::make_dirs(path, 0755);
        else co_await rt::make_dirs_under(within, path, 0755);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    if (rt::is_cancellation(failure)) std::rethrow_exception(failure);
    if (!within.empty()) throw Failed(1, "pull failed: " + error_text(failure));
}

}  // namespace

rt::task<UnpackFolder> make_unpack_folder_beside(std::string dest, std::string tag, std::string within) {
    UnpackFolder folder;
    bool dest_dir = co_await host_path_is_dir(dest);
    folder.base = dest_dir ? dest : path_dirname(trim_trailing_slash(dest));
    co_await make_pull_dirs(folder.base, within);
    co_await sweep_unpack_folders(folder.base);
    folder.path = path_join(folder.base, std::string(kUnpackPrefix) + tag);
    std::exception_ptr failure;
    try {
        folder.lock = co_await make_unpack_folder(folder.base, tag);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (rt::is_cancellation(failure)) std::rethrow_exception(failure);
        throw Failed(1, "pull failed: cannot make a folder in " + folder.base + ": " + error_text(failure));
    }
    co_return folder;
}

rt::task<void> land(std::string item, std::string typed_remote, std::string dest, std::string within) {
    // Named as the daemon's pull resolved it: never ".." of the destination.
    std::string remote = resolve_dot_dot(typed_remote);
    rt::entry_kind kind = co_await rt::entry_kind_of(item);
    bool item_dir = kind == rt::entry_kind::directory;
    std::string probed = trim_trailing_slash(remote);
    std::string name = path_basename(probed);
    std::string dest_word = dest;
    bool dest_dir = co_await host_path_is_dir(dest);
    if (!copies_contents(remote) && item_dir && dest_dir) dest_word = path_join(trim_trailing_slash(dest), name);
    // "dir/" names the contents, as "dir/." does, just as the local pull has it.
    bool contents = item_dir && copies_contents(remote);
    // As the local pull, which makes the folder that holds its destination
    // word: for "new/" that is "new" itself, so the item goes into it.
    co_await make_pull_dirs(path_dirname(dest_word), within);
    bool word_dir = co_await host_path_is_dir(dest_word);
    if (word_dir) {
        if (contents) co_return co_await merge_into(item, dest_word);
        co_return co_await move_into(item, path_join(trim_trailing_slash(dest_word), name));
    }
    co_return co_await move_into(item, dest_word);
}

rt::task<void> refuse_special_files(std::string path, std::string refused) {
    rt::entry_kind kind = co_await rt::entry_kind_of(path);
    if (kind == rt::entry_kind::other)
        throw Failed(1, refused + ": '" + path_basename(path) + "' is of a kind that is not copied");
    if (kind != rt::entry_kind::directory) co_return;
    std::vector<std::string> names = co_await rt::list_dir(path);
    for (const std::string& name : names) co_await refuse_special_files(path_join(path, name), refused);
}

}  // namespace tavrin
