#include "files/landing.h"

#include "cli/error.h"
#include "cli/output.h"
#include "cli/text.h"
#include "files/copies.h"
#include "store/state_dir.h"

#include <exception>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace tavrin {

namespace {

// One step of a landing: `from` (in the private folder) takes the place
// `to`; what is there goes with the private folder (a file or a link put
// aside by the exchange) or first (a link a folder cannot be renamed over).
struct LandStep {
    std::string from;
    std::string to;
    enum class how { rename, replace, unlink_then_rename } way = how::rename;
};

std::string clash_text(bool item_dir, const std::string& target) {
    return "pull failed: cannot copy " +
           std::string(item_dir ? "a folder over the file '" : "a file over the folder '") + target + "'";
}

// Looks at every place the item will take before anything moves: each entry
// already there, down through the folders it merges with. A clash (a folder
// over a file, a file over a folder, a folder over a link to a folder)
// raises with nothing moved yet. `through_link`: the target is the
// destination itself, where a link to a folder is that folder.
rt::task<void> plan_move(std::string item, std::string target, std::vector<LandStep>& steps,
                         bool through_link = false) {
    rt::entry_kind kind = co_await rt::entry_kind_of(item);
    rt::entry_kind there = co_await rt::entry_kind_of(target);
    const bool item_dir = kind == rt::entry_kind::directory;
    bool there_dir = there == rt::entry_kind::directory;
    if (there == rt::entry_kind::none) {
        steps.push_back({item, target, LandStep::how::rename});
        co_return;
    }
    if (there == rt::entry_kind::link && item_dir && co_await host_path_is_dir(target)) {
        // The user's link to a folder, where the item has a folder: neither
        // merged through (the box would write where the link leads) nor
        // replaced (the user's link would be gone), as cp -a refuses it.
        if (!through_link) throw Failed(1, "pull failed: cannot copy a folder over the link '" + target + "'");
        there_dir = true;
        there = rt::entry_kind::directory;
    }
    // A link in the way is replaced, never written through: whatever it
    // leads to (a file, nothing) stays as it is. A rename puts a file over
    // it in one step; a folder cannot be renamed over it, so it goes first.
    if (there == rt::entry_kind::link) {
        steps.push_back({item, target, item_dir ? LandStep::how::unlink_then_rename : LandStep::how::replace});
        co_return;
    }
    if (!item_dir && !there_dir) {
        steps.push_back({item, target, LandStep::how::replace});
        co_return;
    }
    if (item_dir && there_dir) {
        // A folder's entries into the folder that is there, entry by entry,
        // as the engine's copy merges a folder into one of its name.
        std::vector<std::string> names = co_await rt::list_dir(item);
        for (const std::string& name : names)
            co_await plan_move(path_join(item, name), path_join(target, name), steps);
        co_return;
    }
    throw Failed(1, clash_text(item_dir, target));
}

rt::task<void> take_step(const LandStep& step) {
    std::exception_ptr failure;
    try {
        switch (step.way) {
            case LandStep::how::rename: co_await rt::rename_path(step.from, step.to); break;
            case LandStep::how::replace: co_await rt::replace_path(step.from, step.to); break;
            case LandStep::how::unlink_then_rename:
                co_await rt::remove_path(step.to);
                co_await rt::rename_path(step.from, step.to);
                break;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    if (rt::is_cancellation(failure)) std::rethrow_exception(failure);
    // The user's path and why, never the private folder's.
    std::string why = error_text(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& e) {
        why = e.code().message();
    } catch (...) {
    }
    throw Failed(1, "pull failed: cannot write '" + step.to + "': " + why);
}

// The item at `target`: every place looked at first, then moved by rename.
rt::task<void> move_into(std::string item, std::string target, bool through_link) {
    std::vector<LandStep> steps;
    co_await plan_move(item, target, steps, through_link);
    for (const LandStep& step : steps) co_await take_step(step);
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

// The tag of a private folder's name as a pull makes it: 16 lowercase hex
// digits, the form of random_hex(8). A name of another form is the user's.
bool pull_tag(std::string_view tag) {
    return tag.size() == 16 && tag.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Removes what killed pulls left in `base`: their folders that no running
// pull holds, under either name (a pull killed before its rename leaves the
// folder it was making). Only what a pull makes is taken: a name of the exact
// form, a folder itself (never a link), owned by this user, mode 0700 and
// nothing else; any other entry of a like name is the user's and stays. A
// pull locks the folder it makes at once, but the moment between its mkdir
// and its lock is not covered: a folder still under its making name goes only
// once it is a minute old, so a pull beside this one never loses its folder
// to the sweep.
constexpr int64_t kMakingFolderAgeSecs = 60;
rt::task<void> sweep_unpack_folders(std::string base) {
    std::vector<std::string> names;
    try {
        names = co_await rt::list_dir(base);
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    for (const std::string& name : names) {
        const bool made = name.starts_with(kUnpackPrefix) && pull_tag(name.substr(kUnpackPrefix.size()));
        const bool making = name.starts_with(kUnpackMaking) && pull_tag(name.substr(kUnpackMaking.size()));
        if (!made && !making) continue;
        const std::string path = path_join(base, name);
        try {
            std::optional<rt::entry_status> st = co_await rt::entry_status_of(path);
            if (!st || st->kind != rt::entry_kind::directory || st->uid != rt::user_id() || st->mode != 0700)
                continue;
            if (making) {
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
// that cannot be made is told by the caller, in the user's words. Within
// `within` (the server's private folder of a pull through a host) it is
// never made itself, so a folder removed under the pull is not made again,
// wider.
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

// Why the folder `path` is not there to land in, in the user's words: the
// first entry on its way that is there and is no folder, else the reason the
// system gives.
rt::task<std::string> why_no_folder(std::string path, std::string why) {
    for (std::string at = path;;) {
        rt::entry_kind kind = co_await rt::entry_kind_of(at);
        if (kind != rt::entry_kind::none) {
            if (!co_await host_path_is_dir(at)) co_return "'" + at + "' is not a folder";
            break;
        }
        std::string up = path_dirname(trim_trailing_slash(at));
        if (up == at) break;
        at = up;
    }
    co_return "cannot make the folder '" + path + "': " + why;
}

// The folder a destination written as one names: "new/" and "new/." are
// "new"; "/." is "/".
std::string folder_word(const std::string& dest) {
    std::string p = trim_trailing_slash(dest);
    while (p.size() >= 2 && p.ends_with("/.")) p = trim_trailing_slash(p.substr(0, p.size() - 2));
    if (p.empty() || p == "/.") return "/";
    return p;
}

// The system's words of a failure, without the path it names.
std::string reason_only(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& e) {
        return e.code().message();
    } catch (...) {
    }
    return error_text(failure);
}

}  // namespace

rt::task<UnpackFolder> make_unpack_folder_beside(std::string dest, std::string tag, std::string within) {
    UnpackFolder folder;
    // A destination written as a folder ("new/") is one: made when missing,
    // the item lands in it.
    const bool dest_dir = co_await host_path_is_dir(dest);
    folder.base = dest_dir || copies_contents(dest) ? folder_word(dest) : path_dirname(trim_trailing_slash(dest));
    co_await make_pull_dirs(folder.base, within);
    if (!co_await host_path_is_dir(folder.base)) {
        std::string why = co_await why_no_folder(folder.base, "No such file or directory");
        throw Failed(1, "pull failed: " + why);
    }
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
        throw Failed(1, "pull failed: cannot write in '" + folder.base + "': " + reason_only(failure));
    }
    co_return folder;
}

rt::task<void> land(std::string item, std::string typed_remote, std::string dest, std::string within) {
    // Named as the daemon's pull resolved it: never ".." of the destination.
    std::string remote = resolve_dot_dot(typed_remote);
    rt::entry_kind kind = co_await rt::entry_kind_of(item);
    const bool item_dir = kind == rt::entry_kind::directory;
    const std::string name = path_basename(trim_trailing_slash(remote));
    // "dir/" names the contents, as "dir/." does, just as the local pull has it.
    const bool contents = item_dir && copies_contents(remote);
    bool dest_dir = co_await host_path_is_dir(dest);
    // As the local pull, which makes a destination written as a folder
    // ("new/"): the item goes into it.
    if (!dest_dir && copies_contents(dest)) {
        const std::string folder = folder_word(dest);
        co_await make_pull_dirs(folder, within);
        dest_dir = co_await host_path_is_dir(folder);
        if (!dest_dir) {
            std::string why = co_await why_no_folder(folder, "No such file or directory");
            throw Failed(1, "pull failed: " + why);
        }
    }
    // Into a folder, the item takes its own name there and merges with a
    // folder of that name, as the engines' cp and cp -a do; the contents form
    // merges with the folder itself. Otherwise the item is the destination.
    std::string target = dest;
    if (dest_dir) target = contents ? folder_word(dest) : path_join(folder_word(dest), name);
    // The contents form's target is the destination itself: a link to a
    // folder there is that folder, as for every other form.
    co_await move_into(item, target, dest_dir && contents);
}

std::string in_user_words(std::string text, const UnpackFolder& folder, const std::string& staged,
                          const std::string& dest) {
    const std::string name = path_basename(folder.path);
    const std::string tag = name.substr(std::min(name.size(), kUnpackPrefix.size()));
    for (const std::string& marker : {name, std::string(kUnpackMaking) + tag}) {
        for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
            // The whole path that names the private folder: back to the word's
            // start, on through its one entry.
            size_t start = text.find_last_of(" '\"(", at);
            start = start == std::string::npos ? 0 : start + 1;
            size_t end = at + marker.size();
            std::string user = folder.base;
            if (std::string_view(text).substr(end).starts_with("/" + staged)) {
                end += 1 + staged.size();
                user = trim_trailing_slash(dest);
            }
            text.replace(start, end - start, user);
            at = start + user.size();
        }
    }
    return text;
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
