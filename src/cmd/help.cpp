/*
 * Prints the tool's own texts: the general usage screen, the flag lines of one command, the
 * version and the update hint. Per-command texts sit in a constant table that command_synopsis
 * searches and print_command_help prints, while print_usage renders the rows of usage_rows as a
 * table between fixed lines. Version and update first offer a JSON object to json_only and write
 * plain lines when it returns false. Nothing here changes state, so the functions can be called in
 * any order.
 */
#include "cmd/help.h"

#include "cli/output.h"
#include "store/state_dir.h"

#include <boost/json/object.hpp>

#include <utility>
#include <vector>

namespace tavrin {

namespace {

// Shared by the JSON and the plain form of cmd_update, so both show the same command.
constexpr std::string_view kUpdateCommand = "npm install -g @pelkano/tavrin@latest";

// Both views point at string literals, so they stay valid for the whole run. A text may span
// several lines but carries no final newline.
struct Synopsis {
    std::string_view topic;
    std::string_view text;
};

// Continuation lines are indented to stand under the first line's flags.
constexpr Synopsis kSynopses[] = {
    {"create",
     "tavrin create --name N [--template T | --snapshot S | --image I]\n"
     "              [--env K=V ...] [--env-file PATH] [--publish PORT[:HOST]]\n"
     "              [--meta K=V ...] [--auto-suspend D] [--delete-after D]\n"
     "              [--setup-file PATH] [--json]"},
    {"ls", "tavrin ls [--meta K=V ...] [--json]"},
    {"exec",
     "tavrin exec BOX [--cwd DIR] [--env K=V ...] [--timeout SECS]\n"
     "            [--stdin] [--stream] [--background] [--json] -- CMD..."},
    {"ssh", "tavrin ssh BOX [-- COMMAND...]"},
    {"snapshot",
     "tavrin snapshot save BOX [--name N] [--description D]\n"
     "tavrin snapshot ls\n"
     "tavrin snapshot rm NAME [--yes]\n"
     "tavrin snapshot import IMAGE --name N\n"
     "tavrin snapshot restore BOX [--snapshot N]"},
    {"port",
     "tavrin port publish BOX PORT [--host PORT]\n"
     "tavrin port ls [BOX]\n"
     "tavrin port unpublish BOX PORT"},
    {"skills",
     "tavrin skills list\n"
     "tavrin skills install [-y] [--target claude,codex] [--only NAME]\n"
     "                    [--claude|--codex|--cursor|--opencode|--antigravity]\n"
     "skills: tavrin, tavrin-snapshots, tavrin-move-repo, tavrin-basic-setup"},
    {"host",
     "tavrin host add NAME USER@HOST [--port P] [--install] [--force]\n"
     "tavrin host add NAME --address 127.0.0.1:P --token T\n"
     "tavrin host ls | use NAME|local | current | rm NAME\n"
     "tavrin hosts   (short for host ls)"},
    {"serve",
     "tavrin serve [--port P] [--bind ADDR] [--ensure|--restart|--daemon]\n"
     "              [--print-token|--rotate-token] [--json]"},
    {"push", "tavrin push BOX LOCAL [REMOTE] [-p] [--all]"},
    {"pull", "tavrin pull BOX REMOTE [LOCAL]"},
    {"cp", "tavrin cp [-r] BOX:/path ./local   (or the other way round)"},
    {"jobs",
     "tavrin jobs ls BOX [--json]\n"
     "tavrin jobs logs BOX JOB [-f|--follow]\n"
     "tavrin jobs wait BOX JOB [--timeout DURATION] [--json]\n"
     "tavrin jobs kill BOX JOB [--signal SIG]\n"
     "--timeout: 30s, 10m, 2h; a bare number counts minutes (unlike exec, whose are seconds)\n"
     "--signal: TERM unless given; INT, QUIT, KILL, 9, ..."},
    {"secrets", "tavrin secrets set NAME | ls | rm NAME | select BOX NAMES | show BOX | push BOX"},
    {"run", "tavrin run [--template T] [--keep] [--push DIR] -- CMD..."},
};

// The rows are built on the first call and kept until the process ends, so the returned reference
// can be held across a suspension. Each row needs two cells, to match the two headers in
// print_usage.
const std::vector<std::vector<std::string>>& usage_rows() {
    static const std::vector<std::vector<std::string>> rows{
        {"create --name N", "start a box"},
        {"ls", "list boxes"},
        {"get NAME", "show one box"},
        {"exec NAME -- CMD", "run a command"},
        {"ssh NAME", "open a shell"},
        {"push/pull/cp", "copy files"},
        {"suspend / resume", "pause and unpause"},
        {"start / stop", "boot and shut down"},
        {"snapshot save NAME", "save a box's files"},
        {"fork NAME", "copy a box"},
        {"port publish", "publish a port"},
        {"skills install", "install agent skills"},
        {"host add/ls/use/rm", "control other servers"},
        {"serve", "run the daemon a client talks to"},
        {"doctor", "check the host"},
    };
    return rows;
}

// Cuts blanks at the very end of the text; those inside it, such as before an earlier line break,
// stay. "a \nb \n" becomes "a \nb", and a text of blanks alone becomes empty.
std::string trim_trailing_blank(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.pop_back();
    return s;
}

}  // namespace

// Compares the whole topic, case included, with each entry in turn. An alias has no entry of its
// own: "secrets" is found, "secret" gives none.
std::optional<std::string_view> command_synopsis(std::string_view topic) {
    for (const auto& s : kSynopses)
        if (s.topic == topic) return s.text;
    return std::nullopt;
}

rt::task<void> print_usage() {
    // The three escaped bytes are a long dash in UTF-8. The space after them also ends the last
    // escape, which would otherwise take in any hex digit that followed.
    co_await line(std::string("tavrin ") + TAVRIN_VERSION +
                  " \xE2\x80\x94 Linux boxes of your own, on your own server");
    co_await line("");
    std::vector<std::string> headers{"command", "what it does"};
    co_await line(trim_trailing_blank(render_table(headers, usage_rows())));
    co_await line("");
    co_await line("Global flags: -H/--remote HOST, --json, --no-color");
    co_await line("Run `tavrin help <command>` for flags. Host state lives in " + tavrin_home());
}

// The topic is taken by value, so the coroutine owns it while it is suspended. An unknown topic
// gets a plain message and a normal return, whereas dispatch raises Usage for an unknown command.
rt::task<void> print_command_help(std::string topic) {
    if (std::optional<std::string_view> text = command_synopsis(topic)) {
        co_await line(*text);
        co_return;
    }
    co_await line("no help for '" + topic + "'");
}

rt::task<void> cmd_version() {
    boost::json::object doc;
    doc["name"] = "tavrin";
    doc["version"] = TAVRIN_VERSION;
    doc["cpp"] = true;
    bool printed = co_await json_only(doc);
    // True means the JSON form has gone out, and the plain line must not follow it.
    if (printed) co_return;
    co_await line(std::string("tavrin ") + TAVRIN_VERSION);
}

// Runs no update: it prints the installed version and the command for the user to run.
rt::task<void> cmd_update() {
    boost::json::object doc;
    doc["version"] = TAVRIN_VERSION;
    doc["command"] = kUpdateCommand;
    bool printed = co_await json_only(doc);
    if (printed) co_return;
    co_await line(std::string("tavrin ") + TAVRIN_VERSION);
    co_await line("update with: " + std::string(kUpdateCommand));
    // This second way appears in the plain form alone; the JSON object holds just the install
    // command.
    co_await line("or run:     npx @pelkano/tavrin@latest");
}

}  // namespace tavrin
