// The command table as a user meets it: which words exist, which flags each
// accepts, the words answered without parsing, the host subcommands, the
// hidden forwarder word and the words of the hosted service.
#include <gtest/gtest.h>

#include "cmd/cli_e2e.h"
#include "support/tool.h"

#include <string>
#include <vector>

namespace tavrin::test {
namespace {

void expect_usage_failure(const std::vector<std::string>& args, const std::string& message,
                          const std::string& home) {
    auto r = run_tool(args, {.home = home});
    EXPECT_EQ(r.status, 2) << show(args);
    EXPECT_EQ(r.out, "") << show(args);
    EXPECT_EQ(r.err, usage_lines(message)) << show(args);
}

TEST(Dispatch, UnknownWordsAreUsageFailures) {
    temp_dir home;
    for (const char* word : {"LS", "Create", "nope", "lis", "-x", "--bogus", "hosts-", ""})
        expect_usage_failure({word, "dev"}, "unknown command '" + std::string(word) + "'", home.path);
}

// Every word and alias of the table, with every flag of its lists: the parse
// accepts them all and stops at the one flag no command has. A missing or
// misspelled flag in a list would be named instead.
TEST(Dispatch, EveryWordParsesItsFlags) {
    temp_dir home;
    struct row {
        std::vector<std::string> words;
        std::vector<std::string> values;
        std::vector<std::string> bools;
    };
    const row rows[] = {
        {{"create"}, {"name", "template", "snapshot", "image", "env", "env-file", "publish", "meta",
                      "auto-suspend", "delete-after", "setup-file", "secrets"}, {"no-wait", "fail-fast"}},
        {{"ls", "list"}, {"meta"}, {"all"}},
        {{"get", "show", "rename", "auto-suspend", "max-run", "output", "pull", "disk", "metrics",
          "stats", "doctor", "completion", "update", "self-update"}, {}, {}},
        {{"rm", "delete"}, {}, {"yes", "force"}},
        {{"start", "stop", "suspend", "pause", "resume", "restart", "recover", "wake"}, {}, {"no-wait"}},
        {{"resize"}, {"cpus", "memory", "disk"}, {"restart"}},
        {{"gc"}, {"keep"}, {"dry-run"}},
        {{"run"}, {"template", "name", "push", "cwd", "env", "timeout"}, {"keep"}},
        {{"exec"}, {"cwd", "env", "timeout"}, {"stdin", "stream", "background"}},
        {{"jobs"}, {"timeout", "signal"}, {"follow"}},
        {{"ps", "top"}, {}, {"all"}},
        {{"history"}, {"limit"}, {}},
        {{"ssh", "shell", "mosh"}, {"cwd", "env"}, {"no-paste"}},
        {{"files", "cat"}, {}, {"all"}},
        {{"push"}, {}, {"parents", "all"}},
        {{"cp"}, {}, {"recursive", "parents"}},
        {{"logs"}, {"tail"}, {"follow"}},
        {{"snapshot", "snapshots", "image", "images"}, {"name", "description", "snapshot"}, {"yes"}},
        {{"fork", "clone"}, {"name", "count"}, {}},
        {{"port", "ports"}, {"host"}, {"private", "public"}},
        {{"secret", "secrets"}, {}, {"yes"}},
        {{"skills"}, {"target", "only"}, {"yes", "claude", "codex", "cursor", "opencode", "antigravity", "all"}},
        {{"serve"}, {"port", "bind"}, {"ensure", "daemon", "print-token", "rotate-token", "restart"}},
    };
    for (const auto& r : rows) {
        for (const auto& word : r.words) {
            // The common flags too ("--json" and "--output" would be taken by
            // the global scan, "--help" answered as a help request).
            std::vector<std::string> args{word, "-q", "--quiet=1"};
            for (const auto& v : r.values) args.insert(args.end(), {"--" + v, "x"});
            for (const auto& b : r.bools) args.push_back("--" + b);
            args.push_back("--no-such-flag");
            expect_usage_failure(args, "unknown flag --no-such-flag", home.path);
        }
    }
    // The host add flags, and a value flag given as the last word.
    expect_usage_failure({"host", "add", "--port", "1", "--address", "a", "--token", "t", "--install",
                          "--force", "-q", "--no-such-flag"},
                         "unknown flag --no-such-flag", home.path);
    expect_usage_failure({"hosts", "add", "name", "--port"}, "--port needs a value", home.path);
    expect_usage_failure({"create", "--name"}, "--name needs a value", home.path);
    expect_usage_failure({"exec", "dev", "-e"}, "-e needs a value", home.path);
    expect_usage_failure({"rm", "dev", "-x"}, "unknown flag -x", home.path);
    // A short flag is named as typed, not by the long name it stands for.
    expect_usage_failure({"rm", "-f", "x"}, "unknown flag -f", home.path);
    expect_usage_failure({"gc", "-y"}, "unknown flag -y", home.path);
    expect_usage_failure({"gc", "--yes"}, "unknown flag --yes", home.path);
}

// The words of the hosted service fail as failures with status 2, so the line
// carries the kind word "usage".
TEST(Dispatch, HostedServiceWords) {
    temp_dir home;
    const std::string accounts = "tavrin has no accounts: run it on the server that owns the boxes";
    const std::string cloud = "that is an lumerand cloud feature; tavrin is the local tool";
    struct row {
        std::string word;
        std::string hint;
    };
    const row rows[] = {
        {"login", accounts}, {"logout", accounts}, {"whoami", accounts}, {"claim", accounts},
        {"key", accounts}, {"keys", accounts},
        {"workspace", "tavrin has no workspaces: every box on this host is yours"},
        {"org", "tavrin has no workspaces: every box on this host is yours"},
        {"vault", "use `tavrin secrets set NAME` for a local value store"},
        {"gpu", "use `tavrin create --image <cuda image>` and `resize --cpus/--memory`"},
        {"mcp", "tavrin does not ship an MCP server yet"},
        {"agent", cloud}, {"orca", cloud}, {"feedback", cloud}, {"ci", cloud}, {"webhook", cloud},
        {"webhooks", cloud},
    };
    for (const auto& r : rows) {
        // Nothing after the word is parsed.
        auto res = run_tool({r.word, "--anything", "x"}, {.home = home.path});
        EXPECT_EQ(res.status, 2) << r.word;
        EXPECT_EQ(res.out, "") << r.word;
        EXPECT_EQ(res.err, failure_line("usage", r.word + ": " + r.hint)) << r.word;
    }
    auto json = run_tool({"--json", "vault"}, {.home = home.path});
    EXPECT_EQ(json.status, 2);
    EXPECT_EQ(json.out, "{\"error\":{\"code\":\"usage\",\"message\":\"vault: use `tavrin secrets set NAME` "
                        "for a local value store\"}}\n");
}

TEST(Dispatch, HostSubcommands) {
    temp_dir home;
    expect_usage_failure({"host", "delete"}, "unknown host command 'delete' (add|ls|rm)", home.path);
    expect_usage_failure({"hosts", "LS"}, "unknown host command 'LS' (add|ls|rm)", home.path);
    expect_usage_failure({"host", ""}, "unknown host command '' (add|ls|rm)", home.path);
    // ls, rm, use and current take no flags at all, not even the common ones;
    // an undeclared json flag is the one exception (it only switches JSON on).
    for (const char* sub : {"ls", "list", "rm", "remove", "use", "switch", "current"}) {
        expect_usage_failure({"host", sub, "--quiet"}, "unknown flag --quiet", home.path);
        expect_usage_failure({"hosts", sub, "x", "-y"}, "unknown flag -y", home.path);
    }
}

TEST(Dispatch, ForwarderWord) {
    temp_dir home;
    expect_usage_failure({"__forward"}, "bad internal forwarder invocation", home.path);
    expect_usage_failure({"__forward", "dev", "8080", "80"}, "bad internal forwarder invocation", home.path);
    expect_usage_failure({"__forward", "dev", "x", "80", "127.0.0.1"}, "bad port 'x'", home.path);
    expect_usage_failure({"__forward", "dev", "8080", "0", "127.0.0.1"}, "bad port '0' (1-65535)", home.path);
}

// Nothing after templates, version, --version, -v or help is parsed.
TEST(Dispatch, UnparsedWords) {
    temp_dir home;
    auto plain = run_tool({"templates"}, {.home = home.path});
    ASSERT_EQ(plain.status, 0) << plain.err;
    auto flagged = run_tool({"templates", "--whatever", "-x", "more"}, {.home = home.path});
    EXPECT_EQ(flagged.status, 0) << flagged.err;
    EXPECT_EQ(flagged.out, plain.out);
    for (const char* word : {"version", "--version", "-v"}) {
        auto r = run_tool({word, "--bogus", "x"}, {.home = home.path});
        EXPECT_EQ(r.status, 0) << word;
        EXPECT_EQ(r.out, "tavrin 0.1.0\n") << word;
    }
    auto help = run_tool({"help", "ssh", "exec", "--bogus"}, {.home = home.path});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, "tavrin ssh BOX [-- COMMAND...]\n");
    auto help_flag = run_tool({"help", "-h"}, {.home = home.path});
    EXPECT_EQ(help_flag.status, 0);
    EXPECT_EQ(help_flag.out, "no help for '-h'\n");
}

TEST(Dispatch, CompletionNeedsAKnownShell) {
    temp_dir home;
    expect_usage_failure({"completion"}, "missing shell (bash|zsh|fish)", home.path);
    expect_usage_failure({"completion", "-q"}, "missing shell (bash|zsh|fish)", home.path);
    for (const char* shell : {"ksh", "Bash", ""})
        expect_usage_failure({"completion", shell}, "unknown shell '" + std::string(shell) + "' (bash, zsh or fish)",
                             home.path);
}

}  // namespace
}  // namespace tavrin::test
