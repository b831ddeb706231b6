#include "files/copies.h"

#include "cli/error.h"
#include "cli/text.h"
#include "engine/box_paths.h"
#include "engine/engine.h"
#include "engine/tar_gate.h"
#include "files/box_landing.h"
#include "files/landing.h"
#include "runtime/failure.h"
#include "runtime/utf8.h"
#include "store/state_dir.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <system_error>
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

std::string resolve_dot_dot(std::string_view path) {
    if (path == "." || path == "..") return std::string(path);
    std::string_view core = path;
    while (core.size() > 1 && core.back() == '/') core.remove_suffix(1);
    bool slash_after = core.size() != path.size();
    if (core != ".." && !core.ends_with("/..")) return std::string(path);
    bool absolute = core.starts_with('/');
    std::vector<std::string_view> names;
    size_t at = 0;
    while (at <= core.size()) {
        size_t slash = core.find('/', at);
        if (slash == std::string_view::npos) slash = core.size();
        std::string_view part = core.substr(at, slash - at);
        at = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part != "..") {
            names.push_back(part);
        } else if (!names.empty() && names.back() != "..") {
            names.pop_back();
        } else if (!absolute) {
            names.push_back(part);  // above the start: kept, as the system resolves it
        }
    }
    std::string resolved = absolute ? "/" : "";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) resolved += '/';
        resolved += names[i];
    }
    if (names.empty() || names.back() == "..") {
        if (resolved.empty()) return ".";
        return resolved == "/" ? "/." : resolved + "/.";
    }
    return slash_after ? resolved + "/" : resolved;
}

std::optional<RemoteRef> parse_remote_ref(std::string_view word) {
    size_t colon = word.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == word.size())
        return std::nullopt;
    return RemoteRef{std::string(word.substr(0, colon)), std::string(word.substr(colon + 1))};
}

std::string pull_source_word(const std::string& box_path, bool box_dir) {
    if (box_path == "." || box_path == ".." || box_path.ends_with("/.")) return box_path;
    // The engines copy the folder itself for "dir/"; the contents, as for a
    // host source, are what "dir/." names.
    if (copies_contents(box_path)) return trim_trailing_slash(box_path) + "/.";
    // The engine's cp names what it sends by the source's last name, passed
    // on as JSON text: one that is not UTF-8 arrives as U+FFFD (a folder) or
    // not at all (a file, reported as copied). A folder's contents need no
    // name, and the destination word already names the folder.
    if (box_dir && !rt::utf8::valid(path_basename(trim_trailing_slash(box_path))))
        return trim_trailing_slash(box_path) + "/.";
    return box_path;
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

// The head line of podman's list of errors ("Error: 1 error occurred:",
// "2 errors occurred:"), which says nothing itself: its items do.
static bool error_count_line(std::string_view line) {
    if (line.starts_with("Error: ")) line.remove_prefix(7);
    size_t digits = line.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string_view::npos) return false;
    line.remove_prefix(digits);
    return line == " error occurred:" || line == " errors occurred:" || line == " error occurred" ||
           line == " errors occurred";
}

// Why an engine's or a box command's run failed, in one line of words: the
// first line that says something (for podman's list of errors, one or more,
// its first item), and of a line holding a request structure podman prints
// whole ("copier.request{Request:\"PUT\", ...}", kilobytes of it), only what
// follows the structure; its status when it said nothing.
std::string engine_reason(const CommandOutput& r) {
    const std::string text = r.stderr_text();
    std::string said;
    for (size_t at = 0; at < text.size() && said.empty();) {
        size_t end = std::min(text.find('\n', at), text.size());
        std::string line = trim_space(text.substr(at, end - at));
        at = end + 1;
        if (line.starts_with("* ")) line = trim_space(line.substr(2));
        if (!error_count_line(line)) said = line;
    }
    size_t open = said.find('{');
    if (open != std::string::npos) {
        size_t close = open;
        for (int depth = 0; close < said.size(); ++close) {
            if (said[close] == '{') ++depth;
            if (said[close] == '}' && --depth == 0) break;
        }
        std::string after = close < said.size() ? said.substr(close + 1) : std::string();
        while (!after.empty() && (after[0] == ':' || after[0] == ' ')) after.erase(0, 1);
        said = !after.empty() ? after : trim_space(said.substr(0, said.rfind(' ', open)));
    }
    // podman's copier chains its steps' words ("copier: put: error creating
    // \"/item\": ... write /item: no space left on device"), naming paths as its
    // own view of the folders has them: the last link is the reason.
    if (said.starts_with("copier: ") || said.starts_with("Error: copier: ")) {
        size_t last = said.rfind(": ");
        if (last != std::string::npos && last + 2 < said.size()) said.erase(0, last + 2);
    }
    while (!said.empty() && (said.back() == ':' || said.back() == ' ')) said.pop_back();
    if (said.empty() || said == "Error") return "it ended with status " + std::to_string(r.code) + " and gave no reason";
    return said;
}

namespace {

// The name a pulled item has in its private folder until it is moved into
// place: plain text, so no engine has to carry the box item's own name.
constexpr std::string_view kStaged = "item";

// The private folder must hold the staged item and nothing else, of the kind
// the box's path had when it was asked: a box that changed the path in
// between (a file swapped for a link or a folder) fails the pull, and the
// engine's copy cannot have put anything beside the item.
rt::task<void> check_staged(std::string folder, std::string typed_path, rt::entry_kind expected) {
    std::vector<std::string> names = co_await rt::list_dir(folder);
    rt::entry_kind kind = co_await rt::entry_kind_of(path_join(folder, std::string(kStaged)));
    if (names.size() != 1 || names[0] != kStaged || kind != expected)
        throw Failed(1, "pull failed: '" + typed_path + "' changed in the box while it was copied");
    co_await refuse_special_files(path_join(folder, std::string(kStaged)), "pull failed");
}

// The engines' cp cannot send a file whose own name is not UTF-8 (they name
// what they send in JSON text): docker reports a copy and sends nothing,
// podman does the same when the copy gets another name. The box's cat
// writes the bytes straight into the host file instead, and the file gets
// the box file's permission bits, as the engine's copy gives them.
rt::task<void> pull_file_through_exec(std::string box, std::string path, std::string dest) {
    std::vector<std::string> cat{"cat", box_path_word(path)};
    CommandOutput r = co_await exec_in_box_to_file(box, std::move(cat), dest);
    if (r.code != 0) throw Failed(1, "pull failed: " + engine_reason(r));
    std::vector<std::string> stat{"stat", "-c", "%a", box_path_word(path)};
    CommandOutput mode = co_await exec_in_box_capture(box, std::move(stat));
    std::string digits = trim_space(mode.stdout_text());
    unsigned bits = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits, 8);
    if (mode.code != 0 || ec != std::errc() || end != digits.data() + digits.size()) co_return;
    try {
        co_await rt::change_mode(dest, bits & 0777);
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
}

// podman reads every name of a cp path as a pattern, on either side and
// with a backslash as its escape: a push of `g[1]/f` copies g1/f, a box path
// holding one is "not found" or another file, and escaping helps on one side
// only. A path holding such a character crosses as a tar stream between tar
// here and tar in the box instead, where no name is a pattern. docker reads
// paths as they are.
bool read_as_pattern(std::string_view path) { return path.find_first_of("*?[\\") != std::string_view::npos; }

rt::task<bool> engine_is_podman() {
    std::string engine = co_await container_runtime();
    co_return engine == "podman";
}

// GNU tar's --transform that gives the item `from`, and everything under it,
// the name `to`; the targets of symbolic links stay as they are.
std::string rename_expression(std::string_view from, std::string_view to) {
    std::string e = "s/^";
    for (char c : from) {
        if (std::string_view("\\.*[]^$/").find(c) != std::string_view::npos) e += '\\';
        e += c;
    }
    e += "\\(\\/.*\\)\\{0,1\\}$/";
    for (char c : to) {
        if (c == '\\' || c == '&' || c == '/') e += '\\';
        e += c;
    }
    e += "\\1/S";
    return e;
}

// The tar words that name the item `name` and give it the name `landed`.
void add_item_words(std::vector<std::string>& tar, const std::string& name, const std::string& landed) {
    if (landed != name) {
        tar.push_back("--transform");
        tar.push_back(rename_expression(name, landed));
    }
}

// The item at `source` here to the box path `fresh`, a new name in a folder
// that exists; with `contents`, the folder's entries into a new folder
// `fresh`. The box's own tar unpacks it from our pipe, so nothing of the
// stream is kept anywhere on the way (podman's "cp -" leaves each archive in
// $TMPDIR).
rt::task<void> push_as_stream(std::string box, std::string source, std::string fresh, bool contents) {
    std::vector<std::string> pack{"tar", "-c", "-f", "-"};
    std::vector<std::string> unpack_words;
    if (contents) {
        pack.insert(pack.end(), {"-C", source, "--", "."});
        // The stream's "./" gives the new folder the source folder's mode.
        unpack_words = {"sh", "-c", "mkdir -- \"$1\" && exec tar -x -o -f - -C \"$1\"", "sh", fresh};
    } else {
        // A link named as the item is read through, as the engine's copy reads it.
        std::string item = source;
        rt::entry_kind kind = co_await rt::entry_kind_of(source);
        if (kind == rt::entry_kind::link) item = co_await rt::real_path(source);
        const std::string name = path_basename(item);
        pack.insert(pack.end(), {"-C", path_dirname(item)});
        add_item_words(pack, name, path_basename(fresh));
        pack.insert(pack.end(), {"--", name});
        unpack_words = {"tar", "-x", "-o", "-f", "-", "-C", path_dirname(fresh)};
    }
    // Owned by the box's user, as the engine's copy gives them; modes kept.
    std::vector<std::string> unpack{"exec", "-i", container_name(box)};
    for (std::string& w : box_command_words(std::move(unpack_words))) unpack.push_back(std::move(w));
    CommandOutput r = co_await relay_with_engine(std::move(pack), std::move(unpack), false);
    if (r.code != 0) throw Failed(1, "push failed: " + engine_reason(r));
}

// The box item at `probed` to the host path `landed`, whose folder exists,
// with owner and modes as the engine's copy gives them; with `contents`, the
// box folder's entries into the host folder `landed`. A link is packed as
// the link. The stream is the box's to write: it reaches tar here only
// through the gate, so no member lands outside the item or through a link
// the stream itself made.
rt::task<void> pull_as_stream(std::string box, std::string probed, std::string landed, bool contents) {
    const std::string source = box_path_word(probed);
    std::vector<std::string> packed{"tar", "-c", "-f", "-"};
    std::vector<std::string> unpack{"tar", "-x", "-f", "-", "--no-same-owner", "--same-permissions"};
    auto gate = std::make_shared<TarGate>(contents ? std::string(".") : path_basename(source));
    if (contents) {
        packed.insert(packed.end(), {"-C", source, "--", "."});
        // The folder here keeps its own mode and time, as with the engine's copy.
        unpack.insert(unpack.end(), {"--no-overwrite-dir", "-C", landed});
    } else {
        const std::string name = path_basename(source);
        const std::string target = trim_trailing_slash(landed);
        packed.insert(packed.end(), {"-C", path_dirname(source), "--", name});
        unpack.insert(unpack.end(), {"-C", path_dirname(target)});
        add_item_words(unpack, name, path_basename(target));
    }
    std::vector<std::string> pack{"exec", container_name(box)};
    for (std::string& w : box_command_words(std::move(packed))) pack.push_back(std::move(w));
    auto judged = [gate](std::string_view chunk) {
        std::string passed;
        try {
            gate->feed(chunk, passed);
        } catch (const TarRefused& e) {
            throw TarRefused(std::string("the box's stream was refused: ") + e.what());
        }
        return passed;
    };
    CommandOutput r = co_await relay_with_engine(std::move(unpack), std::move(pack), true, std::move(judged));
    if (r.code != 0) throw Failed(1, "pull failed: " + engine_reason(r));
}

// A box item that is a link, as the link itself at the host path `landed`,
// whose folder exists. Only the link's text crosses, read by the box's
// readlink: no stream from the box is unpacked here, so a box that answers
// with something else still cannot write any other name.
rt::task<void> pull_link(std::string box, std::string probed, std::string landed) {
    std::vector<std::string> readlink{"readlink", box_path_word(probed)};
    CommandOutput r = co_await exec_in_box_capture(box, std::move(readlink));
    std::string target = r.out;
    if (target.ends_with('\n')) target.pop_back();
    // readlink of a path that is no longer a link fails without a word.
    if (r.code != 0 && r.err.empty())
        throw Failed(1, "pull failed: '" + probed + "' changed in the box while it was copied");
    if (r.code != 0 || target.empty()) throw Failed(1, "pull failed: " + engine_reason(r));
    // -T: a folder of that name is an error, never a place to put the link in.
    std::vector<std::string> ln{"ln", "-s", "-f", "-T", "--", target, trim_trailing_slash(landed)};
    rt::capture_result made;
    try {
        made = co_await rt::run_capture(std::move(ln));
    } catch (...) {
        rt::rethrow_if_cancelled();
        made.code = 127;
        made.err = rt::failure_text(std::current_exception());
    }
    if (made.code != 0) throw Failed(1, "pull failed: " + trim_space(made.err));
}

}  // namespace

rt::task<void> push_path(std::string box, std::string typed_path,
                         std::optional<std::string> box_path, bool parents) {
    std::string resolved = resolve_dot_dot(typed_path);
    std::string source = trim_trailing_slash(resolved);
    if (!co_await host_path_exists(source))
        throw Failed(4, "no such file or directory '" + typed_path + "'");

    std::string dest = box_path ? std::move(*box_path) : std::string(kDefaultPushDestination);

    if (dest.empty()) throw Failed(1, "push failed: no destination in the box");

    // The destination itself must be a directory afterwards, not only its
    // parent: a missing "/srv/app" becomes the folder the source goes into.
    MakeDest make = MakeDest::no;
    if (parents && dest != kBoxHome) make = copies_contents(dest) ? MakeDest::always : MakeDest::when_missing;
    co_await make_push_destination(box, dest, make);

    // Into a folder the item keeps its own name; a folder's contents form
    // lands as the destination itself, merged with a folder there.
    const bool contents = copies_contents(resolved);
    const PushPlace place = plan_push(dest, contents ? std::string() : path_basename(source), copies_contents(dest));

    // The engine's copy writes the private name, made new; only the move
    // puts the item in place.
    const std::string engine = co_await container_runtime();
    bool as_stream = read_as_pattern(source) || read_as_pattern(place.private_path);
    if (as_stream) as_stream = engine == "podman";
    std::exception_ptr failure;
    bool copied = false;
    try {
        if (as_stream) {
            co_await push_as_stream(box, source, place.private_path, contents);
        } else {
            // A link named as the item is read through, as the user named
            // it, on every engine: podman's copy does so, docker's would put
            // the link itself in the box, where its target means another
            // file or none.
            bool follow = false;
            if (!contents && co_await rt::entry_kind_of(source) == rt::entry_kind::link) follow = engine != "podman";
            std::string source_word = source;
            if (contents) source_word += "/.";
            CommandOutput r = co_await copy_in(box, std::move(source_word), place.private_path, follow);
            if (r.code != 0) throw Failed(1, "push failed: " + engine_reason(r));
        }
        copied = true;
        co_await finish_push(box, place);
    } catch (const CliError& e) {
        CliError worded = e;
        worded.message = push_failure_words(e.message, place);
        failure = std::make_exception_ptr(std::move(worded));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    if (rt::is_cancellation(failure)) {
        drop_push_now(engine, box, place);
        std::rethrow_exception(failure);
    }
    // The move removes the private name itself, whatever its outcome.
    if (!copied) co_await drop_push(box, place);
    std::rethrow_exception(failure);
}

rt::task<void> pull_path(std::string box, std::string typed_path,
                         std::optional<std::string> host_path, std::function<rt::task<void>()> gate,
                         std::string within) {
    std::string dest = host_path ? std::move(*host_path) : std::string(".");
    std::string box_path = resolve_dot_dot(typed_path);
    std::string probed = trim_trailing_slash(box_path);
    BoxPathKind kind = co_await box_path_kind(box, probed);
    if (!kind.answered && gate) {
        co_await gate();
        kind = co_await box_path_kind(box, probed);
    }
    // A link is the item itself only when the path names the item, not the
    // contents of a folder it leads to.
    const bool item_is_link = kind.link && !copies_contents(box_path);
    // A link whose target is missing is still an item to copy: the link.
    if (!kind.exists && !item_is_link) throw Failed(4, "no such path in the box: '" + typed_path + "'");
    const bool box_dir = kind.dir;

    // podman's copy follows a link named as the item and lands its target
    // under the target's own name; a link from the box lands as the link, as
    // with docker.
    const bool podman = co_await engine_is_podman();
    const bool as_link = podman && item_is_link;
    const bool contents = copies_contents(box_path);
    const bool through_exec = !box_dir && !as_link && !rt::utf8::valid(path_basename(probed));

    // The copy lands in a private folder beside the destination, as `kStaged`
    // there, and reaches the destination only by rename once it is whole and
    // is what was asked for: the engine never writes into the user's tree.
    UnpackFolder unpacked = co_await make_unpack_folder_beside(dest, random_hex(8), within);
    const std::string staged = path_join(unpacked.path, std::string(kStaged));
    const bool as_stream = podman && (read_as_pattern(box_path) || read_as_pattern(staged));
    std::exception_ptr failure;
    try {
        if (as_link) {
            co_await pull_link(box, probed, staged);
        } else if (as_stream) {
            if (contents) co_await rt::make_dirs(staged, 0755);
            co_await pull_as_stream(box, probed, staged, contents);
        } else if (through_exec) {
            co_await pull_file_through_exec(box, probed, staged);
        } else {
            // A folder goes by its contents into a folder of the staged name,
            // made by the engine's copy with the folder's own mode: no name
            // from the box needs to cross (the engines cannot carry one that
            // is not UTF-8 both ways).
            const bool folder = box_dir && !item_is_link;
            std::string source_word = probed;
            if (folder && probed != "." && !probed.ends_with("/."))
                source_word = probed == "/" ? "/." : probed + "/.";
            // podman carries a folder name that is not UTF-8 only as the
            // source itself, into a folder that is there: the private one.
            const bool by_name = podman && folder && !rt::utf8::valid(path_basename(probed));
            if (by_name) source_word = probed;
            std::vector<std::string> args{"cp", container_name(box) + ":" + box_path_word(source_word),
                                          engine_path_word(by_name ? unpacked.path : staged)};
            CommandOutput r = co_await docker_capture(std::move(args));
            if (r.code != 0) throw Failed(1, "pull failed: " + engine_reason(r));
            if (by_name && co_await rt::entry_kind_of(path_join(unpacked.path, path_basename(probed))) ==
                               rt::entry_kind::directory)
                co_await rt::rename_path(path_join(unpacked.path, path_basename(probed)), staged);
        }
        co_await check_staged(unpacked.path, typed_path, item_is_link ? rt::entry_kind::link
                                                     : box_dir   ? rt::entry_kind::directory
                                                                 : rt::entry_kind::file);
        // Landed as the contents form or as the item, by the words typed.
        std::string landed_as = contents ? pull_source_word(box_path, true) : probed;
        co_await land(staged, landed_as, dest, within);
    } catch (const CliError& e) {
        // Named as the user knows it, never as the private folder.
        CliError worded = e;
        worded.message = in_user_words(e.message, unpacked, std::string(kStaged), dest);
        failure = std::make_exception_ptr(std::move(worded));
    } catch (const std::system_error& e) {
        failure = std::make_exception_ptr(
            Failed(1, "pull failed: " + in_user_words(e.what(), unpacked, std::string(kStaged), dest)));
    } catch (...) {
        failure = std::current_exception();
    }
    rt::remove_tree_now(unpacked.path);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace tavrin
