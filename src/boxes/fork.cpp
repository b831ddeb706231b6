#include "boxes/fork.h"

#include "cli/error.h"
#include "cli/output.h"
#include "cli/text.h"
#include "engine/containers.h"
#include "engine/images.h"
#include "engine/lookups.h"
#include "engine/state.h"
#include "files/snapshot.h"
#include "runtime/failure.h"
#include "secrets/secret_store.h"
#include "store/boxes_store.h"
#include "store/state_dir.h"

#include <boost/json/array.hpp>

#include <utility>
#include <vector>

namespace tavrin {

namespace {

constexpr int kMaxCopies = 5;

// --count, its last value; 1 without it.
int copy_count(const Args& args) {
    std::optional<std::string> text = args.value("count");
    if (!text) return 1;
    std::optional<int32_t> count = parse_int32(*text);
    if (!count) throw Usage("bad --count '" + *text + "'");
    if (*count < 1 || *count > kMaxCopies) throw Usage("--count is 1 to 5");
    return *count;
}

// The copies a fork has made so far. A fork that stops short, by a failure
// or a signal, takes them away again (on the spot and deaf to cancellation),
// so it leaves no copy half of a set; one that ends well dismisses them. A
// copy whose container would not go keeps its record: a container that no
// record names would run on unseen.
struct CopiesInTheMaking {
    std::string engine;
    std::vector<std::string> names;
    CopiesInTheMaking(const CopiesInTheMaking&) = delete;
    CopiesInTheMaking& operator=(const CopiesInTheMaking&) = delete;
    explicit CopiesInTheMaking(std::string engine_) : engine(std::move(engine_)) {}

    // Takes the copies away; answers those kept.
    std::vector<std::string> undo() noexcept {
        std::vector<std::string> kept;
        for (const std::string& name : names) {
            if (remove_container_now(engine, name) == 0) {
                rt::remove_file_now(box_config_path(name));
                continue;
            }
            try {
                kept.push_back(name);
            } catch (...) {
                // Out of memory: the record stays all the same.
            }
        }
        names.clear();
        return kept;
    }

    // A signal's road: nothing more can be awaited, so the word goes out on
    // the spot.
    ~CopiesInTheMaking() {
        std::vector<std::string> kept = undo();
        if (kept.empty()) return;
        try {
            warn_now("tavrin: warning: " + kept_copies(kept));
        } catch (...) {
            // Out of memory: the records name the copies all the same.
        }
    }

    static std::string kept_copies(const std::vector<std::string>& kept) {
        return "kept the copies whose containers could not be removed: " + comma_list(kept) +
               " (remove them with `tavrin rm NAME`)";
    }
};

// The failure that stopped the fork, with the copies it had to keep named.
std::exception_ptr with_kept_copies(std::exception_ptr failure, const std::vector<std::string>& kept) {
    if (kept.empty()) return failure;
    std::string said = CopiesInTheMaking::kept_copies(kept);
    try {
        std::rethrow_exception(failure);
    } catch (const CliError& e) {
        return std::make_exception_ptr(CliError(e.kind, e.code, e.message + "; " + said));
    } catch (...) {
        return std::make_exception_ptr(Failed(1, rt::failure_text(failure) + "; " + said));
    }
}

// The copies as the engine has them once all are made, from one listing: a
// copy whose container went or stopped meanwhile (another command took it)
// is no copy made, and the fork fails as a set. A copy whose container is
// gone loses its record here (the undoing would find no container to
// remove, and keep it); the others are the undoing's. An engine that gives
// no listing says nothing against the copies, which each answered their
// creation's probe.
rt::task<void> require_copies_running(CopiesInTheMaking& copies) {
    std::vector<std::string> states = co_await container_states(copies.names);
    std::optional<std::string> failure;
    std::vector<std::string> gone;
    for (size_t i = 0; i < copies.names.size(); ++i) {
        const std::string& state = states[i];
        if (state == "running" || state == "unknown") continue;
        if (!failure)
            failure = "could not copy the box: the container of copy '" + copies.names[i] + "' " +
                      (state == "missing" ? std::string("is gone") : "is " + state);
        if (state == "missing") gone.push_back(copies.names[i]);
    }
    if (!failure) co_return;
    for (const std::string& name : gone) {
        co_await delete_removed_box(name);
        std::erase(copies.names, name);
    }
    throw Failed(1, *failure);
}

}  // namespace

std::string fork_copy_name(const std::string& stem, bool named, int index, int count) {
    if (count == 1) return named ? stem : stem + "-copy";
    return stem + "-" + std::to_string(index);
}

BoxSpec fork_copy_spec(const BoxConfig& source, std::string name, std::string image) {
    BoxSpec spec;
    spec.name = std::move(name);
    spec.template_ = source.template_;
    spec.image = std::move(image);
    spec.env = source.env;
    spec.meta = source.meta;
    spec.secrets = source.secrets;
    spec.auto_suspend_secs = source.auto_suspend_secs;
    spec.delete_at = 0;
    return spec;
}

std::string fork_image_name(std::string_view box, std::string_view unique) {
    // Box names may hold "_" next to "-" or at the end, which an image name
    // may not; dashes alone may run on.
    std::string image = "tavrin-fork-";
    for (char c : box) image += c == '_' ? '-' : c;
    image += '-';
    image += unique;
    image += ":latest";
    return image;
}

rt::task<void> cmd_fork(Args args) {
    // The source is committed as snapshot save commits it: leased first, so
    // gc never pauses it meanwhile, and its commit a change of the box.
    LeasedBox used = co_await lease_box(args.arg(0, "box name"));
    BoxConfig& source = used.box;
    co_await require_committable(source);
    int count = copy_count(args);
    std::optional<std::string> given = args.value("name");
    std::string stem = given ? *given : source.name;

    // The copies are handed the selection's current values: a store that
    // cannot give them fails here, before the commit makes anything.
    SecretMap store = co_await load_secrets_for_selection(source.secrets);
    secret_env_content(selected_secrets(store, source.secrets));
    // Every copy's name is free before anything is made: a taken one found
    // after the commit would leave the copies before it half a set.
    std::vector<std::string> names;
    for (int i = 1; i <= count; ++i) names.push_back(fork_copy_name(stem, given.has_value(), i, count));
    for (const std::string& name : names) co_await check_new_box_name(name);

    // A name of this run alone: forks of one box at the same time each build
    // from their own commit and remove only their own image.
    std::string unique = random_hex(8);
    std::string image = fork_image_name(source.name, unique);
    std::string engine = co_await container_runtime();
    co_await sweep_dead_image_claims();
    std::vector<std::string> claimed{image};
    std::optional<ImageClaim> claim = co_await take_image_claim("fork-" + unique, std::move(claimed));
    if (!claim) throw Failed(1, "could not copy the box: the name '" + image + "' is taken");
    // Until the copies exist the image is removed on every road that stops
    // short; once they do, only its name goes: the engine keeps the image
    // while a copy's container uses it.
    ImagesInTheMaking making(engine, std::move(*claim), std::vector<std::string>());

    std::optional<std::string> failure = co_await commit_box_image(source, image, making);
    if (failure) throw Failed(1, "could not copy the box: " + *failure);
    boost::json::array made;
    CopiesInTheMaking copies(engine);
    std::exception_ptr stopped;
    try {
        for (const std::string& name : names) {
            // A copy cut off half way is undone by the creation itself; one
            // made is this fork's to undo.
            BoxConfig copy = co_await create_box(fork_copy_spec(source, name, image));
            copies.names.push_back(name);
            made.push_back(copy.to_json());
        }
        co_await require_copies_running(copies);
    } catch (...) {
        stopped = std::current_exception();
    }
    // A cancelled fork leaves the undoing to the copies' own end.
    if (stopped && !rt::is_cancellation(stopped)) std::rethrow_exception(with_kept_copies(stopped, copies.undo()));
    if (stopped) std::rethrow_exception(stopped);
    copies.names.clear();
    if (!json_mode)
        for (const std::string& name : names) co_await line("created " + name + " from " + source.name);
    CommandOutput dropped = co_await drop_image_name(image);
    if (dropped.code == 0) making.images.clear();
    co_await json_only(made);
}

}  // namespace tavrin
