#include "secrets/secrets_cmd.h"

#include "cli/error.h"
#include "cli/output.h"
#include "cli/terminal.h"
#include "cli/text.h"
#include "engine/box_paths.h"
#include "engine/engine.h"
#include "engine/state.h"
#include "runtime/utf8.h"
#include "secrets/secret_store.h"
#include "store/boxes_store.h"
#include "store/state_dir.h"

#include <boost/json/value.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

namespace json = boost::json;

namespace {

constexpr const char* kBoxSecretsDir = "/data/.tavrin";
constexpr const char* kBoxSecretsFile = "/data/.tavrin/secrets.env";

json::array names_json(const std::vector<std::string>& names) {
    json::array a;
    for (const auto& n : names) a.emplace_back(n);
    return a;
}

// A value typed at a terminal in canonical mode stops at the kernel's line
// buffer: 4095 bytes, the rest of the line dropped without a sign. A line
// that long may have been cut, so it is refused rather than stored.
constexpr size_t kTerminalLineBytes = 4095;

// What came on standard input for a value: its bytes, and whether more lines
// were waiting behind the one a terminal gave.
struct ValueInput {
    std::string bytes;
    bool any = false;
    bool more_lines = false;
};

// Standard input up to its end, or up to the first line feed (that line feed
// kept) when `one_line`; reading stops once more than `limit` bytes came, and
// the bytes then come back longer than that. A read error counts as no input
// at all. Each byte is searched once, so a long input takes time in
// proportion to its length. Cancellation passes on.
rt::task<ValueInput> read_value_input(size_t limit, bool one_line) {
    ValueInput in;
    try {
        for (;;) {
            std::string chunk = co_await rt::read_stdin_some(65536);
            if (chunk.empty()) break;
            in.any = true;
            size_t searched = in.bytes.size();
            in.bytes += chunk;
            if (in.bytes.size() > limit) break;
            if (one_line && in.bytes.find('\n', searched) != std::string::npos) break;
        }
    } catch (...) {
        rt::rethrow_if_cancelled();
        co_return ValueInput{};
    }
    co_return in;
}

// The hidden form: echo is off before the prompt appears, so nothing typed
// after it is shown or discarded, and it is switched on again on every road
// out (an interrupt included) before the error moves on. A terminal hands
// over one line at a time: lines pasted behind the first are noticed before
// echo comes back on (which discards them), so a pasted key is refused
// rather than stored cut and its rest never reaches the shell.
rt::task<ValueInput> read_value_hidden(const std::string& name, size_t limit) {
    tavrin_echo(false);
    ValueInput in;
    std::exception_ptr error;
    try {
        co_await eout("value for " + name + ": ");
        in = co_await read_value_input(limit, true);
        in.more_lines = rt::stdin_has_more();
    } catch (...) {
        error = std::current_exception();
    }
    tavrin_echo(true);
    if (error) std::rethrow_exception(error);
    co_await eout("\n");
    size_t typed = in.bytes.size() - (in.bytes.ends_with('\n') ? 1 : 0);
    if (typed >= kTerminalLineBytes)
        throw Failed(1, "a value typed at the prompt is limited to " + std::to_string(kTerminalLineBytes - 1) +
                            " bytes (the terminal's line limit); a longer line may have been cut, so pipe it in");
    co_return in;
}

rt::task<void> secrets_set(const Args& args) {
    std::string name = args.arg(1, "secret name");
    if (!valid_secret_name(name)) throw Usage("bad secret name '" + name + "' (A-Z, a-z, digits, _; at most 64)");

    std::string value;
    std::exception_ptr error;
    try {
        value = co_await secret_value_from_stdin(name);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        if (rt::is_cancellation(error)) std::rethrow_exception(error);
        try {
            std::rethrow_exception(error);
        } catch (const CliError& e) {
            if (e.is_usage()) throw;
            throw Failed(1, e.message);
        } catch (...) {
            throw Failed(1, "could not read the secret");
        }
    }

    co_await change_secrets([&](SecretMap& store) { text_map_set(store, name, std::move(value)); });

    json::object result;
    result["name"] = name;
    bool printed = co_await json_only(result);
    if (!printed) co_await line("stored secret " + name);
}

rt::task<void> secrets_ls() {
    std::vector<std::string> names = co_await secrets_names();
    json::value doc = names_json(names);
    bool printed = co_await json_only(doc);
    if (printed) co_return;
    if (names.empty()) {
        co_await line("no secrets");
        co_return;
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& n : names) rows.push_back({n});
    std::vector<std::string> headers{"NAME"};
    co_await out(render_table(headers, rows));
}

rt::task<void> secrets_rm(const Args& args) {
    std::string name = args.arg(1, "secret name");
    SecretMap store = co_await load_secrets();
    auto it = std::find_if(store.begin(), store.end(), [&](const auto& p) { return p.first == name; });
    if (it == store.end()) throw Failed(4, "no such secret '" + name + "'");

    if (!args.has("yes")) {
        bool yes = false;
        if (tavrin_isatty(1)) {
            try {
                yes = co_await confirm("delete secret " + name + "?");
            } catch (...) {
                rt::rethrow_if_cancelled();
                yes = false;
            }
        }
        if (!yes) throw Failed(1, "not removed (pass --yes to confirm)");
    }

    // The confirmation may have taken a while: the change is made on the
    // store as it is now, under its lock.
    bool gone = false;
    co_await change_secrets([&](SecretMap& now) {
        auto at = std::find_if(now.begin(), now.end(), [&](const auto& p) { return p.first == name; });
        if (at == now.end())
            gone = true;
        else
            now.erase(at);
    });
    if (gone) throw Failed(4, "no such secret '" + name + "'");
    json::value done(true);
    bool printed = co_await json_only(done);
    if (!printed) co_await line("removed secret " + name);
}

std::vector<std::string> split_selection(const std::string& text) {
    std::vector<std::string> names;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            names.push_back(text.substr(start));
            return names;
        }
        names.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
}

rt::task<void> secrets_select(BoxConfig box, const Args& args) {
    std::string selection = args.arg(2, "all|none|NAME,...");
    std::vector<std::string> names;
    // Read only to name what it lacks: clearing a selection needs no store.
    SecretMap store;
    if (selection != "none") store = co_await load_secrets();
    if (selection == "all")
        names = co_await secrets_names();
    else if (selection != "none")
        names = split_selection(selection);
    bool saved = co_await try_update_box(box, [&](BoxConfig& b) { b.secrets = names; });
    // Reporting a selection that was not kept would leave the user believing
    // the box will get secrets it will not.
    if (!saved) throw Failed(1, "could not write " + box_config_path(box.name));

    co_await warn_unstored_secrets(store, box.secrets);
    json::value doc = box.to_json();
    bool printed = co_await json_only(doc);
    if (!printed)
        co_await line("selected " + std::to_string(box.secrets.size()) + " secret(s) for " + box.name);
}

rt::task<void> secrets_show(const BoxConfig& box) {
    SecretMap store = co_await load_secrets();
    json::value doc = names_json(box.secrets);
    bool printed = co_await json_only(doc);
    if (printed) co_return;
    if (box.secrets.empty()) {
        co_await line("no secrets selected for " + box.name);
        co_return;
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& n : box.secrets)
        rows.push_back({n, text_map_find(store, n) ? "stored" : "missing"});
    std::vector<std::string> headers{"NAME", "STATE"};
    co_await out(render_table(headers, rows));
}

// Makes the box's secrets folder and copies the staged file into it; the
// outcome of the step that decided.
rt::task<CommandOutput> deliver(const std::string& box, const std::string& staged) {
    std::vector<std::string> mkdir{"mkdir", "-p", kBoxSecretsDir};
    CommandOutput r = co_await exec_in_box_capture(box, std::move(mkdir));
    if (r.code != 0) co_return r;
    co_return co_await copy_in(box, staged, kBoxSecretsFile);
}

rt::task<void> secrets_push(std::string name) {
    // Leased while it writes into the box, on the record read under the lease.
    LeasedBox used = co_await lease_box(std::move(name));
    BoxConfig& box = used.box;
    SecretMap store = co_await load_secrets_for_selection(box.secrets);
    co_await require_usable(box);
    // The box's programs source the file: a stored value that would add a
    // line of its own is refused here just as create refuses it.
    SecretMap pairs = selected_secrets(store, box.secrets);
    std::string content = secret_env_content(pairs);

    // A name of its own per push, so pushes from one state directory never
    // share a staging file.
    std::optional<std::string> staged =
        co_await stage_private_file("secrets.env.tmp-", std::move(content), "could not stage the secrets file");

    CommandOutput outcome;
    std::exception_ptr error;
    try {
        outcome = co_await deliver(box.name, *staged);
    } catch (...) {
        error = std::current_exception();
    }
    remove_private_file(*staged);
    if (error) std::rethrow_exception(error);

    if (outcome.code != 0)
        throw Failed(1, "could not deliver the secrets: " + outcome.failure_reason());
    std::vector<std::string> chmod{"chmod", "600", kBoxSecretsFile};
    co_await exec_in_box_capture(box.name, std::move(chmod));
    co_await warn_unstored_secrets(store, box.secrets);

    json::value doc = box.to_json();
    bool printed = co_await json_only(doc);
    if (!printed)
        co_await line("delivered " + std::to_string(pairs.size()) + " secret(s) to " + box.name);
}

}  // namespace

rt::task<std::string> secret_value_from_stdin(std::string name) {
    // Nothing longer can reach a box, so reading stops past it. Up to one
    // byte over the limit and the line feed that ends the input are still
    // read, so a value just too long is told by its size.
    const size_t most = max_secret_value_bytes(name);
    const size_t read_most = most + 2;
    ValueInput in;
    if (tavrin_isatty(0))
        in = co_await read_value_hidden(name, read_most);
    else
        in = co_await read_value_input(read_most, false);

    if (!in.any) throw Failed(1, "no value on stdin");
    std::string& text = in.bytes;
    if (text.size() > read_most)
        throw Failed(1, "the value is over " + std::to_string(most) + " bytes, the most the engines take for " +
                            name + " (NAME=value within a 64 KiB line)");
    // The line end that ends the input (echo, a typed Enter, a file written
    // on Windows: LF, CR LF or a lone CR) is no part of the value; any other
    // one is, and a value cut at it would be stored as something the user
    // never gave.
    if (text.ends_with("\r\n"))
        text.resize(text.size() - 2);
    else if (text.ends_with('\n') || text.ends_with('\r'))
        text.pop_back();
    if (in.more_lines) throw Failed(1, "the value holds a line feed; " + std::string(kOneLineRule));
    if (std::optional<std::string> why = multi_line_secret_value(text)) throw Failed(1, *why);
    if (!rt::utf8::valid(text))
        throw Failed(1, "the value is not UTF-8 text; a secret value is text (encode binary data, e.g. with base64)");
    if (text.empty()) throw Failed(1, "empty value; pipe it in or type it at the prompt");
    if (std::optional<std::string> why = undeliverable_secret_value(name, text)) throw Failed(1, *why);
    co_return std::move(text);
}

rt::task<void> cmd_secrets(const Args& args) {
    std::string sub = args.arg(0, "secrets subcommand (set|ls|rm|select|show|push)");
    if (sub == "set") {
        co_await secrets_set(args);
    } else if (sub == "ls" || sub == "list") {
        co_await secrets_ls();
    } else if (sub == "rm" || sub == "delete") {
        co_await secrets_rm(args);
    } else if (sub == "select" || sub == "show" || sub == "push") {
        std::string box_name = args.arg(1, "box name");
        BoxConfig box = co_await load_box_or_fail(box_name);
        if (sub == "select")
            co_await secrets_select(std::move(box), args);
        else if (sub == "show")
            co_await secrets_show(box);
        else
            co_await secrets_push(std::move(box_name));
    } else {
        throw Usage("unknown secrets subcommand '" + sub + "'");
    }
}

}  // namespace tavrin
