#include "files/box_landing.h"

#include "cli/error.h"
#include "cli/text.h"
#include "engine/box_paths.h"
#include "engine/engine.h"
#include "engine/owner_gate.h"
#include "files/copies.h"
#include "store/state_dir.h"

#include <charconv>
#include <utility>

namespace tavrin {

namespace {

constexpr std::string_view kPushPrefix = ".tavrin-push-";

// Run as the box's root, who wrote the private item through the engine's
// copy: $1 the private item, $2 the destination, $3 the item's name when it
// goes into a folder, $4 "1" when it goes into the destination whatever that
// is (else into a folder that is there, or as the destination itself). Every
// place is looked at first (a clash moves nothing), then each entry is
// renamed; a link in the way is replaced, never written through. An item on
// another file system than its place (a volume mounted there) is first
// copied beside it, so the rename still puts it in place in one step. The
// private item goes on every road (podman's copy to a folder that is a file
// puts it beside that file, under its own name); the names of the regular
// files in its folder named like private pushes are said at the end.
constexpr std::string_view kMoveScript =
    "p=$1; d=$2; t=$d\n"
    "if [ -n \"$3\" ] && { [ \"$4\" = 1 ] || [ -d \"$d\" ]; }; then t=${d%/}/$3; fi\n"
    "f=${p%/*}; [ -n \"$f\" ] || f=/\n"
    "if [ ! -d \"$f\" ]; then\n"
    "  rm -rf -- \"${f%/*}/${p##*/}\"\n"
    "  if [ -e \"$f\" ]; then printf \"'%s' is not a folder\\n\" \"$f\" >&2\n"
    "  else printf \"no such folder in the box: '%s'\\n\" \"$f\" >&2; fi\n"
    "  exit 4\n"
    "fi\n"
    "fits() {\n"
    "  [ -h \"$2\" ] && return 0\n"
    "  [ -e \"$2\" ] || return 0\n"
    "  if [ -d \"$1\" ] && [ ! -h \"$1\" ]; then\n"
    "    [ -d \"$2\" ] || { printf \"cannot copy a folder over the file '%s'\\n\" \"$2\" >&2; return 1; }\n"
    "    for e in \"$1\"/* \"$1\"/.[!.]* \"$1\"/..?*; do\n"
    "      [ -e \"$e\" ] || [ -h \"$e\" ] || continue\n"
    "      fits \"$e\" \"$2/${e##*/}\" || return 1\n"
    "    done\n"
    "  elif [ -d \"$2\" ]; then printf \"cannot copy a file over the folder '%s'\\n\" \"$2\" >&2; return 1\n"
    "  fi\n"
    "  return 0\n"
    "}\n"
    "put() {\n"
    "  if [ -d \"$1\" ] && [ ! -h \"$1\" ] && [ -d \"$2\" ] && [ ! -h \"$2\" ]; then\n"
    "    for e in \"$1\"/* \"$1\"/.[!.]* \"$1\"/..?*; do\n"
    "      [ -e \"$e\" ] || [ -h \"$e\" ] || continue\n"
    "      put \"$e\" \"$2/${e##*/}\" || return 1\n"
    "    done\n"
    "  else\n"
    "    if [ -h \"$2\" ]; then rm -f -- \"$2\" || return 1; fi\n"
    "    mv -f -- \"$1\" \"$2\"\n"
    "  fi\n"
    "}\n"
    "dev() { stat -L -c %d -- \"$1\" 2>/dev/null; }\n"
    "if fits \"$p\" \"$t\"; then\n"
    "  if [ -d \"$t\" ] && [ ! -h \"$t\" ]; then w=$t; else w=${t%/*}; [ -n \"$w\" ] || w=/; fi\n"
    "  s=0\n"
    "  if [ -d \"$w\" ] && [ \"$(dev \"$f\")\" != \"$(dev \"$w\")\" ]; then\n"
    "    q=$w/${p##*/}\n"
    "    if cp -a -- \"$p\" \"$q\"; then rm -rf -- \"$p\"; p=$q; else s=$?; rm -rf -- \"$q\"; fi\n"
    "  fi\n"
    "  [ $s = 0 ] && { put \"$p\" \"$t\"; s=$?; }\n"
    "else s=4; fi\n"
    "rm -rf -- \"$p\"\n"
    "for e in \"$f\"/.tavrin-push-*; do [ -f \"$e\" ] && [ ! -h \"$e\" ] || continue; printf '%s\\n' \"${e##*/}\"; done\n"
    "exit $s\n";

// Run by the box's user, as any mkdir of the parents flag always was: makes
// the folder $2 always ($1 "always") or when nothing is there ("missing").
constexpr std::string_view kMakeScript =
    "[ \"$1\" = missing ] && [ -e \"$2\" ] && exit 0\n"
    "exec mkdir -p -- \"$2\"\n";

std::vector<std::string> as_root(const std::string& box, std::vector<std::string> command) {
    std::vector<std::string> args{"exec", "-u", "0", container_name(box)};
    for (std::string& w : box_command_words(std::move(command))) args.push_back(std::move(w));
    return args;
}

// The words of the scripts' runs, made outside the coroutines that run them
// (a braced list of temporaries in a coroutine is not safe with every
// compiler).
std::vector<std::string> make_words(const std::string& how, const std::string& folder) {
    return {"sh", "-c", std::string(kMakeScript), "sh", how, folder};
}

std::vector<std::string> move_words(const PushPlace& place) {
    return {"sh", "-c", std::string(kMoveScript), "sh", place.private_path, place.dest, place.name,
            place.into ? "1" : "-"};
}

// The private path is absolute (box_path_word): never an option of rm.
std::vector<std::string> remove_words(const PushPlace& place) { return {"rm", "-rf", place.private_path}; }

// Removes each of its words that is a regular file still: a folder or a link
// of that name is the user's, whatever it is called, and an rm without -r
// never takes a folder put there since the look.
constexpr std::string_view kSweepScript =
    "for e; do if [ -f \"$e\" ] && [ ! -h \"$e\" ]; then rm -f -- \"$e\"; fi; done\n";

bool parse_number(std::string_view text, uint64_t& value) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string push_tag() {
    const int pid = rt::process_id();
    std::optional<uint64_t> start = rt::process_start_ticks(pid);
    return std::to_string(pid) + "-" + std::to_string(start.value_or(0)) + "-" + random_hex(8);
}

bool push_leftover(std::string_view name) {
    if (!name.starts_with(kPushPrefix)) return false;
    std::string_view tag = name.substr(kPushPrefix.size());
    size_t first = tag.find('-');
    size_t second = first == std::string_view::npos ? first : tag.find('-', first + 1);
    if (second == std::string_view::npos) return false;
    uint64_t pid = 0;
    uint64_t start = 0;
    std::string_view random = tag.substr(second + 1);
    if (!parse_number(tag.substr(0, first), pid) || !parse_number(tag.substr(first + 1, second - first - 1), start) ||
        random.size() != 16 || random.find_first_not_of("0123456789abcdef") != std::string_view::npos ||
        pid == 0 || pid > 0x7fffffff)
        return false;
    // A pid and its start time name one process for good: that push runs on.
    std::optional<uint64_t> running = rt::process_start_ticks(static_cast<int>(pid));
    return !running || *running != start;
}

PushPlace plan_push(const std::string& dest, std::string name, bool into) {
    PushPlace place;
    place.dest = box_path_word(trim_trailing_slash(dest));
    place.name = std::move(name);
    place.into = into;
    // Into the destination: its private name goes there; else beside it.
    place.folder = into ? place.dest : path_dirname(place.dest);
    place.private_path = path_join(place.folder, std::string(kPushPrefix) + push_tag());
    return place;
}

rt::task<void> make_push_destination(std::string box, std::string dest, MakeDest make) {
    if (make == MakeDest::no) co_return;
    std::string how = make == MakeDest::always ? "always" : "missing";
    std::string folder = trim_trailing_slash(dest);
    std::vector<std::string> command = make_words(how, box_path_word(folder));
    CommandOutput r = co_await exec_in_box_capture(box, std::move(command));
    if (r.code != 0) throw Failed(1, "could not create '" + folder + "': " + r.stderr_trimmed());
}

rt::task<void> finish_push(std::string box, const PushPlace& place) {
    std::vector<std::string> command = move_words(place);
    CommandOutput r = co_await docker_capture(as_root(box, std::move(command)));
    if (r.code != 0) throw Failed(1, "push failed: " + push_failure_words(engine_reason(r), place));
    // What killed pushes left beside this one goes now: rarely anything, so
    // rarely a call of its own. Only what a push makes that stays: a
    // regular file of the exact name form whose push has ended. A folder
    // pushed under that name cannot be told from a folder of the user's, so
    // no folder goes.
    std::vector<std::string> stale{"sh", "-c", std::string(kSweepScript), "sh"};
    const size_t none = stale.size();
    for (size_t at = 0; at < r.out.size();) {
        size_t end = r.out.find('\n', at);
        if (end == std::string::npos) end = r.out.size();
        std::string name = r.out.substr(at, end - at);
        at = end + 1;
        if (push_leftover(name)) stale.push_back(path_join(place.folder, name));
    }
    if (stale.size() == none) co_return;
    try {
        co_await docker_capture(as_root(box, std::move(stale)));
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
}

rt::task<void> drop_push(std::string box, const PushPlace& place) {
    std::vector<std::string> remove = remove_words(place);
    try {
        co_await docker_capture(as_root(box, std::move(remove)));
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
}

void drop_push_now(const std::string& engine, const std::string& box, const PushPlace& place) noexcept {
    // The copy never began in a container the gate did not let through.
    if (!gate_let_through(box)) return;
    try {
        // The engine may still be writing what the interrupted copy sent it:
        // a second removal a moment later takes what came after the first.
        std::string remove = shell_quote(engine);
        for (const std::string& w : as_root(box, remove_words(place))) {
            remove.push_back(' ');
            remove.append(shell_quote(w));
        }
        std::string script = remove;
        script.append("; sleep 2; ");
        script.append(remove);
        std::vector<std::string> argv{"sh", "-c", std::move(script)};
        rt::spawn_detached(argv, "/dev/null", rt::detach_mode::new_session);
    } catch (...) {
        // Best effort on a road that is ending anyway.
    }
}

std::string push_failure_words(std::string text, const PushPlace& place) {
    for (size_t at = text.find(place.private_path); at != std::string::npos;
         at = text.find(place.private_path, at + place.dest.size())) {
        text.replace(at, place.private_path.size(), place.dest);
    }
    return text;
}

}  // namespace tavrin
