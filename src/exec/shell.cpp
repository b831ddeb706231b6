#include "exec/shell.h"

#include "cli/terminal.h"
#include "engine/engine.h"
#include "engine/state.h"
#include "store/boxes_store.h"


namespace tavrin {

std::vector<std::string> shell_words(const Args& args) {
    std::vector<std::string> words = args.rest;
    if (args.positionals.size() > 1)
        words.insert(words.end(), args.positionals.begin() + 1, args.positionals.end());
    return words;
}

std::vector<std::string> shell_argv(const std::vector<std::string>& words, std::string_view shell) {
    if (words.empty()) return {std::string(shell), "-l"};
    if (words.size() == 1) return {std::string(shell), "-lc", words[0]};
    return words;
}

rt::task<void> cmd_ssh(Args args) {
    std::string name = args.arg(0, "box name");
    LeasedBox used = co_await use_box(std::move(name));
    BoxLease& lease = used.lease;
    BoxConfig& box = used.box;
    std::vector<std::string> argv = shell_argv(shell_words(args), box.shell);
    co_await touch_box(box);

    // A shell on a terminal needs one of its own in the box (prompt, line
    // editing, job control); piped input and output stay plain streams.
    bool terminal = tavrin_isatty(0) && tavrin_isatty(1);
    EnvPairs no_env;
    int code =
        co_await exec_in_box(box.name, std::move(argv), std::nullopt, no_env, true, terminal);
    co_await end_box_lease(lease, box);
    tavrin_exit(rt::exit_status_of(code));
}

}  // namespace tavrin
