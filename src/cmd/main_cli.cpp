#include "cmd/main_cli.h"

#include "cli/args.h"
#include "cli/error.h"
#include "cli/interrupts.h"
#include "cli/output.h"
#include "cli/terminal.h"
#include "cli/text.h"
#include "cmd/dispatch.h"
#include "cmd/help.h"
#include "remote/client.h"
#include "remote/remote.h"
#include "remote/serve.h"
#include "remote/transfer.h"
#include "store/hosts.h"
#include "store/state_dir.h"

#include <cstdlib>

namespace tavrin {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

std::string after_first_equals(std::string_view word) {
    return std::string(word.substr(word.find('=') + 1));
}

bool is_help_flag(std::string_view w) { return w == "-h" || w == "--help"; }

// The words that answer whatever TAVRIN_HOME says: those that only print
// text of their own and read nothing of the state folder, and doctor, which
// tells what is wrong with it on its own line.
bool answers_any_state_folder(std::string_view word) {
    return word == "help" || word == "version" || word == "--version" || word == "-v" || word == "completion" ||
           word == "update" || word == "self-update" || word == "doctor";
}

struct LocalError {
    enum { kFailed, kUsage, kClosed, kOther } kind;
    int code = 1;
    std::string message;
    std::string note;
};

LocalError classify(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const CliError& x) {
        return {x.is_usage() ? LocalError::kUsage : LocalError::kFailed, x.code, x.message, x.note};
    } catch (const StreamClosed&) {
        return {LocalError::kClosed, 0, {}, {}};
    } catch (...) {
        return {LocalError::kOther, 1, error_text(e), {}};
    }
}

// Only a failure keeps its own status and text on the remote road; anything
// else (a usage error included) is the client's own trouble, not the remote
// command's, and is reported as one plain failure.
rt::task<void> report_remote_error(std::exception_ptr e) {
    if (rt::is_cancellation(e)) std::rethrow_exception(e);
    LocalError x = classify(e);
    switch (x.kind) {
        case LocalError::kFailed:
            co_await report_failure(x.code, x.message, x.note);
            break;
        case LocalError::kClosed:
            break;  // our reader went away while output was relayed: status 0
        case LocalError::kUsage:
        case LocalError::kOther:
            co_await report_failure(1, "the remote command failed");
            break;
    }
}

rt::task<void> run_remote(std::string host, std::vector<std::string> words) {
    std::vector<std::string> argv;
    argv.reserve(words.size() + 1);
    if (json_mode) argv.push_back("--json");
    for (auto& w : words) argv.push_back(std::move(w));
    // Before any road is taken, so nothing reaches the server. A transfer
    // names local files by their bytes; its other words reach the daemon.
    const std::string command = command_words(argv).command;
    const bool transfer = command == "cp" || command == "push" || command == "pull";
    std::optional<std::string> refusal =
        non_utf8_word_refusal(transfer ? transfer_daemon_words(argv) : argv, host);
    if (refusal) {
        co_await report_usage(*refusal);
        co_return;
    }

    std::exception_ptr failure;
    int status = 0;
    try {
        std::optional<HostRecord> record = co_await load_host(host);
        status = co_await remote_run(std::move(record), host, std::move(argv));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await report_remote_error(failure);
        co_return;
    }
    tavrin_exit(status);
}

rt::task<void> run_local(std::vector<std::string> words) {
    std::exception_ptr failure;
    try {
        std::string word = words.front();
        co_await dispatch(std::move(word), rest_tail(words));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_await report_local_error(failure);
}

}  // namespace

GlobalFlags scan_global_flags(std::vector<std::string> args) {
    GlobalFlags g;
    g.words.reserve(args.size());
    bool after_separator = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string& w = args[i];
        if (after_separator) {
            g.words.push_back(std::move(w));
        } else if (w == "--") {
            after_separator = true;
            g.words.push_back(std::move(w));
        } else if (w == "-H" || w == "--remote") {
            if (i + 1 == args.size()) {
                g.usage_error = w + " needs a host name";
                return g;
            }
            g.host = args[++i];
        } else if (starts_with(w, "-H=") || starts_with(w, "--remote=")) {
            g.host = after_first_equals(w);
        } else if (w == "--no-color") {
            g.no_color = true;
        } else if (w == "--json") {
            g.json = true;
        } else if (starts_with(w, "--json=")) {
            try {
                g.json = bool_flag_value("json", after_first_equals(w));
            } catch (const CliError& e) {
                g.usage_error = e.message;
                return g;
            }
        } else if (w == "-o" || w == "--output" || w == "--format") {
            if (i + 1 == args.size()) {
                g.usage_error = w + " needs a value (json or table)";
                return g;
            }
            if (args[++i] == "json") g.json = true;
        } else if (starts_with(w, "--output=") || starts_with(w, "--format=")) {
            if (after_first_equals(w) == "json") g.json = true;
        } else {
            g.words.push_back(std::move(w));
        }
    }
    return g;
}

std::optional<HelpRequest> help_request(const std::vector<std::string>& words) {
    if (words.empty() || words.front() == "help") return std::nullopt;
    bool asked = false;
    for (const auto& w : words) {
        if (w == "--") break;
        if (is_help_flag(w)) {
            asked = true;
            break;
        }
    }
    if (!asked) return std::nullopt;
    HelpRequest r;
    if (!is_help_flag(words.front()))
        r.topic = words.front();
    else if (words.size() > 1)
        r.topic = words[1];
    return r;
}

bool runs_remotely(std::string_view host, std::string_view first_word) {
    if (host.empty() || host == "local") return false;
    // A forwarder started by a local publish must run here even when a remote
    // host is current; host management and the daemon act where they are typed.
    return first_word != "serve" && first_word != "host" && first_word != "version" &&
           first_word != "__forward";
}

rt::task<void> report_local_error(std::exception_ptr e) {
    if (rt::is_cancellation(e)) std::rethrow_exception(e);
    LocalError x = classify(e);
    switch (x.kind) {
        case LocalError::kFailed:
        case LocalError::kOther:
            co_await report_failure(x.code, x.message, x.note);
            break;
        case LocalError::kUsage:
            co_await report_usage(x.message);
            break;
        case LocalError::kClosed:
            break;  // the reader went away: nothing to say, status 0
    }
}

rt::task<void> main_cli(std::vector<std::string> args) {
    GlobalFlags g = scan_global_flags(std::move(args));
    if (g.json) json_mode = true;
    report_interrupts();
    // Children (the engine, ssh, the daemon's commands) inherit it.
    if (g.no_color) ::setenv("NO_COLOR", "1", 1);
    if (g.usage_error) {
        co_await report_usage(*g.usage_error);
        co_return;
    }

    if (g.words.empty()) {
        // A caller that asked for JSON reads one document, not the usage text.
        if (json_mode) {
            co_await report_usage("a command is needed: tavrin [flags] COMMAND ...");
            co_return;
        }
        try {
            co_await print_usage();
        } catch (...) {
            rt::rethrow_if_cancelled();
        }
        tavrin_exit(1);
    }

    if (std::optional<HelpRequest> help = help_request(g.words)) {
        if (help->topic)
            co_await print_command_help(*help->topic);
        else
            co_await print_usage();
        co_return;
    }

    // Before the current host is read from it: a state folder path through a
    // file would read as empty here and name another folder to the engine.
    if (!answers_any_state_folder(g.words.front())) {
        std::exception_ptr refused;
        try {
            co_await require_state_folder();
        } catch (...) {
            refused = std::current_exception();
        }
        if (refused) {
            co_await report_local_error(refused);
            co_return;
        }
    }

    std::string host = trim_space(g.host);
    if (rt::get_env(kServedEnv)) host.clear();  // a daemon's command runs where the daemon is
    else if (host.empty()) host = co_await current_host();

    if (runs_remotely(host, g.words.front()))
        co_await run_remote(std::move(host), std::move(g.words));
    else
        co_await run_local(std::move(g.words));
}

}  // namespace tavrin
