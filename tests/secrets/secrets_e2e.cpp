// `tavrin secrets` as a user runs it: set from a pipe, ls, rm, select and show,
// each session on a state directory of its own.
#include "store/boxes_store.h"
#include "store/store_env.h"
#include "support/tool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace tavrin {
namespace {

using test::exists;
using test::mode_of;
using test::run_tool;
using test::slurp;
using test::spit;
using test::tool_result;

// Runs the built tool as a child process and checks its exit status, its two output streams and
// the files it leaves behind. The usual path is tavrin, which pipes in the input and returns the
// result unasserted, since many runs are meant to fail; set builds on it for runs that must
// succeed. Box records are written and read in-process through the library, so a selection can be
// prepared and checked without relying on the tool's own output. The statuses expected here are 0
// for success, 1 for a failure, 2 for wrong usage, 4 for something not found and 75 for a
// retryable refusal.
class SecretsCommand : public ::testing::Test {
protected:
    test::temp_dir tmp;
    // Members are initialised in declaration order and each path uses the one above it, so tmp,
    // home and store must stay in this order.
    std::string home = tmp.path + "/state";
    std::string store = home + "/secrets.json";

    tool_result tavrin(const std::vector<std::string>& args, const std::string& input = "") {
        return run_tool(args, {.home = home, .input = input, .timeout_ms = 30000});
    }
    // `secrets set NAME` with the value piped in; the run must succeed.
    void set(const std::string& name, const std::string& value) {
        // The added line feed is the one the command strips, so the value is stored as given. A
        // failed assertion leaves only this helper, and the test itself goes on.
        tool_result r = tavrin({"secrets", "set", name}, value + "\n");
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // A box record (no container needed for select and show).
    void make_box(const std::string& name, std::vector<std::string> secrets = {}) {
        // The library finds its state directory through the environment, so the variable is set
        // for this call only; the tool gets the same path through its run options.
        test::scoped_env env("TAVRIN_HOME", home.c_str());
        BoxConfig box = new_box_config(name, "default", "debian:bookworm-slim");
        box.secrets = std::move(secrets);
        test::run([&] { return save_box(box); });
    }
    // Reads the saved record rather than what a command printed. The result is empty when no such
    // box was recorded.
    std::optional<BoxConfig> box_record(const std::string& name) {
        test::scoped_env env("TAVRIN_HOME", home.c_str());
        return test::run([&] { return load_box(name); });
    }
    // Runs the tool with no room to write any file: every write fails.
    tool_result tavrin_without_disk(const std::vector<std::string>& args, const std::string& input = "") {
        // With a limit of zero, writing to a regular file raises SIGXFSZ, which normally kills the
        // process. An ignored signal stays ignored across exec, so the write fails with an error
        // the tool can report. Pipes are not limited, so its messages still get out. The word
        // after the script becomes $0, here the binary, and the rest become its arguments.
        std::vector<std::string> argv{"sh", "-c", "ulimit -f 0; trap '' XFSZ; exec \"$0\" \"$@\"", TAVRIN_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run_cmd(argv, {.home = home, .input = input, .timeout_ms = 30000});
    }
};

TEST_F(SecretsCommand, SetTakesThePipeLessItsFinalLineFeed) {
    struct Case {
        std::string input, stored;
    };
    const std::vector<Case> cases = {
        {"abc", "abc"},    // no line feed at all
        {"abc\n", "abc"},  // the line feed that ends the input
        // A file written on Windows ends its line with CR LF, an old Mac
        // one with a lone CR: the line end is no part of the value.
        {"abc\r\n", "abc"},
        {"abc\r", "abc"},
        {" spaced = v ", " spaced = v "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        tool_result r = tavrin({"secrets", "set", "K"}, c.input);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "stored secret K\n");
        // The whole file is compared, so each round must replace K and not add a second member.
        EXPECT_EQ(slurp(store), "{\"K\":\"" + c.stored + "\"}");
    }
    EXPECT_EQ(mode_of(store), 0600u);
}

// A value is one line of text: anything else is refused whole, never stored
// cut at its first line or with a character dropped.
TEST_F(SecretsCommand, SetRefusesInputWithoutAValueAndKeepsTheStore) {
    set("KEEP", "old");
    const std::string before = slurp(store);
    const std::string one_line =
        "a secret value is one line, without line feeds or carriage returns "
        "(encode a multi-line value such as a key, e.g. with base64)";
    const std::string lf = "the value holds a line feed; " + one_line;
    const std::string cr = "the value holds a carriage return; " + one_line;
    const std::string not_text =
        "the value is not UTF-8 text; a secret value is text (encode binary data, e.g. with base64)";
    struct Case {
        std::string input, message;
    };
    // One line end is removed before the checks: abc with CR CR LF keeps a CR and is refused, a
    // with two line feeds keeps one, and a lone CR LF leaves an empty value. No input at all has a
    // message of its own.
    const std::vector<Case> cases = {
        {"", "no value on stdin"},
        {"\n", "empty value; pipe it in or type it at the prompt"},
        {"-----BEGIN KEY-----\nabc\n-----END KEY-----\n", lf},
        {"a\nb", lf},
        {"a\n\n", lf},
        {"a\rb", cr},
        {"abc\r\r\n", cr},  // only the line end goes
        {"\r\n", "empty value; pipe it in or type it at the prompt"},
        {"\xff\xfe", not_text},
        {"ok\xc3\n", not_text},  // a sequence cut short
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        tool_result r = tavrin({"secrets", "set", "KEEP"}, c.input);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "tavrin: error error: " + c.message + "\n");
        // KEEP already holds a value, so a refused input that was stored in part would show up as
        // a changed file.
        EXPECT_EQ(slurp(store), before);
    }
}

TEST_F(SecretsCommand, SetNameRule) {
    for (const std::string& ok : std::vector<std::string>{"9LIVES", std::string(64, 'N'), "lower_ok"}) {
        tool_result r = tavrin({"secrets", "set", ok}, "v\n");
        EXPECT_EQ(r.status, 0) << ok << r.err;
    }
    // A bad name is a usage error with status 2 and the usage hint, whereas a bad value gives
    // status 1.
    for (const std::string& bad : std::vector<std::string>{"MY-KEY", "", std::string(65, 'N'), "\xc3\x89T\xc3\x89", "A B"}) {
        SCOPED_TRACE(bad);
        tool_result r = tavrin({"secrets", "set", bad}, "v\n");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "tavrin: bad secret name '" + bad + "' (A-Z, a-z, digits, _; at most 64)\n"
                         "run `tavrin help` for usage\n");
    }
    tool_result r = tavrin({"secrets", "set"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("missing secret name"), std::string::npos) << r.err;
}

TEST_F(SecretsCommand, ValuesNeverShown) {
    set("TOKEN", "hunter2-value");
    set("B", "b-value");
    set("TOKEN", "replaced-value");  // keeps its place
    // Setting a name again changes its value where it stands, so TOKEN stays ahead of B.
    EXPECT_EQ(slurp(store), R"({"TOKEN":"replaced-value","B":"b-value"})");

    // The flag may stand before the name, and the JSON answer repeats the name but not the value.
    tool_result r = tavrin({"secrets", "set", "--json", "B"}, "new-b\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"name\":\"B\"}\n");

    // GONE is selected but not stored, so the reads below also cover a name without a value.
    make_box("vbox", {"TOKEN", "B", "GONE"});
    std::vector<std::vector<std::string>> reads = {
        {"secrets", "ls"}, {"secrets", "ls", "--json"}, {"secrets", "show", "vbox"},
        {"secrets", "show", "vbox", "--json"}, {"secrets", "select", "vbox", "TOKEN,B", "--json"}};
    for (const auto& args : reads) {
        tool_result out = tavrin(args);
        EXPECT_EQ(out.status, 0) << out.err;
        // These are the two current values and a piece of the overwritten one. Both streams are
        // searched, since a warning could leak a value as easily as the listing.
        for (const char* value : {"replaced-value", "new-b", "hunter2"}) {
            EXPECT_EQ(out.out.find(value), std::string::npos) << out.out;
            EXPECT_EQ(out.err.find(value), std::string::npos) << out.err;
        }
    }
}

TEST_F(SecretsCommand, ListsInNameOrder) {
    // The state directory does not exist yet: listing then succeeds with a plain message, or with
    // an empty array for JSON.
    tool_result r = tavrin({"secrets", "ls"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "no secrets\n");
    EXPECT_EQ(tavrin({"secrets", "list", "--json"}).out, "[]\n");

    for (const char* n : {"b", "A", "_x", "AA", "a1"}) set(n, "v");
    r = tavrin({"secret", "ls"});
    EXPECT_EQ(r.status, 0);
    // The cells of a column are padded to the widest one, here the four letters of NAME, so A is
    // followed by three spaces.
    EXPECT_EQ(r.out, "NAME\nA   \nb   \nAA  \n_x  \na1  \n");
    EXPECT_EQ(tavrin({"secrets", "ls", "--json"}).out, "[\"A\",\"b\",\"AA\",\"_x\",\"a1\"]\n");
}

TEST_F(SecretsCommand, RemoveNeedsConfirmationAndAStoredName) {
    set("A", "1");
    set("B", "2");
    const std::string before = slurp(store);

    // --yes answers the question but does not excuse a wrong name; an absent secret is an error,
    // not a removal that did nothing.
    tool_result r = tavrin({"secrets", "rm", "NOPE", "--yes"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "tavrin: error not_found: no such secret 'NOPE'\n");

    // Standard output is a pipe here: no question, no removal.
    r = tavrin({"secrets", "rm", "A"}, "y\n");
    EXPECT_EQ(r.status, 1);
    // The piped y does not count as consent; without a terminal only the flag does.
    EXPECT_EQ(r.err, "tavrin: error error: not removed (pass --yes to confirm)\n");
    EXPECT_EQ(slurp(store), before);

    r = tavrin({"secrets", "delete", "A", "-y"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "removed secret A\n");
    r = tavrin({"secrets", "rm", "B", "--yes", "--json"});
    EXPECT_EQ(r.out, "true\n");
    // Removing the last secret leaves an empty object, not a missing or zero-byte file.
    EXPECT_EQ(slurp(store), "{}");
}

TEST_F(SecretsCommand, UndecodableStoreIsNeverOverwritten) {
    // A can be read and B cannot. A lenient reader would load A alone, and the next write would
    // then drop B for good.
    const std::string broken = R"({"A":"kept","B":42})";
    spit(store, broken);
    const std::string message = "tavrin: error error: cannot read the secret store '" + store +
                                "'; it was left unchanged\n";

    tool_result r = tavrin({"secrets", "set", "C"}, "v\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message);
    r = tavrin({"secrets", "rm", "A", "--yes"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message);
    EXPECT_EQ(slurp(store), broken);

    // Every reader says so rather than show an empty store, and every road
    // that hands a box a non-empty selection fails before anything is made;
    // an empty selection does not read the store at all.
    make_box("dev", {"A"});
    const std::vector<std::vector<std::string>> readers = {
        {"secrets", "ls"},
        {"secrets", "ls", "--json"},
        {"secrets", "show", "dev"},
        {"secrets", "select", "dev", "all"},
        {"create", "--secrets", "all", "--name", "nb"},
        {"create", "--secrets", "A", "--name", "nb"},
        {"secrets", "push", "dev"},
    };
    for (const auto& words : readers) {
        SCOPED_TRACE(::testing::PrintToString(words));
        r = tavrin(words);
        EXPECT_EQ(r.status, 1);
        // With --json the error is reported on standard output as JSON, so only its text is
        // searched for. The other rows must match standard error exactly.
        if (words.back() == "--json")
            EXPECT_NE(r.out.find("cannot read the secret store"), std::string::npos) << r.out;
        else
            EXPECT_EQ(r.err, message);
    }
    // Neither create left a record behind, and the failed select did not touch the selection dev
    // already had.
    EXPECT_FALSE(box_record("nb"));
    EXPECT_EQ(box_record("dev")->secrets, std::vector<std::string>{"A"});
    EXPECT_EQ(slurp(store), broken);
}

// Concurrent writers never lose each other's change.
TEST_F(SecretsCommand, ParallelSetsAreAllKept) {
    std::vector<std::vector<std::string>> runs;
    // Each run reads the store, adds a name and writes it back. If two overlapped unlocked, the
    // later write would erase the other's name.
    for (int i = 1; i <= 20; ++i) runs.push_back({"secrets", "set", std::string("S").append(std::to_string(i))});
    auto results = test::run_tools_at_once(runs, {.home = home, .input = "v\n", .timeout_ms = 30000});
    for (auto& r : results) EXPECT_EQ(r.status, 0) << r.err;
    tool_result ls = tavrin({"--json", "secrets", "ls"});
    for (int i = 1; i <= 20; ++i) {
        // The closing quote matters: without it, S1 would also be found in S10 to S19.
        std::string quoted = std::string("\"S").append(std::to_string(i)).append("\"");
        EXPECT_NE(ls.out.find(quoted), std::string::npos) << i;
    }
    // Twenty array entries have 19 commas between them, so nothing is listed twice and nothing
    // extra is there.
    EXPECT_EQ(std::count(ls.out.begin(), ls.out.end(), ','), 19) << ls.out;
}

// A lock held by another command for longer than the limit: the change is
// refused as retryable, and the store is left as it was.
TEST_F(SecretsCommand, ABusyStoreIsRetryable) {
    set("A", "1");
    const std::string before = slurp(store);
    // The lock is taken on the state directory itself, which exists because of the set above. The
    // lock belongs to the open file, so a copy of the descriptor inherited by a child could keep
    // it held after the close here; O_CLOEXEC prevents that.
    int fd = ::open(home.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    tool_result r = tavrin({"secrets", "set", "B"}, "2\n");
    ::close(fd);
    // 75 is EX_TEMPFAIL of sysexits.h, which tells scripts that the same command may work later.
    EXPECT_EQ(r.status, 75);
    // Said of the store, never of a file of the tool's own.
    EXPECT_EQ(r.err, "tavrin: error retryable: the secret store is busy: another command is changing it; try again\n");
    EXPECT_EQ(slurp(store), before);
}

TEST_F(SecretsCommand, StoreIsPrivateAlsoWhenItWasWider) {
    spit(store, "{}");
    ::chmod(store.c_str(), 0644);
    set("A", "1");
    EXPECT_EQ(mode_of(store), 0600u);
}

TEST_F(SecretsCommand, FailedStoreWriteIsReported) {
    set("A", "1");
    const std::string before = slurp(store);
    // Opening the store with truncation would already have emptied it by the time the write
    // failed, so the unchanged content below shows that the old file stays until a new one is
    // complete.
    tool_result r = tavrin_without_disk({"secrets", "set", "B"}, "2\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: could not write " + store + "\n");
    EXPECT_EQ(slurp(store), before);
}

TEST_F(SecretsCommand, SelectStoresTheSelectionAsTyped) {
    set("B", "2");
    set("A", "1");
    make_box("sel");

    // The word all is turned into the names stored at this moment, in name order: B was stored
    // first, yet the record reads A, B.
    tool_result r = tavrin({"secrets", "select", "sel", "all"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "selected 2 secret(s) for sel\n");
    EXPECT_EQ(box_record("sel")->secrets, (std::vector<std::string>{"A", "B"}));

    // The list is split at commas without trimming, giving A, a B with a leading space, an empty
    // name and NOT_STORED. All four are counted, though only A is stored. The hint to store a
    // secret appears just for NOT_STORED, the one missing name that set would accept.
    r = tavrin({"secrets", "select", "sel", "A, B,,NOT_STORED"});
    EXPECT_EQ(r.out, "selected 4 secret(s) for sel\n");
    // Kept as typed, but each name the store lacks is named.
    EXPECT_EQ(r.err,
              "tavrin: warning: no secret ' B' is stored; the box does not get it\n"
              "tavrin: warning: no secret '' is stored; the box does not get it\n"
              "tavrin: warning: no secret 'NOT_STORED' is stored; the box does not get it "
              "(store it with `tavrin secrets set NOT_STORED`)\n");
    EXPECT_EQ(box_record("sel")->secrets, (std::vector<std::string>{"A", " B", "", "NOT_STORED"}));

    r = tavrin({"secrets", "select", "sel", "none", "--json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\"name\":\"sel\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"secrets\":[]"), std::string::npos) << r.out;
    EXPECT_TRUE(box_record("sel")->secrets.empty());
}

TEST_F(SecretsCommand, SelectAllOfAnEmptyStoreClears) {
    make_box("empty", {"X"});
    // With nothing stored, all means an empty selection, and the old one is replaced rather than
    // kept.
    tool_result r = tavrin({"secrets", "select", "empty", "all"});
    EXPECT_EQ(r.out, "selected 0 secret(s) for empty\n");
    EXPECT_TRUE(box_record("empty")->secrets.empty());
}

TEST_F(SecretsCommand, SelectThatCannotSaveFails) {
    make_box("nosave", {"OLD"});
    // A is not stored either, yet the write error stands alone: no missing-secret warning is
    // printed for a selection that was not saved.
    tool_result r = tavrin_without_disk({"secrets", "select", "nosave", "A"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: could not write " + home + "/boxes/nosave.json\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(box_record("nosave")->secrets, std::vector<std::string>{"OLD"});
}

TEST_F(SecretsCommand, BoxWordsAreCheckedInOrder) {
    // The missing box is reported before the missing selection word.
    tool_result r = tavrin({"secrets", "select", "ghost"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "tavrin: error not_found: no such box 'ghost'\n");
    for (const char* sub : {"show", "push", "select"}) {
        // Without a box name there is nothing to look up, so this is wrong usage with status 2,
        // unlike the unknown box above with status 4.
        r = tavrin({"secrets", sub});
        EXPECT_EQ(r.status, 2) << sub;
        EXPECT_NE(r.err.find("missing box name"), std::string::npos) << r.err;
    }
    make_box("here");
    r = tavrin({"secrets", "select", "here"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("missing all|none|NAME,..."), std::string::npos) << r.err;

    r = tavrin({"secrets"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("missing secrets subcommand (set|ls|rm|select|show|push)"), std::string::npos);
    // Subcommands are matched with their case, so LS is unknown and not another spelling of ls.
    r = tavrin({"secrets", "LS"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("unknown secrets subcommand 'LS'"), std::string::npos);
}

TEST_F(SecretsCommand, ShowMarksStoredAndMissing) {
    set("A", "1");
    // The missing name is selected first to show that the table follows the selection and does not
    // sort it or put stored names on top.
    make_box("shown", {"MISSING", "A"});
    tool_result r = tavrin({"secrets", "show", "shown"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Both columns are seven wide, from MISSING and missing, with two spaces between them; the
    // last column is padded too, hence the space after stored.
    EXPECT_EQ(r.out, "NAME     STATE  \nMISSING  missing\nA        stored \n");
    // The JSON form is the bare selection, so it does not tell which names are stored.
    EXPECT_EQ(tavrin({"secrets", "show", "shown", "--json"}).out, "[\"MISSING\",\"A\"]\n");

    make_box("bare");
    EXPECT_EQ(tavrin({"secrets", "show", "bare"}).out, "no secrets selected for bare\n");
    EXPECT_EQ(tavrin({"secrets", "show", "bare", "--json"}).out, "[]\n");
}

}  // namespace
}  // namespace tavrin
