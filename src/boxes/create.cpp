#include "boxes/create.h"

#include "boxes/remove.h"
#include "boxes/setup.h"
#include "cli/error.h"
#include "cli/output.h"
#include "cli/text.h"
#include "engine/box_paths.h"
#include "engine/containers.h"
#include "engine/engine.h"
#include "engine/images.h"
#include "engine/lookups.h"
#include "engine/owner_gate.h"
#include "engine/state.h"
#include "engine/templates.h"
#include "ports/probes.h"
#include "runtime/exec_limits.h"
#include "secrets/secret_store.h"
#include "store/boxes_store.h"
#include "store/state_dir.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <exception>
#include <functional>
#include <limits>

namespace tavrin {

// ---------------------------------------------------------------- pipeline

std::vector<std::string> box_run_extra_args(const BoxSpec& spec,
                                            const std::optional<std::string>& secrets_file) {
    std::vector<std::string> extra{"-e", "HOME=/data/home", "-e", "TAVRIN_BOX=" + spec.name};
    if (secrets_file) {
        extra.push_back("--env-file");
        extra.push_back(*secrets_file);
    }
    for (const auto& [key, value] : spec.env) {
        extra.push_back("-e");
        extra.push_back(key + "=" + value);
    }
    for (const PortMap& p : spec.ports) {
        extra.push_back("-p");
        extra.push_back(std::to_string(p.host) + ":" + std::to_string(p.container));
    }
    return extra;
}

// Whether a container holds the name, and when it does, which other state
// directory's it is (none: this one's), from one look at it.
struct NameHeld {
    bool taken = false;
    std::optional<std::string> elsewhere;
};
static rt::task<NameHeld> container_holding(std::string name) {
    ContainerOwner owner = co_await container_owner(std::move(name));
    NameHeld held;
    held.taken = owner.state != "missing" && owner.state != "unknown";
    if (held.taken) held.elsewhere = co_await other_state_folder(owner);
    co_return held;
}

namespace {

// The probe of the shell also empties the jobs folder: a box made from a
// snapshot or a fork's image carries the files of its source's jobs, whose
// pids would name this box's own processes. A new box starts with no jobs.
std::string shell_probe() {
    return "rm -rf " + std::string(kBoxJobsDir) +
           " 2>/dev/null; command -v bash >/dev/null 2>&1 && echo bash || echo sh";
}


std::string joined_templates() {
    std::string list;
    for (std::string_view name : kTemplateNames) {
        if (!list.empty()) list += ", ";
        list += name;
    }
    return list;
}

// Runs the container with the secrets file (when there is one) present only
// for the length of the run.
rt::task<CommandOutput> run_with_secrets(const BoxSpec& spec, SecretMap pairs) {
    std::optional<std::string> env_file;
    if (!pairs.empty()) env_file = co_await write_secret_env_file(std::move(pairs));
    std::vector<std::string> extra = box_run_extra_args(spec, env_file);
    CommandOutput r;
    try {
        r = co_await run_container(spec.name, spec.image, std::move(extra));
    } catch (...) {
        if (env_file) remove_private_file(*env_file);
        throw;
    }
    if (env_file) remove_private_file(*env_file);
    co_return r;
}

// The engine's answers that creation checks before it makes anything. The
// name's checks do not depend on each other, so they are asked at the same
// time; the engine check follows only a failure. All are judged in their
// fixed order: each failure and its message stay what they would be if they
// had been asked one after the other.
struct Probes {
    bool answered = false;  // the engine check is back
    bool up = false;
    bool taken = false;
    std::optional<std::string> held_elsewhere;  // the state folder whose container holds the name
    bool image_present = false;
    std::exception_ptr image_error;  // a bad image reference, raised in its turn
    std::optional<BoxConfig> existing;
};

std::function<rt::task<void>()> probe_engine(Probes* p) {
    return [p]() -> rt::task<void> {
        p->up = co_await docker_available();
        p->answered = true;
    };
}

std::function<rt::task<void>()> probe_container(Probes* p, std::string name) {
    return [p, name]() -> rt::task<void> {
        NameHeld held = co_await container_holding(name);
        p->taken = held.taken;
        p->held_elsewhere = std::move(held.elsewhere);
    };
}

std::function<rt::task<void>()> probe_image(Probes* p, std::string image) {
    return [p, image]() -> rt::task<void> {
        try {
            p->image_present = co_await image_exists(image);
        } catch (...) {
            rt::rethrow_if_cancelled();
            p->image_error = std::current_exception();
        }
    };
}

// The name's own checks: the container and the image asked together, and the
// record read meanwhile. An invalid name never reaches the engine.
rt::task<void> probe_name(Probes& p, const BoxSpec& spec) {
    rt::task_group probes;
    probes.spawn(probe_container(&p, spec.name));
    probes.spawn(probe_image(&p, spec.image));
    p.existing = co_await load_box(spec.name);
    co_await probes.join();
}

// Judges the checks that follow the engine's answer (judged by the caller)
// in their fixed order: the name is valid and neither a record nor a
// container holds it, the image can be had. Answers whether the image must
// be pulled.
CliError bad_box_name(const std::string& name) {
    return Usage("bad box name '" + name + "' (lowercase letters, digits, - and _, at most 40)");
}
CliError box_exists(const std::string& name) { return Failed(1, "box '" + name + "' already exists"); }
// A container of this state directory that no record names is `rm`'s to
// take away; another state directory's is not, and is never offered.
CliError container_exists_for(const std::string& name, const std::optional<std::string>& elsewhere) {
    if (elsewhere) return Failed(1, held_elsewhere_text(name, *elsewhere) + "; choose another name");
    return Failed(1, "a container named '" + container_name(name) + "' already exists; remove it with `tavrin rm " +
                         name + "`");
}

bool judge(const Probes& p, const BoxSpec& spec, bool valid) {
    const std::string& name = spec.name;
    if (!valid) throw bad_box_name(name);
    if (p.existing) throw box_exists(name);
    if (p.taken) throw container_exists_for(name, p.held_elsewhere);
    if (p.image_error) std::rethrow_exception(p.image_error);
    return !p.image_present;
}

// From the engine run until the record is written, the container this
// creation starts has no record: on whatever road ends the creation then, a
// signal's included, it is removed, so no container is left that no record
// names and `ls` does not show.
// A run whose engine client was stopped before it answered (an interrupt
// stops it) may still be making the container on the engine's side after the
// client has gone: its removal then also waits that creation out.
struct UnrecordedContainer {
    std::string engine;
    std::string box;
    bool armed = false;
    bool run_unanswered = false;
    std::vector<std::string> claim;  // name_claim_argv, for an unanswered run
    ~UnrecordedContainer() {
        if (!armed) return;
        if (run_unanswered && !claim.empty())
            remove_container_behind_now(engine, box, claim);
        else
            remove_container_now(engine, box);
    }
};

// The new box's lock, held from the name's checks until the record is
// written or what the run made is gone. A creation that made no box leaves
// no lock folder for the name (an empty one only: a command waiting in it
// keeps it); it goes on every road, a signal's included, and before the lock
// does.
struct NewBoxLock {
    std::string name;
    std::optional<rt::file_lock> lock;
    ~NewBoxLock() {
        if (!lock || rt::path_exists_now(box_config_path(name))) return;
        rt::remove_path_now(box_leases_dir(name));
    }
};

// The container, or nothing: a failed run removes what the engine made of it.
rt::task<void> start_box_container(const BoxSpec& spec, SecretMap pairs, UnrecordedContainer* made) {
    made->claim = co_await name_claim_argv(spec.name, spec.image);
    // The name was free when checked, so what the run makes under it is ours
    // (also when the run itself is interrupted half way).
    made->armed = true;
    made->run_unanswered = true;
    // A secret that cannot go into the engine's file is refused by the write,
    // before the engine is asked for anything.
    CommandOutput run = co_await run_with_secrets(spec, std::move(pairs));
    // A run that ends as a signal arrives may have had its client cut short
    // by it (a Ctrl-C at the terminal reaches the client too).
    made->run_unanswered = rt::cancel_requested();
    if (run.code == 0) co_return;
    // Another creation of the same name got there between the check and the
    // run: this one lost, and says so as the check would have. The container
    // is that creation's, not this one's to remove.
    if (run_name_in_use(run)) {
        made->armed = false;
        NameHeld held = co_await container_holding(spec.name);
        if (held.elsewhere) throw container_exists_for(spec.name, held.elsewhere);
        throw box_exists(spec.name);
    }
    // Still ours until its removal is done: an interrupt meanwhile removes it
    // on the way out.
    bool removed = co_await remove_failed_run(spec.name, run);
    if (removed && !rt::cancel_requested()) made->armed = false;
    // A host port that something else holds fails the run however often it
    // is tried again: that is no retryable failure, and the port is named.
    for (const PortMap& port : spec.ports) {
        bool free = co_await port_free(port.host);
        if (!free)
            throw Failed(1, "host port " + std::to_string(port.host) +
                                " is already in use; publish on another one (--publish " +
                                std::to_string(port.container) + ":HOSTPORT)");
    }
    throw Failed(75, "the container runtime could not start the box: " + run.failure_reason());
}

// The shell the box offers, or none when the probe did not run.
rt::task<std::optional<std::string>> probe_shell(const std::string& name) {
    std::vector<std::string> probe{"sh", "-c", shell_probe()};
    CommandOutput found = co_await exec_in_box_capture(name, std::move(probe));
    if (found.code != 0) co_return std::nullopt;
    std::string shell = trim_space(found.stdout_text());
    co_return shell.empty() ? std::string("bash") : shell;
}

// The running container and the record made for it, before the record's
// request fields are filled in.
rt::task<BoxConfig> start_and_probe(const BoxSpec& spec, SecretMap pairs, UnrecordedContainer* made) {
    co_await start_box_container(spec, std::move(pairs), made);
    BoxConfig box = new_box_config(spec.name, spec.template_, spec.image);
    std::optional<std::string> shell = co_await probe_shell(spec.name);
    if (!shell) {
        // The run answers once the container starts; one whose init or
        // keep-alive cannot run has ended by the time the probe comes, and
        // no box is made of it. A probe that ran in the box says it runs, so
        // only a failed one costs this look.
        std::string state = co_await container_state(spec.name);
        co_await require_stayed_up(spec.name, state);
    }
    box.shell = shell.value_or("bash");
    co_return box;
}

// The container made while the engine check was still out, or why it could
// not be.
struct EarlyStart {
    std::optional<BoxConfig> made;
    std::exception_ptr error;  // raised in its turn, after the checks
};

// The name's checks, then, when they leave nothing in the way and the image
// is there, the container started and probed.
std::function<rt::task<void>()> check_name_then_start(Probes* p, const BoxSpec* spec, SecretMap pairs,
                                                      EarlyStart* early, UnrecordedContainer* made) {
    return [p, spec, pairs, early, made]() -> rt::task<void> {
        co_await probe_name(*p, *spec);
        bool clear = !p->existing && !p->taken && !p->image_error && p->image_present;
        if (!clear) co_return;
        try {
            early->made = co_await start_and_probe(*spec, pairs, made);
        } catch (...) {
            rt::rethrow_if_cancelled();
            early->error = std::current_exception();
        }
    };
}

// Writes the record; when that fails the container goes again.
rt::task<void> save_new_box(const BoxConfig& box, UnrecordedContainer* made) {
    std::optional<std::string> failure = co_await try_save_box(box);
    if (!failure) {
        made->armed = false;
        co_return;
    }
    co_await remove_container(box.name);
    made->armed = false;
    throw Failed(1, "the box started but its record could not be written to " + box_config_path(box.name) + ": " +
                        *failure);
}

// The rest of the record from the request; the times are read here, after
// the shell probe.
void fill_record(BoxConfig& box, BoxSpec spec) {
    box.env = std::move(spec.env);
    box.meta = std::move(spec.meta);
    box.ports = std::move(spec.ports);
    box.secrets = std::move(spec.secrets);
    box.running_since = rt::now_seconds();
    box.auto_suspend_secs = spec.auto_suspend_secs;
    box.delete_at = spec.delete_at;
    box.last_used_at = rt::now_seconds();
}

}  // namespace

// The engine's "info" costs several times what the run itself costs (some
// engines ask the package manager for their helpers' versions), so it is
// asked only when it can change the outcome: a container that started and
// answered its probe is the engine's answer. When anything on the way fails,
// or the name is bad and nothing else asks the engine, its answer is judged
// first, so the outcome is the one of checking first.
rt::task<BoxConfig> create_box(BoxSpec spec) {
    // An unreadable secret store fails the creation before anything is made.
    SecretMap store = co_await load_secrets_for_selection(spec.secrets);
    bool valid = valid_box_name(spec.name);
    // A rename killed part way may hold the name: settled first, so a box
    // that lives on under it is named as the box it is, not as a container
    // for `rm` to take away.
    if (valid) co_await settle_renames(spec.name);
    // Declared before the container's guard, so that the container is gone
    // before the lock is let go.
    NewBoxLock held{spec.name, std::nullopt};
    if (valid) {
        try {
            held.lock = co_await lock_new_box(spec.name);
        } catch (...) {
            // A state directory that cannot be written makes no lock: the
            // record's write says why, as it always did. Another command
            // holding the name too long stops the creation.
            rt::rethrow_if_cancelled();
            if (is_busy_error(std::current_exception())) throw;
        }
    }
    std::string engine = co_await container_runtime();
    UnrecordedContainer unrecorded;
    unrecorded.engine = engine;
    unrecorded.box = spec.name;
    Probes p;
    EarlyStart early;
    {
        // One group, so that a cancellation stops and waits for every engine
        // process it started.
        rt::task_group checks;
        if (valid)
            checks.spawn(check_name_then_start(&p, &spec, selected_secrets(store, spec.secrets), &early,
                                               &unrecorded));
        else
            checks.spawn(probe_engine(&p));
        co_await checks.join();
    }
    // A run that failed has already removed what it made.
    if (early.made) p.up = true;
    else if (!p.answered) co_await probe_engine(&p)();
    if (!p.up) {
        std::string message = co_await runtime_unreachable_message();
        throw Failed(1, message);
    }
    bool pull = judge(p, spec, valid);
    if (early.error) std::rethrow_exception(early.error);
    std::optional<BoxConfig> made = std::move(early.made);
    if (!made) {
        if (pull) {
            bool pulled = co_await pull_image(spec.image);
            if (!pulled) throw Failed(75, "could not pull image '" + spec.image + "'");
        }
        made = co_await start_and_probe(spec, selected_secrets(store, spec.secrets), &unrecorded);
    }
    BoxConfig box = std::move(*made);
    fill_record(box, std::move(spec));
    box.secret_vars = secret_names(selected_secrets(store, box.secrets));
    co_await save_new_box(box, &unrecorded);
    co_await warn_unstored_secrets(store, box.secrets);
    co_return box;
}

rt::task<void> check_new_box_name(std::string name) {
    if (!valid_box_name(name)) throw bad_box_name(name);
    co_await settle_renames(name);
    std::optional<BoxConfig> existing = co_await load_box(name);
    if (existing) throw box_exists(name);
    NameHeld held = co_await container_holding(name);
    if (held.taken) throw container_exists_for(name, held.elsewhere);
}

// ---------------------------------------------------------------- create

PortMap parse_publish(std::string_view text) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon == std::string_view::npos ? colon : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    PortMap p;
    if (parts.size() == 1) {
        p.container = p.host = parse_port(parts[0]);
    } else if (parts.size() == 2) {
        p.container = parse_port(parts[0]);
        p.host = parse_port(parts[1]);
    } else {
        throw Usage("bad --publish '" + std::string(text) + "' (use PORT or PORT:HOSTPORT)");
    }
    return p;
}

namespace {

const std::vector<std::string>& all_values(const Args& args, const std::string& flag) {
    static const std::vector<std::string> none;
    auto it = args.values.find(flag);
    return it == args.values.end() ? none : it->second;
}

std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return parts;
}

// The image, by the first rule that applies: --image, --snapshot, the
// template. Only the snapshot record is read.
rt::task<std::string> image_from_flags(const Args& args, const std::string& template_word) {
    if (auto image = args.value("image")) {
        check_image(*image);
        co_return *image;
    }
    if (auto snapshot = args.value("snapshot")) {
        if (!valid_snapshot_name(*snapshot)) throw Usage("bad snapshot name '" + *snapshot + "'");
        std::optional<Snapshot> snap = co_await load_snapshot(*snapshot);
        if (!snap) throw Failed(4, "no such snapshot '" + *snapshot + "'");
        // Its name may hold another state folder's image by now: that one
        // is not this snapshot's.
        std::optional<std::string> elsewhere = co_await image_elsewhere(snap->image);
        if (elsewhere)
            throw Failed(1, "snapshot '" + *snapshot + "': " + image_held_elsewhere_text(snap->image, *elsewhere));
        co_return snap->image;
    }
    std::optional<std::string> image = template_image(template_word);
    if (!image) throw Usage("unknown template '" + template_word + "'; try: " + joined_templates());
    co_return *image;
}

// --env values, then the entries of each --env-file, later ones replacing.
rt::task<TextMap> env_from_flags(const Args& args) {
    TextMap env;
    for (const std::string& value : all_values(args, "env")) {
        auto [key, v] = parse_assignment("env", value);
        if (!valid_env_key(key)) throw Usage("bad --env name '" + key + "' (letters, digits and _)");
        text_map_set(env, std::move(key), std::move(v));
    }
    for (const std::string& path : all_values(args, "env-file")) {
        TextMap entries = co_await read_env_file(path);
        if (env.empty()) {
            env = std::move(entries);
            continue;
        }
        TextMapWriter writer(env, entries.size());
        for (auto& [key, v] : entries) writer.set(std::move(key), std::move(v));
    }
    co_return env;
}

// The variables reach the engine as "-e K=V" words of its command line, which
// the kernel bounds: refused here, with the limit, rather than failing at the
// start of the engine as though it were missing.
void check_env_fits_command_line(const TextMap& env) {
    // The rest of the engine's command line (names, labels, ports, the image
    // and the keep-alive script) stays well inside this.
    constexpr size_t kOtherWords = 64 * 1024;
    rt::argument_limits limits = rt::exec_argument_limits();
    size_t used = 0;
    for (const auto& [key, value] : env) {
        size_t word = key.size() + 1 + value.size();
        if (word > limits.word)
            throw Usage("the variable '" + key + "' of --env/--env-file is " + std::to_string(word) +
                        " bytes with its name; the engine's command line takes at most " +
                        std::to_string(limits.word) + " bytes in one argument");
        used += word + 1 + sizeof(char*) + 3 + sizeof(char*);  // "K=V" and "-e"
    }
    size_t room = limits.room > kOtherWords ? limits.room - kOtherWords : 0;
    if (used > room)
        throw Usage("the " + std::to_string(env.size()) + " variables of --env/--env-file take " +
                    std::to_string(used) + " bytes of the engine's command line; this system leaves room for " +
                    std::to_string(room));
}

// --auto-suspend and --delete-after into the creation request.
void limits_from_flags(const Args& args, BoxSpec& spec) {
    spec.auto_suspend_secs = 1800;
    if (auto value = args.value("auto-suspend")) {
        std::optional<int64_t> secs = parse_duration(*value, 60);
        if (!secs) throw Usage("bad --auto-suspend '" + *value + "' (e.g. 10m or 0)");
        spec.auto_suspend_secs = *secs;
    }
    if (auto value = args.value("delete-after")) {
        std::optional<int64_t> secs = parse_duration(*value, 60);
        int64_t now = rt::now_seconds();
        // A delay past the end of time is no delay anyone meant.
        if (!secs || *secs > std::numeric_limits<int64_t>::max() - now)
            throw Usage("bad --delete-after '" + *value + "' (e.g. 1h)");
        spec.delete_at = *secs == 0 ? 0 : now + *secs;
    }
}

rt::task<std::vector<std::string>> secrets_from_flags(const Args& args) {
    std::optional<std::string> value = args.value("secrets");
    if (!value || *value == "none") co_return std::vector<std::string>{};
    if (*value == "all") co_return co_await secrets_names();
    co_return split_commas(*value);
}

// Everything create reads from its flags, in the order its failures arise;
// nothing is written anywhere before the pipeline runs.
rt::task<BoxSpec> spec_from_flags(const Args& args) {
    BoxSpec spec;
    std::optional<std::string> name = args.value("name");
    spec.name = name ? *name : generate_box_name("box-");
    std::optional<std::string> word = args.value("template");
    if (word)
        spec.template_ = *word;
    else
        spec.template_ = (args.value("image") || args.value("snapshot")) ? "custom" : "default";
    spec.image = co_await image_from_flags(args, spec.template_);
    spec.env = co_await env_from_flags(args);
    check_env_fits_command_line(spec.env);
    for (const std::string& value : all_values(args, "meta")) {
        auto [key, v] = parse_assignment("meta", value);
        text_map_set(spec.meta, std::move(key), std::move(v));
    }
    for (const std::string& value : all_values(args, "publish")) spec.ports.push_back(parse_publish(value));
    limits_from_flags(args, spec);
    spec.secrets = co_await secrets_from_flags(args);
    co_return spec;
}

rt::task<void> print_created(const BoxConfig& box, bool no_wait) {
    bool printed = co_await json_only(box.to_json());
    if (printed) co_return;
    if (no_wait) {
        co_await line("created box " + box.name);
        co_return;
    }
    std::string text = "box " + paint("1", box.name) + " is running\n";
    text += "  template  " + box.template_ + " (" + box.image + ")\n";
    text += "  home      /data/home\n";
    if (!box.ports.empty()) {
        text += "  ports     ";
        for (size_t i = 0; i < box.ports.size(); ++i) {
            if (i) text += ", ";
            text += std::to_string(box.ports[i].host) + " -> " + std::to_string(box.ports[i].container);
        }
        text += "\n";
    }
    text += "next: tavrin ssh " + box.name + "\n";
    co_await out(text);
}

}  // namespace

rt::task<void> cmd_create(Args args) {
    BoxSpec spec = co_await spec_from_flags(args);
    // Read first: a setup file that cannot be read fails the creation before
    // anything is made.
    std::optional<std::string> setup;
    if (auto path = args.value("setup-file")) setup = co_await read_setup_file(*path);
    BoxConfig box = co_await create_box(std::move(spec));
    if (setup) co_await run_setup_file(box, std::move(*setup));
    co_await print_created(box, args.has("no-wait"));
}

// ---------------------------------------------------------------- templates

rt::task<void> cmd_templates() {
    boost::json::array doc;
    std::vector<std::vector<std::string>> rows;
    for (std::string_view name : kTemplateNames) {
        std::string image = template_image(name).value_or("");
        boost::json::object entry;
        entry["name"] = name;
        entry["image"] = image;
        doc.push_back(std::move(entry));
        rows.push_back({std::string(name), image});
    }
    bool printed = co_await json_only(doc);
    if (printed) co_return;
    std::vector<std::string> headers{"TEMPLATE", "IMAGE"};
    std::string table = render_table(headers, rows);
    co_await out(table);
}

}  // namespace tavrin
