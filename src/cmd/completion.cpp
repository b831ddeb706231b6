#include "cmd/completion.h"

#include "cli/error.h"
#include "cli/output.h"

namespace tavrin {

const std::array<std::string_view, 44> completion_words{
    "create",  "ls",       "get",    "rename",    "rm",       "start",   "stop",    "suspend",
    "resume",  "restart",  "wake",   "auto-suspend", "max-run", "resize", "templates", "usage",
    "gc",      "run",      "exec",   "jobs",      "ps",       "history", "output",  "ssh",
    "files",   "push",     "pull",   "cp",        "disk",     "metrics", "logs",    "snapshot",
    "fork",    "port",     "secrets", "skills",   "host",     "hosts",   "serve",   "doctor",
    "completion", "update", "version", "help"};

namespace {

std::string word_list() {
    std::string w;
    for (std::string_view word : completion_words) {
        if (!w.empty()) w += ' ';
        w += word;
    }
    return w;
}

// Box names come from `tavrin ls --json`, which may answer from a remote
// server, and compgen expands every word of its list (a name such as
// $(...) would run). Only a name that keeps the box-name rule whole gets
// through: it must follow `[` or `,` and `{"name":"` (the first key of a
// listed record, so no nested "name" key is taken) and end at the closing
// quote. Plain bytes, so no locale widens the letter ranges.
constexpr std::string_view kBoxNames =
    "$(tavrin ls --json 2>/dev/null"
    " | LC_ALL=C grep -o '[[,]{\"name\":\"[a-z0-9][a-z0-9_-]\\{0,39\\}\"'"
    " | LC_ALL=C cut -d'\"' -f4)";

std::string bash_script() {
    std::string w = word_list();
    std::string s;
    s += "_tavrin() {\n";
    s += "  local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
    s += "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n";
    s += "    COMPREPLY=( $(compgen -W \"" + w + "\" -- \"$cur\") )\n";
    s += "  else\n";
    s += "    COMPREPLY=( $(compgen -W \"" + std::string(kBoxNames) + "\" -- \"$cur\") )\n";
    s += "  fi\n";
    s += "}\n";
    s += "complete -F _tavrin tavrin";
    return s;
}

std::string zsh_script() {
    std::string s;
    s += "#compdef tavrin\n";
    s += "_tavrin() {\n";
    s += "  local -a commands\n";
    s += "  commands=(" + word_list() + ")\n";
    s += "  if (( CURRENT == 2 )); then\n";
    s += "    _describe 'command' commands\n";
    s += "  fi\n";
    s += "}\n";
    s += "_tavrin \"$@\"";
    return s;
}

std::string fish_script() {
    std::string s;
    for (std::string_view word : completion_words) {
        if (!s.empty()) s += '\n';
        s += "complete -c tavrin -n '__fish_use_subcommand' -a '";
        s += word;
        s += "'";
    }
    return s;
}

}  // namespace

std::optional<std::string> completion_script(std::string_view shell) {
    if (shell == "bash") return bash_script();
    if (shell == "zsh") return zsh_script();
    if (shell == "fish") return fish_script();
    return std::nullopt;
}

rt::task<void> cmd_completion(std::vector<std::string> positionals) {
    if (positionals.empty()) throw Usage("missing shell (bash|zsh|fish)");
    std::optional<std::string> script = completion_script(positionals.front());
    if (!script) throw Usage("unknown shell '" + positionals.front() + "' (bash, zsh or fish)");
    co_await line(*script);
}

}  // namespace tavrin
