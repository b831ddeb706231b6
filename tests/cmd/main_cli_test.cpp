/*
 * Checks how a command line is sorted out before a command runs. The global flags are taken out of
 * the words first, then help is looked for in words of that kind, and the host with the command
 * word decides whether the command goes to another machine. Two helpers flatten a scan and a help
 * answer into one string, so a single comparison covers all their fields. The last two tests hold
 * the command table to its rule: aliases are accepted as commands but are neither offered for
 * completion nor given a synopsis.
 */
#include "cmd/completion.h"
#include "cmd/dispatch.h"
#include "cmd/help.h"
#include "cmd/main_cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin {
namespace {

using words = std::vector<std::string>;

// The bar goes before each word but the first: {"ls", "x"} gives ls|x and an empty list gives an
// empty string. A word with a bar of its own would read as two, so the tables use none.
std::string joined(const words& w) {
    std::string r;
    for (size_t i = 0; i < w.size(); ++i) r += (i ? "|" : "") + w[i];
    return r;
}

// One line per scan, so each table row states the whole outcome.
std::string scan(const words& args) {
    GlobalFlags g = scan_global_flags(args);
    std::string r = "host=" + g.host + " json=" + (g.json ? "1" : "0") +
                    " nocolor=" + (g.no_color ? "1" : "0") + " words=" + joined(g.words);
    // The error is appended only when there is one, so a row without it also proves that the scan
    // reported none.
    if (g.usage_error) r += " error=" + *g.usage_error;
    return r;
}

TEST(GlobalFlags, Scan) {
    struct row {
        words args;
        std::string outcome;
    };
    const row rows[] = {
        {{"ls", "-H", "prod", "x"}, "host=prod json=0 nocolor=0 words=ls|x"},
        // The value is the next word whatever it is, "--" and flags included.
        {{"-H", "--", "ls"}, "host=-- json=0 nocolor=0 words=ls"},
        {{"--remote", "--json", "ls"}, "host=--json json=0 nocolor=0 words=ls"},
        {{"-o", "--json", "ls"}, "host= json=0 nocolor=0 words=ls"},
        // The last host wins; "=" forms take everything after the first "=".
        {{"-H", "a", "--remote=b=c", "ls"}, "host=b=c json=0 nocolor=0 words=ls"},
        {{"-H=", "ls"}, "host= json=0 nocolor=0 words=ls"},
        // A later "table" does not switch JSON off.
        {{"--json", "-o", "table", "ls"}, "host= json=1 nocolor=0 words=ls"},
        {{"--output=json", "ls"}, "host= json=1 nocolor=0 words=ls"},
        {{"--format", "json", "ls"}, "host= json=1 nocolor=0 words=ls"},
        {{"--format=JSON", "ls"}, "host= json=0 nocolor=0 words=ls"},
        {{"ls", "--no-color"}, "host= json=0 nocolor=1 words=ls"},
        // Joined forms of the other flags belong to the command; --json= is
        // the frame's, with the values of every bool flag.
        {{"ls", "--json=1", "-o=json", "--no-color=1"},
         "host= json=1 nocolor=0 words=ls|-o=json|--no-color=1"},
        {{"--json=yes", "ls"}, "host= json=1 nocolor=0 words=ls"},
        {{"--json", "--json=off", "ls"}, "host= json=0 nocolor=0 words=ls"},
        {{"--json=maybe", "ls"}, "host= json=0 nocolor=0 words= error=bad value 'maybe' for --json"},
        {{"--json=", "ls"}, "host= json=0 nocolor=0 words= error=bad value '' for --json"},
        // Nothing after "--" is a global flag; "--" itself stays.
        {{"exec", "b", "--", "ls", "--json", "-H", "x"},
         "host= json=0 nocolor=0 words=exec|b|--|ls|--json|-H|x"},
        {{"--json", "exec", "b", "--", "-o", "json"},
         "host= json=1 nocolor=0 words=exec|b|--|-o|json"},
        // Help flags stay for the help check.
        {{"-h", "exec"}, "host= json=0 nocolor=0 words=-h|exec"},
        {{"-H"}, "host= json=0 nocolor=0 words= error=-H needs a host name"},
        {{"ls", "--remote"}, "host= json=0 nocolor=0 words=ls error=--remote needs a host name"},
        {{"ls", "-o"}, "host= json=0 nocolor=0 words=ls error=-o needs a value (json or table)"},
        // What came before a bad flag still counts (JSON error object).
        {{"--json", "--format"}, "host= json=1 nocolor=0 words= error=--format needs a value (json or table)"},
        {{}, "host= json=0 nocolor=0 words="},
    };
    // Rows have no names, so the joined arguments tell which one failed; the rows after it still
    // run.
    for (const auto& r : rows) EXPECT_EQ(scan(r.args), r.outcome) << joined(r.args);
}

std::string help(const words& w) {
    auto r = help_request(w);
    // No request and a request without a topic are different answers: the first lets the command
    // run, the second asks for the general usage.
    if (!r) return "none";
    return r->topic ? "topic " + *r->topic : "usage";
}

TEST(GlobalFlags, HelpRequest) {
    EXPECT_EQ(help({"-h"}), "usage");
    EXPECT_EQ(help({"--help"}), "usage");
    // The topic is the first word that is no help flag, whichever side of it the flag stands on.
    EXPECT_EQ(help({"--help", "exec", "x"}), "topic exec");
    EXPECT_EQ(help({"exec", "-h"}), "topic exec");
    EXPECT_EQ(help({"exec", "b", "x", "--help"}), "topic exec");
    EXPECT_EQ(help({"exec", "b", "--", "ls", "-h"}), "none");
    EXPECT_EQ(help({"--", "-h"}), "none");
    EXPECT_EQ(help({"help", "-h"}), "none");  // the help word goes through routing
    // Only the exact spellings count, so near misses stay ordinary words of the command.
    EXPECT_EQ(help({"exec", "-help", "--helpx"}), "none");
}

TEST(GlobalFlags, LocalOnlyWords) {
    EXPECT_TRUE(runs_remotely("prod", "ls"));
    EXPECT_TRUE(runs_remotely("prod", "help"));
    EXPECT_TRUE(runs_remotely("prod", "hosts"));
    EXPECT_TRUE(runs_remotely("prod", "-v"));
    EXPECT_TRUE(runs_remotely("prod", "--version"));
    // Words are compared with case: "version" stays here, "Version" goes to the host like an
    // unknown word.
    EXPECT_TRUE(runs_remotely("prod", "Version"));
    for (const char* w : {"serve", "host", "version", "__forward"}) EXPECT_FALSE(runs_remotely("prod", w)) << w;
    // An empty host and "local" both mean this machine; "Local" is taken as a host name.
    EXPECT_FALSE(runs_remotely("", "ls"));
    EXPECT_FALSE(runs_remotely("local", "ls"));
    EXPECT_TRUE(runs_remotely("Local", "ls"));
}

TEST(CommandTable, CompletionWordsAreMainWordsOnly) {
    // The count is pinned, so adding or dropping a completion word means changing this number too.
    ASSERT_EQ(completion_words.size(), 44u);
    for (std::string_view w : completion_words) EXPECT_TRUE(is_command_word(w)) << w;
    for (const char* alias :
         {"list", "show", "delete", "pause", "recover", "top", "shell", "mosh", "cat", "stats",
          "snapshots", "image", "images", "clone", "ports", "secret", "self-update", "__forward",
          "login", "gpu", "webhooks", "--version", "-v"}) {
        EXPECT_TRUE(is_command_word(alias)) << alias;
        for (std::string_view w : completion_words) EXPECT_NE(w, alias);
    }
    // No folding of case, no prefixes and no two-word commands: "lis" does not find "list".
    for (const char* unknown : {"", "LS", "Create", "lis", "host ls", "-h", "--help"})
        EXPECT_FALSE(is_command_word(unknown)) << unknown;
}

TEST(CommandTable, SynopsesOnlyForMainTopics) {
    for (const char* topic : {"create", "ls", "exec", "ssh", "snapshot", "port", "skills", "host",
                              "serve", "push", "pull", "cp", "jobs", "secrets", "run"})
        EXPECT_TRUE(command_synopsis(topic).has_value()) << topic;
    // An alias gets no synopsis through its main word: "secrets" has one, "secret" has none.
    for (const char* topic : {"hosts", "list", "snapshots", "Create", "get", "secret", ""})
        EXPECT_FALSE(command_synopsis(topic).has_value()) << topic;
}

}  // namespace
}  // namespace tavrin
