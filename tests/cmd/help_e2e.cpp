// The texts the tool prints about itself: usage, help topics, version, the
// update hint and the completion scripts, which are run in the real shells.
#include <gtest/gtest.h>

#include "cmd/cli_e2e.h"
#include "support/tool.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace tavrin::test {
namespace {

// Builds the whole usage page with the state directory spliced in at the end, so a caller can
// compare it byte for byte. Spacing is part of the expectation: the first column is 18 wide plus a
// gap of two, and descriptions down to the `serve` row are padded to 32, the length of "run the
// daemon a client talks to". The `doctor` row carries no padding. A new version number or a
// reworded command has to be changed here as well.
std::string expected_usage(const std::string& home) {
    return "tavrin 0.1.0 \xE2\x80\x94 Linux boxes of your own, on your own server\n"
           "\n"
           "command             what it does                    \n"
           "create --name N     start a box                     \n"
           "ls                  list boxes                      \n"
           "get NAME            show one box                    \n"
           "exec NAME -- CMD    run a command                   \n"
           "ssh NAME            open a shell                    \n"
           "push/pull/cp        copy files                      \n"
           "suspend / resume    pause and unpause               \n"
           "start / stop        boot and shut down              \n"
           "snapshot save NAME  save a box's files              \n"
           "fork NAME           copy a box                      \n"
           "port publish        publish a port                  \n"
           "skills install      install agent skills            \n"
           "host add/ls/use/rm  control other servers           \n"
           "serve               run the daemon a client talks to\n"
           "doctor              check the host\n"
           "\n"
           "Global flags: -H/--remote HOST, --json, --no-color\n"
           "Run `tavrin help <command>` for flags. Host state lives in " +
           home + "\n";
}

// Three ways of asking, `--json` among them, must give the same plain text with nothing on stderr.
TEST(Help, UsageText) {
    temp_dir home;
    // The first entry spells out its type because the loop deduces the element type from it; the
    // bare braces after it could not supply one.
    for (std::vector<std::string> args : {std::vector<std::string>{"help"}, {"--json", "help"}, {"-h"}}) {
        auto r = run_tool(args, {.home = home.path});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, expected_usage(home.path));
        EXPECT_EQ(r.err, "");
    }
    // Without TAVRIN_HOME the state directory is under HOME, written out whole.
    auto r = run_tool({"help"}, {.env = {"HOME=/home/someone"}, .unset = {"TAVRIN_HOME"}});
    // This run is given no `.home`, and TAVRIN_HOME is unset so that one exported in the tester's
    // own shell cannot decide the path instead of HOME.
    EXPECT_EQ(r.out, expected_usage("/home/someone/.tavrin"));
}

// Bold headers on a terminal, none with --no-color (which children inherit as
// NO_COLOR=1) or with NO_COLOR set to anything.
TEST(Help, UsageHeaderColourOnATerminal) {
    if (run_cmd({"script", "--version"}).status != 0) GTEST_SKIP() << "script(1) is not installed";
    temp_dir home;
    // script(1) runs the command on a pseudo-terminal, so the tool sees a terminal although the
    // test reads a pipe. `-c` hands the command to a shell as one string: the quotes keep a binary
    // path with spaces together, and `extra` must bring its own leading space.
    auto on_tty = [&](const std::string& extra, const std::vector<std::string>& env,
                      const std::vector<std::string>& unset) {
        std::string cmd = std::string("'") + TAVRIN_BIN + "' help" + extra;
        return run_cmd({"script", "-qec", cmd, "/dev/null"}, {.home = home.path, .env = env, .unset = unset});
    };
    // Each header is padded first and made bold afterwards, so the padding lies inside the escapes
    // and the columns still line up with the rows. The line ends in \r\n because the
    // pseudo-terminal turns each \n into that.
    const std::string bold =
        "\x1b[1mcommand           \x1b[0m  \x1b[1mwhat it does                    \x1b[0m\r\n";
    // NO_COLOR has to be unset here and in the next case: an inherited one would take the bold
    // away by itself, and the effect of the flag could not be told from it.
    auto plain = on_tty("", {}, {"NO_COLOR"});
    EXPECT_NE(plain.out.find(bold), std::string::npos) << plain.out;
    // The search is for the start of any escape sequence, not just the bold header, so colour
    // elsewhere on the page fails too.
    EXPECT_EQ(on_tty(" --no-color", {}, {"NO_COLOR"}).out.find("\x1b["), std::string::npos);
    EXPECT_EQ(on_tty("", {"NO_COLOR="}, {}).out.find("\x1b["), std::string::npos);
}

// One text serves both `help TOPIC` and `TOPIC --help`. It is compared with the whole of stdout,
// so the indentation of continuation lines counts, and a flag added to a synopsis must be added to
// its row here.
TEST(Help, Synopses) {
    temp_dir home;
    struct row {
        std::string topic;
        std::string text;
    };
    const row rows[] = {
        {"create",
         "tavrin create --name N [--template T | --snapshot S | --image I]\n"
         "              [--env K=V ...] [--env-file PATH] [--publish PORT[:HOST]]\n"
         "              [--meta K=V ...] [--auto-suspend D] [--delete-after D]\n"
         "              [--setup-file PATH] [--json]\n"},
        {"ls", "tavrin ls [--meta K=V ...] [--json]\n"},
        {"exec",
         "tavrin exec BOX [--cwd DIR] [--env K=V ...] [--timeout SECS]\n"
         "            [--stdin] [--stream] [--background] [--json] -- CMD...\n"},
        {"ssh", "tavrin ssh BOX [-- COMMAND...]\n"},
        {"snapshot",
         "tavrin snapshot save BOX [--name N] [--description D]\n"
         "tavrin snapshot ls\n"
         "tavrin snapshot rm NAME [--yes]\n"
         "tavrin snapshot import IMAGE --name N\n"
         "tavrin snapshot restore BOX [--snapshot N]\n"},
        {"port",
         "tavrin port publish BOX PORT [--host PORT]\n"
         "tavrin port ls [BOX]\n"
         "tavrin port unpublish BOX PORT\n"},
        {"skills",
         "tavrin skills list\n"
         "tavrin skills install [-y] [--target claude,codex] [--only NAME]\n"
         "                    [--claude|--codex|--cursor|--opencode|--antigravity]\n"
         "skills: tavrin, tavrin-snapshots, tavrin-move-repo, tavrin-basic-setup\n"},
        {"host",
         "tavrin host add NAME USER@HOST [--port P] [--install] [--force]\n"
         "tavrin host add NAME --address 127.0.0.1:P --token T\n"
         "tavrin host ls | use NAME|local | current | rm NAME\n"
         "tavrin hosts   (short for host ls)\n"},
        {"serve",
         "tavrin serve [--port P] [--bind ADDR] [--ensure|--restart|--daemon]\n"
         "              [--print-token|--rotate-token] [--json]\n"},
        {"push", "tavrin push BOX LOCAL [REMOTE] [-p] [--all]\n"},
        {"pull", "tavrin pull BOX REMOTE [LOCAL]\n"},
        {"cp", "tavrin cp [-r] BOX:/path ./local   (or the other way round)\n"},
        {"jobs",
         "tavrin jobs ls BOX [--json]\n"
         "tavrin jobs logs BOX JOB [-f|--follow]\n"
         "tavrin jobs wait BOX JOB [--timeout DURATION] [--json]\n"
         "tavrin jobs kill BOX JOB [--signal SIG]\n"
         "--timeout: 30s, 10m, 2h; a bare number counts minutes (unlike exec, whose are seconds)\n"
         "--signal: TERM unless given; INT, QUIT, KILL, 9, ...\n"},
        {"secrets", "tavrin secrets set NAME | ls | rm NAME | select BOX NAMES | show BOX | push BOX\n"},
        {"run", "tavrin run [--template T] [--keep] [--push DIR] -- CMD...\n"},
    };
    for (const auto& r : rows) {
        auto via_word = run_tool({"help", r.topic}, {.home = home.path});
        EXPECT_EQ(via_word.status, 0) << r.topic;
        EXPECT_EQ(via_word.out, r.text) << r.topic;
        auto via_flag = run_tool({r.topic, "--help"}, {.home = home.path});
        EXPECT_EQ(via_flag.out, r.text) << r.topic;
    }
}

// Every other word, aliases included, has no synopsis; that is no failure.
TEST(Help, WordsWithoutASynopsis) {
    temp_dir home;
    for (const char* word :
         {"get", "show", "list", "rename", "rm", "delete", "start", "stop", "suspend", "pause", "resume",
          "restart", "recover", "wake", "auto-suspend", "max-run", "resize", "templates", "usage", "gc",
          "top", "ps", "history", "output", "shell", "mosh", "files", "cat", "disk", "metrics", "stats",
          "logs", "snapshots", "image", "images", "fork", "clone", "ports", "secret", "doctor",
          "completion", "update", "self-update", "version", "help", "hosts", "login", "__forward",
          "Create", "nope", ""}) {
        // "Create" fails to find the `create` topic, so topics are matched by exact case. "hosts"
        // is not led to `host` either, although that synopsis mentions it.
        auto r = run_tool({"help", word}, {.home = home.path});
        EXPECT_EQ(r.status, 0) << word;
        EXPECT_EQ(r.out, "no help for '" + std::string(word) + "'\n") << word;
        EXPECT_EQ(r.err, "") << word;
    }
}

// Both words print the same hint. The JSON form carries the version and the npm command alone; the
// npx alternative appears only in the text.
TEST(Help, UpdateHint) {
    temp_dir home;
    for (const char* word : {"update", "self-update"}) {
        auto r = run_tool({word}, {.home = home.path});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out,
                  "tavrin 0.1.0\n"
                  "update with: npm install -g @pelkano/tavrin@latest\n"
                  "or run:     npx @pelkano/tavrin@latest\n");
        auto j = run_tool({"--json", word}, {.home = home.path});
        EXPECT_EQ(j.out, "{\"version\":\"0.1.0\",\"command\":\"npm install -g @pelkano/tavrin@latest\"}\n");
    }
}

// The command words in the order the scripts print them, which the comparisons below depend on.
// Spaces separate them because the bash and zsh scripts hold the list exactly so, while the fish
// expectation splits it. Some accepted aliases, such as `list` and `delete`, are not offered.
const std::string kWords =
    "create ls get rename rm start stop suspend resume restart wake auto-suspend max-run resize "
    "templates usage gc run exec jobs ps history output ssh files push pull cp disk metrics logs "
    "snapshot fork port secrets skills host hosts serve doctor completion update version help";

// Splits at newlines and drops them. A final newline adds no empty last line, so "a\nb\n" and
// "a\nb" both give two lines; a caller that cares about the last newline must check it separately.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

TEST(Completion, ScriptTexts) {
    temp_dir home;
    // JSON mode changes nothing.
    auto bash = run_tool({"--json", "completion", "bash", "ignored"}, {.home = home.path});
    ASSERT_EQ(bash.status, 0) << bash.err;
    auto b = lines_of(bash.out);
    // This stops the test on a wrong count, since the checks below index b[0] to b[8].
    ASSERT_EQ(b.size(), 9u) << bash.out;
    EXPECT_EQ(b[0], "_tavrin() {");
    EXPECT_EQ(b[1], "  local cur=\"${COMP_WORDS[COMP_CWORD]}\"");
    EXPECT_EQ(b[2], "  if [ \"$COMP_CWORD\" -eq 1 ]; then");
    EXPECT_EQ(b[3], "    COMPREPLY=( $(compgen -W \"" + kWords + "\" -- \"$cur\") )");
    EXPECT_EQ(b[4], "  else");
    // Only the beginning and end of this line are pinned; what the filter in between lets through
    // is tested by running it, in BashOffersOnlyValidBoxNames. `rfind` with position 0 can match
    // only at the start, which makes it a prefix test.
    EXPECT_EQ(b[5].rfind("    COMPREPLY=( $(compgen -W \"$(tavrin ls --json 2>/dev/null", 0), 0u) << b[5];
    EXPECT_TRUE(b[5].ends_with("\" -- \"$cur\") )")) << b[5];
    EXPECT_EQ(b[6], "  fi");
    EXPECT_EQ(b[7], "}");
    EXPECT_EQ(b[8], "complete -F _tavrin tavrin");
    // lines_of gives the same lines with or without the last newline, so its presence is checked
    // on the raw text.
    EXPECT_TRUE(bash.out.ends_with("tavrin\n"));

    auto zsh = run_tool({"completion", "zsh"}, {.home = home.path});
    // zsh counts words from 1 with the command itself first, so CURRENT == 2 is the same place as
    // COMP_CWORD 1 in bash. The closing call matters when zsh autoloads the file as a function:
    // the first completion then gives an answer as well as defining `_tavrin`.
    EXPECT_EQ(zsh.out,
              "#compdef tavrin\n"
              "_tavrin() {\n"
              "  local -a commands\n"
              "  commands=(" + kWords + ")\n"
              "  if (( CURRENT == 2 )); then\n"
              "    _describe 'command' commands\n"
              "  fi\n"
              "}\n"
              "_tavrin \"$@\"\n");

    auto fish = run_tool({"completion", "fish"}, {.home = home.path});
    std::string expected;
    std::istringstream words(kWords);
    for (std::string w; words >> w;)
        expected += "complete -c tavrin -n '__fish_use_subcommand' -a '" + w + "'\n";
    EXPECT_EQ(fish.out, expected);
    // The expected text is made from kWords, so it would follow any change to that list; the
    // literal count does not, and has to be changed by hand when a word is added or removed.
    EXPECT_EQ(lines_of(fish.out).size(), 44u);
}

// Box names reach bash's compgen, which expands what it is given, from
// `tavrin ls --json`, possibly answered by a remote server. A stand-in
// tavrin first on PATH lists hostile names next to good ones: none of them
// runs, and only names that keep the box-name rule are offered.
TEST(Completion, BashOffersOnlyValidBoxNames) {
    temp_dir home, bin;
    // This file comes into being only if one of the listed names is executed, so its absence at
    // the end is the proof that none was.
    const std::string marker = bin.path + "/ran";
    // Besides the shell syntax, the list probes the edges of the rule: a `name` nested in `meta`
    // is no box, 40 characters pass and 41 do not, capitals and a leading dash are refused, and
    // `web-2_x` shows that digits, dashes and underscores are accepted inside a name.
    std::string listing =
        "[{\"name\":\"dev\",\"meta\":{\"name\":\"metaname\"},\"ports\":[]},"
        "{\"name\":\"$(touch " + marker + ")\"},"
        "{\"name\":\"`touch " + marker + "`\"},"
        "{\"name\":\"${HOME}\"},"
        "{\"name\":\"a;b\"},{\"name\":\"a b\"},{\"name\":\"*\"},{\"name\":\"~root\"},"
        "{\"name\":\"Upper\"},{\"name\":\"-x\"},{\"name\":\"d\\\"q\"},"
        "{\"name\":\"" + std::string(41, 'a') + "\"},"
        "{\"name\":\"" + std::string(40, 'b') + "\"},"
        "{\"name\":\"web-2_x\",\"env\":{\"A\":\"1\"}}]";
    write_file(bin.path + "/listing.json", listing + "\n");
    write_file(bin.path + "/tavrin",
               "#!/bin/sh\n"
               "[ \"$1 $2\" = 'ls --json' ] && exec cat '" + bin.path + "/listing.json'\n"
               "exit 2\n");
    ASSERT_EQ(::chmod((bin.path + "/tavrin").c_str(), 0755), 0);

    auto script = run_tool({"completion", "bash"}, {.home = home.path});
    ASSERT_EQ(script.status, 0);
    write_file(bin.path + "/completion.bash", script.out);
    // `bash -n` parses without running, so a syntax error shows up here and not as an odd
    // completion result later.
    ASSERT_EQ(run_cmd({"bash", "-n", bin.path + "/completion.bash"}).status, 0);

    std::string path = bin.path + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    // Calls the completion function directly, as bash would on Tab, and prints one reply per line.
    // `words` is pasted in as shell source, so '' stands for an empty word, and `cword` is an
    // index from 0 with `tavrin` at 0. With no replies the output is a single empty line, not
    // nothing.
    auto complete = [&](const std::string& words, int cword) {
        std::string body = "source '" + bin.path + "/completion.bash'; COMP_WORDS=(" + words +
                           "); COMP_CWORD=" + std::to_string(cword) +
                           "; _tavrin; printf '%s\\n' \"${COMPREPLY[@]}\"";
        return run_cmd({"bash", "--norc", "-c", body}, {.env = {"PATH=" + path}});
    };
    // Word 2 is empty and every name begins with an empty prefix, so this shows all the names that
    // survive the filter, in the order of the listing.
    auto all = complete("tavrin exec ''", 2);
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out, "dev\n" + std::string(40, 'b') + "\nweb-2_x\n");
    auto some = complete("tavrin get w", 2);
    EXPECT_EQ(some.out, "web-2_x\n");
    // Index 1 takes the branch for command words: "ho" fits `host` and `hosts`, but not `history`.
    auto first = complete("tavrin ho", 1);
    EXPECT_EQ(first.out, "host\nhosts\n");
    EXPECT_FALSE(std::filesystem::exists(marker)) << "a listed name was run by the shell";
}

TEST(Completion, ZshAndFishScriptsParse) {
    temp_dir home;
    for (const char* shell : {"zsh", "fish"}) {
        // A missing shell is passed over with `continue`; skipping the whole test would lose the
        // check of the other one.
        if (run_cmd({shell, "-c", "exit 0"}).status != 0) {
            std::printf("%s is not installed here; its script is not checked\n", shell);
            continue;
        }
        auto script = run_tool({"completion", shell}, {.home = home.path});
        ASSERT_EQ(script.status, 0);
        std::string file = home.path + "/completion." + shell;
        write_file(file, script.out);
        auto r = run_cmd({shell, "-n", file});
        EXPECT_EQ(r.status, 0) << shell << ": " << r.err;
    }
}

// What an interactive zsh offers for "tavrin ren<Tab>" after `setup` ran in
// it: a zsh driven through a pseudo-terminal (zsh's own zpty), its screen
// searched for the completed line.
std::string zsh_completion_of_ren(const std::string& setup, const std::string& home) {
    temp_dir dir;
    std::string driver = dir.path + "/drive.zsh";
    // The words are typed as SET''UP and DO''NE so that the terminal's echo of the typed line does
    // not match the patterns waited for; only the output of `echo` reads SETUP or DONE. `-n` sends
    // the Tab without a newline, the sleep gives the completion time to appear, and Ctrl-U clears
    // the line so that the last echo is a command of its own. If nothing was completed, grep
    // prints nothing and the result is empty.
    write_file(driver,
               "zmodload zsh/zpty\n"
               "zpty z 'zsh -f -i'\n"
               "zpty -w z \"PS1='%% '; autoload -Uz compinit; compinit -u -D; $1; echo SET''UP\"\n"
               "zpty -r z junk '*SETUP*'\n"
               "zpty -w -n z $'tavrin ren\\t'\n"
               "sleep 2\n"
               "zpty -w -n z $'\\C-u'\n"
               "zpty -w z \"echo DO''NE\"\n"
               "zpty -r z out '*DONE*'\n"
               "print -r -- \"$out\" | grep -ao 'tavrin rename' | head -1\n"
               "zpty -d z\n");
    // `setup` travels as $1, whose expansion is not expanded again, so a variable named in it
    // reaches the inner zsh unexpanded. That shell inherits these two variables and resolves it
    // there.
    auto r = run_cmd({"zsh", "-f", driver, setup},
                     {.env = {"TAVRIN_HOME=" + home, std::string("TAVRIN_BIN_UNDER_TEST=") + TAVRIN_BIN}});
    return r.out;
}

// Both ways the README gives for zsh complete the command word.
TEST(Completion, ZshCompletesTheCommandWordAsTheReadmeSays) {
    if (run_cmd({"zsh", "-c", "exit 0"}).status != 0) GTEST_SKIP() << "zsh is not installed here";
    temp_dir home;
    // Sourced, the script's `#compdef` line is a mere comment, so `compdef` has to bind the
    // function. "ren" fits `rename` alone, so one Tab completes the whole word; "re" would also
    // fit `resume`, `restart` and `resize`.
    EXPECT_EQ(zsh_completion_of_ren(
                  "source <(\"$TAVRIN_BIN_UNDER_TEST\" completion zsh); compdef _tavrin tavrin", home.path),
              "tavrin rename\n");
    temp_dir functions;
    auto script = run_tool({"completion", "zsh"}, {.home = home.path});
    ASSERT_EQ(script.status, 0);
    // compinit finds completions by file name and first line, so the script must be saved as
    // `_tavrin`. The driver has already run compinit by the time the setup extends fpath, hence
    // the second compinit in the setup below.
    write_file(functions.path + "/_tavrin", script.out);
    EXPECT_EQ(zsh_completion_of_ren("fpath=(" + functions.path + " $fpath); compinit -u -D", home.path),
              "tavrin rename\n");
}

}  // namespace
}  // namespace tavrin::test
