#include "files/copies.h"

#include "cli/error.h"
#include "engine/containers.h"
#include "engine/engine.h"
#include "store/state_dir.h"

#include <utility>
#include <vector>

namespace tavrin {

// The home folder as `run` names it: exactly this text skips the parents
// step, because every box has it from the start.
static constexpr std::string_view kBoxHome = "/data/home";

bool copies_contents(std::string_view path) {
    if (path == "." || path == "..") return true;
    if (path.ends_with("/.")) return true;
    return path.size() >= 2 && path.ends_with('/');
}

std::optional<RemoteRef> parse_remote_ref(std::string_view word) {
    size_t colon = word.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == word.size())
        return std::nullopt;
    return RemoteRef{std::string(word.substr(0, colon)), std::string(word.substr(colon + 1))};
}

rt::task<bool> host_path_exists(std::string path) {
    bool found = false;
    try {
        found = co_await rt::path_exists(std::move(path));
    } catch (...) {
        rt::rethrow_if_cancelled();
        found = false;
    }
    co_return found;
}

rt::task<void> push_path(std::string box, std::string host_path,
                         std::optional<std::string> box_path, bool parents) {
    std::string source = trim_trailing_slash(host_path);
    if (!co_await host_path_exists(source))
        throw Failed(4, "no such file or directory '" + host_path + "'");

    std::string dest = box_path ? std::move(*box_path) : std::string(kDefaultPushDestination);

    // The destination itself must be a directory afterwards, not only its
    // parent: a missing "/srv/app" becomes the folder the source goes into.
    if (parents && dest != kBoxHome) {
        bool make = copies_contents(dest);
        if (!make) make = !co_await box_path_exists(box, dest);
        if (make) co_await box_mkdir_p(box, trim_trailing_slash(dest));
    }

    bool host_dir = co_await host_path_is_dir(source);
    bool into_dir = false;
    if (dest.empty())
        into_dir = false;
    else if (copies_contents(dest))
        into_dir = true;
    else if (host_dir)
        into_dir = co_await box_path_is_dir(box, dest);

    std::string source_word = source;
    std::string dest_word = dest;
    if (copies_contents(host_path))
        source_word = source + "/.";
    else if (into_dir)
        dest_word = path_join(trim_trailing_slash(dest), path_basename(source));

    CommandOutput r = co_await copy_in(box, std::move(source_word), std::move(dest_word));
    if (r.code != 0) throw Failed(1, "push failed: " + r.stderr_trimmed());
}

rt::task<void> pull_path(std::string box, std::string box_path,
                         std::optional<std::string> host_path) {
    std::string dest = host_path ? std::move(*host_path) : std::string(".");
    std::string probed = trim_trailing_slash(box_path);
    if (!co_await box_path_exists(box, probed))
        throw Failed(4, "no such path in the box: '" + box_path + "'");
    bool box_dir = co_await box_path_is_dir(box, probed);

    std::string dest_word = dest;
    if (!copies_contents(box_path) && box_dir) {
        if (co_await host_path_is_dir(dest))
            dest_word = path_join(trim_trailing_slash(dest), path_basename(probed));
    }

    // Best effort: a folder that cannot be made shows in the copy's own error.
    try {
        co_await rt::make_dirs(path_dirname(dest_word), 0755);
    } catch (...) {
        rt::rethrow_if_cancelled();
    }

    // The box side goes as typed: the engine reads "/." and a trailing "/" on
    // it as the user meant them.
    std::vector<std::string> args{"cp", container_name(box) + ":" + box_path,
                                  engine_path_word(dest_word)};
    CommandOutput r = co_await docker_capture(std::move(args));
    if (r.code != 0) throw Failed(1, "pull failed: " + r.stderr_trimmed());
}

}  // namespace tavrin
