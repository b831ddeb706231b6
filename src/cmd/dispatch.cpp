#include "cmd/dispatch.h"

#include "cli/args.h"
#include "cmd/completion.h"
#include "cli/error.h"
#include "cmd/help.h"
#include "engine/engine.h"
#include "engine/owner_gate.h"
#include "engine/swap.h"
#include "files/copies.h"
#include "store/boxes_store.h"
#include "store/hosts.h"

#include "boxes/create.h"
#include "boxes/details.h"
#include "boxes/doctor.h"
#include "boxes/fork.h"
#include "boxes/gc.h"
#include "boxes/lifecycle.h"
#include "boxes/limits.h"
#include "boxes/remove.h"
#include "boxes/views.h"
#include "exec/exec.h"
#include "exec/history_cmd.h"
#include "exec/jobs_cmd.h"
#include "exec/run.h"
#include "exec/shell.h"
#include "files/copy_cmds.h"
#include "files/files_cmd.h"
#include "files/snapshot.h"
#include "ports/forwarder.h"
#include "ports/port_cmd.h"
#include "remote/host_cmd.h"
#include "remote/serve_cmd.h"
#include "secrets/secrets_cmd.h"
#include "skills/skills_cmd.h"

#include <utility>

namespace tavrin {

namespace {

// What a handler gets from the dispatcher.
struct Call {
    std::string word;                // the command word as typed
    std::vector<std::string> words;  // the words after it, as given
    Args args;                       // those words parsed (parsed rows only)
};

using Handler = rt::task<void> (*)(Call);

// Adapters from the table's one calling form to each handler's own inputs.

template <auto F>
rt::task<void> takes_args(Call c) {
    co_await F(std::move(c.args));
}

template <auto F>
rt::task<void> takes_word_and_args(Call c) {
    co_await F(std::move(c.word), std::move(c.args));
}

template <auto F>
rt::task<void> takes_nothing(Call) {
    co_await F();
}

template <auto F>
rt::task<void> takes_words(Call c) {
    co_await F(std::move(c.words));
}

// get and metrics: the record is loaded here, so a missing box fails before
// the handler runs; a rename killed part way is settled first, so the box is
// found under the name its container has.
template <auto F>
rt::task<void> takes_box(Call c) {
    std::string name = c.args.arg(0, "box name");
    co_await settle_renames(name);
    co_await settle_removals(name);
    co_await settle_swap_before_use(name);
    BoxConfig box = co_await load_box_or_fail(std::move(name));
    co_await F(std::move(box));
}

template <auto F>
rt::task<void> takes_boxes_and_args(Call c) {
    // An rm killed once its container went loses its record here, so the
    // listing never shows that box as lost.
    co_await settle_removals(std::nullopt);
    std::vector<BoxConfig> boxes = co_await all_boxes();
    co_await F(std::move(boxes), std::move(c.args));
}

template <auto F>
rt::task<void> takes_boxes(Call) {
    std::vector<BoxConfig> boxes = co_await all_boxes();
    co_await F(std::move(boxes));
}

template <auto F>
rt::task<void> takes_bools(Call c) {
    co_await F(std::move(c.args.flags));
}

template <auto F>
rt::task<void> takes_current_host(Call) {
    std::string name = co_await current_host();
    co_await F(std::move(name));
}

// The stand-in for a command whose code is not part of this build (every
// word has its handler now; kept for words still to come).
[[maybe_unused]] rt::task<void> not_built(Call c) {
    throw Failed(1, c.word + ": not available in this build");
    co_return;
}

rt::task<void> help_word(Call c) {
    if (c.words.empty())
        co_await print_usage();
    else
        co_await print_command_help(std::move(c.words.front()));
}

rt::task<void> completion_word(Call c) { co_await cmd_completion(std::move(c.args.positionals)); }

rt::task<void> not_local(Call c) { co_await cmd_not_local(std::move(c.word)); }

rt::task<void> host_word(Call c);

// Which words of a call name a box whose container the command reaches.
// Every row says so, and each such box passes the engine's gate (gate_boxes)
// before the call's first engine command: a box lost here (another state
// folder's container holds its name) reaches no container, whatever the
// command. A command that acts on the record alone, or names no box, gives
// none.
using BoxWords = std::vector<std::string> (*)(const Args&);

std::vector<std::string> no_box(const Args&) { return {}; }
// Acts on the record alone, or tells whose the container is itself and
// leaves another folder's alone (rm, rename, resize).
std::vector<std::string> record_only(const Args&) { return {}; }

std::vector<std::string> word_at(const Args& a, size_t i) {
    if (a.positionals.size() <= i) return {};
    return {a.positionals[i]};
}
std::vector<std::string> first_word(const Args& a) { return word_at(a, 0); }
std::vector<std::string> second_word(const Args& a) { return word_at(a, 1); }

// The box after a subcommand in `subs` ("publish BOX ...").
template <const std::string_view& Subs>
std::vector<std::string> box_after(const Args& a) {
    if (a.positionals.empty()) return {};
    std::string_view list = Subs;
    while (!list.empty()) {
        size_t end = list.find(' ');
        if (list.substr(0, end) == a.positionals[0]) return word_at(a, 1);
        if (end == std::string_view::npos) break;
        list.remove_prefix(end + 1);
    }
    return {};
}
// restore makes the box a container anew, and tells whose the one under
// its name is itself: another folder's is refused, naming that folder.
constexpr std::string_view kSnapshotBoxSubs = "save";
constexpr std::string_view kPortBoxSubs = "publish";
constexpr std::string_view kSecretBoxSubs = "push";

// cp's BOX:PATH ends.
std::vector<std::string> copy_ends(const Args& a) {
    std::vector<std::string> boxes;
    for (size_t i = 0; i < a.positionals.size() && i < 2; ++i)
        if (std::optional<RemoteRef> ref = parse_remote_ref(a.positionals[i])) boxes.push_back(ref->box);
    return boxes;
}

enum class Parse { Flags, None };

// One row: its words (the first is the main word, the others its aliases),
// value flags and bool flags, each a space-separated list, which of its
// words name boxes (BoxWords), and the handler. Rows that are not parsed hand
// the words on as given.
struct Command {
    std::string_view words;
    Parse how;
    std::string_view values;
    std::string_view bools;
    BoxWords boxes;
    Handler run;
};

// The command table: one line per command. A word whose handler is not part
// of this build names `not_built`; the comment says the adapter it takes.
constexpr Command kCommands[] = {
    {"create", Parse::Flags, "name template snapshot image env env-file publish meta auto-suspend delete-after setup-file secrets", "no-wait fail-fast", no_box, takes_args<cmd_create>},
    {"ls list", Parse::Flags, "meta", "all", no_box, takes_boxes_and_args<cmd_ls>},
    {"get show", Parse::Flags, "", "", record_only, takes_box<cmd_get>},
    {"rename", Parse::Flags, "", "", record_only, takes_args<cmd_rename>},
    {"rm delete", Parse::Flags, "", "yes force", record_only, takes_args<cmd_rm>},
    {"start stop suspend pause resume restart recover wake", Parse::Flags, "", "no-wait", first_word, takes_word_and_args<cmd_lifecycle>},
    {"auto-suspend", Parse::Flags, "", "", record_only, takes_args<cmd_auto_suspend>},
    {"max-run", Parse::Flags, "", "", record_only, takes_args<cmd_max_run>},
    {"resize", Parse::Flags, "cpus memory disk", "restart", record_only, takes_args<cmd_resize>},
    {"templates", Parse::None, "", "", no_box, takes_nothing<cmd_templates>},
    {"usage", Parse::None, "", "", no_box, takes_boxes<cmd_usage>},
    {"gc", Parse::Flags, "keep", "dry-run", no_box, takes_bools<cmd_gc>},
    {"run", Parse::Flags, "template name push cwd env timeout", "keep", no_box, takes_args<cmd_run>},
    {"exec", Parse::Flags, "cwd env timeout", "stdin stream background", first_word, takes_args<cmd_exec>},
    {"jobs", Parse::Flags, "timeout signal", "follow", second_word, takes_args<cmd_jobs>},
    {"ps top", Parse::Flags, "", "all", first_word, takes_args<cmd_ps>},
    {"history", Parse::Flags, "limit", "", record_only, takes_args<cmd_history>},
    {"output", Parse::Flags, "", "", record_only, takes_args<cmd_output>},
    {"ssh shell mosh", Parse::Flags, "cwd env", "no-paste", first_word, takes_args<cmd_ssh>},
    {"files cat", Parse::Flags, "", "all", first_word, takes_args<cmd_files>},
    {"push", Parse::Flags, "staging", "parents all", first_word, takes_args<cmd_push>},
    {"pull", Parse::Flags, "staging", "", first_word, takes_args<cmd_pull>},
    {"cp", Parse::Flags, "", "recursive parents", copy_ends, takes_args<cmd_cp>},
    {"disk", Parse::Flags, "", "", first_word, takes_args<cmd_disk>},
    {"metrics stats", Parse::Flags, "", "", first_word, takes_box<cmd_metrics>},
    {"logs", Parse::Flags, "tail", "follow", first_word, takes_args<cmd_logs>},
    {"snapshot snapshots image images", Parse::Flags, "name description snapshot", "yes", box_after<kSnapshotBoxSubs>, takes_args<cmd_snapshot>},
    {"fork clone", Parse::Flags, "name count", "", first_word, takes_args<cmd_fork>},
    {"port ports", Parse::Flags, "host", "private public", box_after<kPortBoxSubs>, takes_args<cmd_port>},
    {"secret secrets", Parse::Flags, "", "yes", box_after<kSecretBoxSubs>, takes_args<cmd_secrets>},
    {"skills", Parse::Flags, "target only", "yes claude codex cursor opencode antigravity all", no_box, takes_args<cmd_skills>},
    {"serve", Parse::Flags, "port bind", "ensure daemon print-token rotate-token restart", no_box, takes_args<cmd_serve>},
    {"doctor", Parse::Flags, "", "", no_box, takes_nothing<cmd_doctor>},
    {"completion", Parse::Flags, "", "", no_box, completion_word},
    {"update self-update", Parse::Flags, "", "", no_box, takes_nothing<cmd_update>},
    {"version --version -v", Parse::None, "", "", no_box, takes_nothing<cmd_version>},
    {"help", Parse::None, "", "", no_box, help_word},
    {"host hosts", Parse::None, "", "", no_box, host_word},
    {"__forward", Parse::None, "", "", no_box, takes_words<cmd_forward>},
    {"login logout whoami claim key keys workspace org vault gpu mcp agent orca feedback ci webhook webhooks", Parse::None, "", "", no_box, not_local},
};

// The host subcommands. Only add takes flags (with the common ones); the
// others are parsed with no flag names at all.
struct HostCommand {
    std::string_view words;
    bool with_flags;
    std::string_view values;
    std::string_view bools;
    Handler run;
};

constexpr HostCommand kHostCommands[] = {
    {"add", true, "port address token", "install force", takes_args<cmd_host_add>},
    {"ls list", false, "", "", takes_nothing<cmd_host_ls>},
    {"rm remove", false, "", "", takes_args<cmd_host_rm>},
    {"use switch", false, "", "", takes_args<cmd_host_use>},
    {"current", false, "", "", takes_current_host<cmd_host_current>},
};

// The host list when no subcommand follows.
constexpr Handler kHostList = takes_nothing<cmd_host_ls>;

std::vector<std::string> split_words(std::string_view list) {
    std::vector<std::string> out;
    while (!list.empty()) {
        size_t end = list.find(' ');
        if (end == std::string_view::npos) end = list.size();
        if (end > 0) out.emplace_back(list.substr(0, end));
        list.remove_prefix(end == list.size() ? end : end + 1);
    }
    return out;
}

bool in_list(std::string_view list, std::string_view word) {
    if (word.empty()) return false;
    while (!list.empty()) {
        size_t end = list.find(' ');
        if (list.substr(0, end) == word) return true;
        if (end == std::string_view::npos) break;
        list.remove_prefix(end + 1);
    }
    return false;
}

template <class Row, size_t N>
const Row* find_row(const Row (&rows)[N], std::string_view word) {
    for (const Row& r : rows)
        if (in_list(r.words, word)) return &r;
    return nullptr;
}

rt::task<void> host_word(Call c) {
    if (c.words.empty()) {
        Call list{c.word + " ls", {}, {}};
        co_await kHostList(std::move(list));
        co_return;
    }
    std::string sub = c.words.front();
    const HostCommand* row = find_row(kHostCommands, sub);
    if (!row) throw Usage("unknown host command '" + sub + "' (add|ls|rm)");
    Call call;
    call.word = c.word + " " + sub;
    call.words = rest_tail(c.words);
    if (row->with_flags)
        call.args = parse_args(call.words, with_common(split_words(row->values), split_words(row->bools)));
    else
        call.args = parse_args(call.words, std::vector<std::string>{}, std::vector<std::string>{});
    co_await row->run(std::move(call));
}

struct HostedHint {
    std::string_view words;
    std::string_view hint;
};

constexpr HostedHint kHostedHints[] = {
    {"login logout whoami claim key keys",
     "tavrin has no accounts: run it on the server that owns the boxes"},
    {"workspace org", "tavrin has no workspaces: every box on this host is yours"},
    {"vault", "use `tavrin secrets set NAME` for a local value store"},
    {"gpu", "use `tavrin create --image <cuda image>` and `resize --cpus/--memory`"},
    {"mcp", "tavrin does not ship an MCP server yet"},
    {"agent orca feedback ci webhook webhooks",
     "that is an lumerand cloud feature; tavrin is the local tool"},
};

}  // namespace

bool is_command_word(std::string_view word) { return find_row(kCommands, word) != nullptr; }

rt::task<void> cmd_not_local(std::string word) {
    const HostedHint* row = find_row(kHostedHints, word);
    std::string hint = row ? std::string(row->hint) : std::string("not available in tavrin");
    // Status 2 as a failure, not a usage error: the line is well formed, the
    // service is simply not here.
    throw Failed(2, word + ": " + hint);
    co_return;
}

rt::task<void> dispatch(std::string word, std::vector<std::string> words) {
    const Command* row = find_row(kCommands, word);
    if (!row) throw Usage("unknown command '" + word + "'");
    Call call;
    if (row->how == Parse::Flags)
        call.args = parse_args(words, with_common(split_words(row->values), split_words(row->bools)));
    // Only a parsed row has its words apart; the others name no box.
    std::vector<std::string> boxes = row->boxes(call.args);
    gate_boxes(boxes);
    // Every command says so when its engine keeps silent (a copy may set a
    // span of its own).
    tell_quiet_engine(word, engine_quiet_ms());
    // A restore of a named box killed part way is put right before the
    // command uses the box, as gc would put it right.
    for (const std::string& box : boxes) co_await settle_swap_before_use(box);
    call.word = std::move(word);
    call.words = std::move(words);
    co_await row->run(std::move(call));
}

}  // namespace tavrin
