// The secret store file and the private environment file for the engine, on a
// private state directory per test.
#include "secrets/secret_store.h"

#include "cli/error.h"
#include "store/store_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <stdexcept>

namespace tavrin {
namespace {

using test::exists;
using test::mode_of;
using test::run;
using test::slurp;
using test::spit;

// Checks the secret store and the environment files built from it by calling the library
// in-process, with each coroutine driven to its end by run. Pairs go from a SecretMap through
// save_secrets into secrets.json and back through load_secrets, or out as NAME=value lines into a
// .env- file. Tests of pure functions use plain TEST and touch no files. The fixture does not make
// the state directory, and several tests depend on that to show that reading or refusing creates
// nothing. SecretEnvScope stores three secrets first, then checks that the scoped file is gone
// whether its body returns, throws or is cancelled.
class SecretStore : public test::StoreTest {
protected:
    std::string store_path() const { return at("secrets.json"); }

    // Files in the state directory root, for "nothing left behind" checks.
    std::vector<std::string> home_files() const {
        std::vector<std::string> names;
        // directory_iterator throws on a missing path, so a state directory that was never made
        // counts as one without files.
        if (!exists(home)) return names;
        for (const auto& e : std::filesystem::directory_iterator(home))
            names.push_back(e.path().filename().string());
        // Directory order is unspecified; sorting lets callers compare the result with a fixed
        // vector.
        std::sort(names.begin(), names.end());
        return names;
    }

    // The CliError a task raises (fails the test when it raises none).
    template <class F>
    CliError error_of(F make) {
        // Only a CliError is caught. Another exception type passes through and fails the test with
        // its own message.
        try {
            run(make);
        } catch (const CliError& e) {
            return e;
        }
        // A fatal assertion cannot be used in a function that returns a value, so the failure is
        // recorded and a dummy error with code 0 goes back to the caller.
        ADD_FAILURE() << "no CliError raised";
        return Failed(0, "");
    }
};

TEST_F(SecretStore, EmptyWithoutStateDirectoryThenCreatedPrivately) {
    // Both reads come before the first save, so the check on home below proves that reading does
    // not create the directory.
    EXPECT_TRUE(run([] { return load_secrets(); }).empty());
    EXPECT_TRUE(run([] { return secrets_names(); }).empty());
    EXPECT_FALSE(exists(home));

    // TOKEN before B shows that the file keeps insertion order rather than sorting, and the quote
    // in the second value has to come out escaped.
    SecretMap s{{"TOKEN", "abc"}, {"B", "x\"y"}};
    run([&] { return save_secrets(s); });
    EXPECT_EQ(mode_of(home), 0700u);  // a state directory made here is private
    EXPECT_EQ(mode_of(store_path()), 0600u);
    EXPECT_EQ(slurp(store_path()), R"({"TOKEN":"abc","B":"x\"y"})");
    EXPECT_EQ(run([] { return load_secrets(); }), s);
    // No write in progress or left over beside it.
    EXPECT_EQ(home_files(), std::vector<std::string>{"secrets.json"});
}

TEST_F(SecretStore, UndecodableFileIsAnErrorForEveryReader) {
    // A zero-byte file is in this list on purpose: it is damage, not an empty store, which is
    // written as {}.
    const std::vector<std::string> bad = {
        "[]", "null", "", "not json", "\"text\"", "42",
        R"({"A":"x","B":1})",       // one member not a string spoils all
        R"({"A":"x","B":null})",
        R"({"A":{"v":"x"}})",
        R"({"A":"x")",              // cut short
        std::string("{\"A\":\"\xff\"}"),  // not UTF-8
    };
    for (const auto& text : bad) {
        SCOPED_TRACE(text);
        spit(store_path(), text);
        const std::string why = "cannot read the secret store '" + store_path() + "'; it was left unchanged";
        // Listing names needs no values, yet it must fail with the same error as a full load
        // instead of listing the members it could decode.
        for (CliError e : {error_of([] { return load_secrets(); }), error_of([] { return secrets_names(); })}) {
            EXPECT_EQ(e.code, 1);
            EXPECT_EQ(e.message, why);
        }
        // Comparing the bytes after both reads shows that neither reader repaired, truncated or
        // replaced the file.
        EXPECT_EQ(slurp(store_path()), text);
    }
}

TEST_F(SecretStore, ReplacingKeepsPlaceAndRemovingLastLeavesEmptyObject) {
    run([] { return save_secrets(SecretMap{{"A", "1"}, {"B", "2"}, {"C", "3"}}); });
    SecretMap s = run([] { return load_secrets(); });
    // The new value must take B's old position. Removing and appending would give A, C, B and fail
    // the comparison below.
    text_map_set(s, "B", "two");
    run([&] { return save_secrets(s); });
    EXPECT_EQ(slurp(store_path()), R"({"A":"1","B":"two","C":"3"})");

    // Saving an empty map still writes a file, and its two bytes load as an empty store where zero
    // bytes would be an error.
    run([] { return save_secrets(SecretMap{}); });
    EXPECT_EQ(slurp(store_path()), "{}");
    EXPECT_TRUE(run([] { return load_secrets(); }).empty());
}

TEST_F(SecretStore, SaveNarrowsAWiderFile) {
    // The file has to exist with wide permissions before the save, since a mode passed only at
    // creation would not narrow an existing file.
    spit(store_path(), "{}");
    ::chmod(store_path().c_str(), 0644);
    run([] { return save_secrets(SecretMap{{"K", "v"}}); });
    EXPECT_EQ(mode_of(store_path()), 0600u);
}

TEST_F(SecretStore, SaveFailureNamesTheFile) {
    // A state directory below a plain file can be neither made nor written,
    // whatever the user's rights.
    spit(at("plain"), "x");
    // The override lasts to the end of the test, so the expected message is built from this path
    // and not from the fixture's home.
    test::scoped_env env("TAVRIN_HOME", (at("plain") + "/state").c_str());
    CliError e = error_of([] { return save_secrets(SecretMap{{"K", "v"}}); });
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.message, "could not write " + at("plain") + "/state/secrets.json");
}

TEST_F(SecretStore, NamesShortestFirstThenByUtf16Units) {
    // Length decides first, then code units. A (0x41) precedes b (0x62); among the two-unit names
    // AA (0x41) precedes _x (0x5F), which precedes a1 (0x61).
    run([] { return save_secrets(SecretMap{{"b", ""}, {"A", ""}, {"_x", ""}, {"AA", ""}, {"a1", ""}}); });
    EXPECT_EQ(run([] { return secrets_names(); }), (std::vector<std::string>{"A", "b", "AA", "_x", "a1"}));

    // Length counts UTF-16 units, not bytes: "é" (2 bytes, 1 unit) before "AA".
    EXPECT_TRUE(secret_name_before("\xc3\xa9", "AA"));
    // A surrogate pair sorts below U+FF5E in UTF-16, though its UTF-8 bytes are higher.
    const std::string emoji = "\xf0\x9f\x98\x80";            // U+1F600: D83D DE00
    // Two tildes make both strings two units long, so length cannot decide and D83D is compared
    // with FF5E. By bytes, F0 against EF would give the opposite order.
    const std::string tildes = "\xef\xbd\x9e\xef\xbd\x9e";   // U+FF5E twice
    EXPECT_TRUE(secret_name_before(emoji, tildes));
    EXPECT_FALSE(secret_name_before(tildes, emoji));
    // A name is not before itself; an ordering used for sorting must be strict.
    EXPECT_FALSE(secret_name_before("A", "A"));
}

TEST(SecretNames, SetRule) {
    // A leading digit is allowed, and 64 characters is the longest accepted length.
    for (const std::string& ok : std::vector<std::string>{"A", "9LIVES", "_", "api_key", "Z9_z", std::string(64, 'K')})
        EXPECT_TRUE(valid_secret_name(ok)) << ok;
    // The last entry passes its length explicitly. Without it the string would end at the NUL and
    // become the valid name A.
    for (const std::string& bad : std::vector<std::string>{"", "MY-KEY", "A B", "A=B", "#A", "A.B", "\xc3\x89T\xc3\x89", "A\n",
                            std::string(65, 'K'), std::string("A\0B", 3)})
        EXPECT_FALSE(valid_secret_name(bad)) << bad;
}

TEST(SecretSelection, InSelectionOrderSkippingMissing) {
    SecretMap store{{"A", "1"}, {"B", "2"}, {"C", "3"}};
    // The result follows the selection, not the store: C comes before A, while X and the empty
    // name match nothing and are dropped without an error.
    EXPECT_EQ(selected_secrets(store, {"C", "X", "A", ""}), (SecretMap{{"C", "3"}, {"A", "1"}}));
    EXPECT_TRUE(selected_secrets(store, {}).empty());
    // secret_lines only joins and checks nothing, so this value spreads over two lines. Refusing
    // such pairs is the work of secret_env_content.
    EXPECT_EQ(secret_lines(SecretMap{{"A", "1"}, {"b c", "x\ny"}}), "A=1\nb c=x\ny\n");
    EXPECT_EQ(secret_lines(SecretMap{}), "");
}

TEST(SecretEnvContent, OrdinaryValuesExactly) {
    // Values go out byte for byte, without quoting or trimming. A name cannot hold an equals sign,
    // so the first one on a line ends the name and a=b=c stays whole.
    SecretMap pairs{{"A", "1"}, {"URL", "a=b=c"}, {"_sp", "  lead and trail  "},
                    {"QUOTED", "\"q\" 'r' $HOME `x`"}, {"U", "\xc3\xa9t\xc3\xa9"}};
    EXPECT_EQ(secret_env_content(pairs),
              "A=1\nURL=a=b=c\n_sp=  lead and trail  \nQUOTED=\"q\" 'r' $HOME `x`\n"
              "U=\xc3\xa9t\xc3\xa9\n");
}

TEST(SecretEnvContent, RefusesWhatCouldChangeTheFile) {
    const std::string bad_name = "its name is not a variable name";
    const std::string nul = "the value holds a NUL byte, which no environment variable can carry";
    const std::string one_line =
        "a secret value is one line, without line feeds or carriage returns "
        "(encode a multi-line value such as a key, e.g. with base64)";
    const std::string lf = "the value holds a line feed; " + one_line;
    const std::string cr = "the value holds a carriage return; " + one_line;
    struct Case {
        std::string name, value, why;
    };
    // CRLF expects the line feed message although its carriage return comes first, so line feeds
    // are looked for before carriage returns. The size limit covers the whole line: 3 + 1 + 65531
    // + 1 = 65536 bytes for MID, and a 64-character name leaves 65470 for the value.
    const std::vector<Case> cases = {
        {"MY-KEY", "v", bad_name},
        {"", "v", bad_name},
        {"A B", "v", bad_name},
        {"#A", "v", bad_name},
        {"A=B", "v", bad_name},
        {"\xc3\x89T\xc3\x89", "v", bad_name},
        {std::string(65, 'K'), "v", bad_name},
        {"X\nY", "v", bad_name},
        {"LF", "first\nSECOND=injected", lf},
        {"NUL", std::string("a\0b", 3), nul},
        {"ONLYLF", "\n", lf},
        {"CR", "mid\rdle", cr},
        {"CRLF", "value\r\n", lf},
        {"TRAILCR", "value\r", cr},
        // "MID=", the value and its line feed must fit the engines' 64 KiB line.
        {"MID", std::string(65532, 'v'),
         "the value is 65532 bytes; the engines take at most 65531 bytes for MID (NAME=value within a 64 KiB line)"},
        {std::string(64, 'N'), std::string(65471, 'v'),
         "the value is 65471 bytes; the engines take at most 65470 bytes for " + std::string(64, 'N') +
             " (NAME=value within a 64 KiB line)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A good pair goes first, so one bad pair must refuse the whole map rather than yield the
        // part before it.
        SecretMap pairs{{"OK", "fine"}, {c.name, c.value}};
        try {
            secret_env_content(pairs);
            ADD_FAILURE() << "accepted";
        } catch (const CliError& e) {
            EXPECT_EQ(e.code, 1);
            EXPECT_EQ(e.message, "secret '" + c.name + "' cannot be passed to the box's environment: " + c.why);
        }
    }
    // The longest values that fit are taken as they are.
    SecretMap longest{{"MID", std::string(65531, 'v')}, {std::string(64, 'N'), std::string(65470, 'v')}};
    // Each line is exactly 65536 bytes: 3 + 1 + 65531 + 1 and 64 + 1 + 65470 + 1.
    EXPECT_EQ(secret_env_content(longest).size(), 2u * 65536);
}

TEST_F(SecretStore, EnvFileForNoPairsIsNothing) {
    // With no pairs the result is an empty optional instead of the path of an empty file, and not
    // even the state directory is made.
    EXPECT_FALSE(run([] { return write_secret_env_file(SecretMap{}); }));
    EXPECT_FALSE(exists(home));
}

TEST_F(SecretStore, EnvFilesArePrivateAndFresh) {
    SecretMap pairs{{"A", "1"}, {"B", "two words"}};
    // Both files exist at the same time with the same content, so only distinct names keep one
    // user from removing the other's file.
    auto first = run([&] { return write_secret_env_file(pairs); });
    auto second = run([&] { return write_secret_env_file(pairs); });
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    // The directory is escaped before it becomes part of the pattern: /tmp/a.b turns into
    // /tmp/a\.b, so its dot matches only a dot.
    const std::regex shape(std::regex_replace(home, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                           R"(/\.env-[0-9a-f]{16})");
    for (const auto& p : std::vector<std::string>{*first, *second}) {
        EXPECT_TRUE(std::regex_match(p, shape)) << p;
        EXPECT_EQ(mode_of(p), 0600u);
        EXPECT_EQ(slurp(p), "A=1\nB=two words\n");
    }
    // Whoever calls write_secret_env_file owns the file and must remove it; with_secret_env_file
    // does that for its callers.
    remove_private_file(*first);
    remove_private_file(*second);
    EXPECT_TRUE(home_files().empty());
}

TEST_F(SecretStore, EnvFileRefusalWritesNothing) {
    // The bad pair comes second, so the check on home below shows that every pair is examined
    // before anything is written.
    SecretMap pairs{{"OK", "fine"}, {"BAD", "x\ny"}};
    CliError e = error_of([&] { return write_secret_env_file(pairs); });
    EXPECT_EQ(e.message, "secret 'BAD' cannot be passed to the box's environment: the value holds a line feed; "
                         "a secret value is one line, without line feeds or carriage returns (encode a multi-line "
                         "value such as a key, e.g. with base64)");
    EXPECT_FALSE(exists(home));
}

TEST_F(SecretStore, EnvFileWriteFailure) {
    spit(at("plain"), "x");
    test::scoped_env env("TAVRIN_HOME", (at("plain") + "/state").c_str());
    CliError e = error_of([] { return write_secret_env_file(SecretMap{{"A", "1"}}); });
    EXPECT_EQ(e.code, 1);
    // The system's reason follows (a full disk says so).
    EXPECT_TRUE(e.message.starts_with("could not stage the secret environment: ")) << e.message;
    // The reason must come from the plain file in the path, so that a failure with another cause
    // does not pass.
    EXPECT_NE(e.message.find("not a directory"), std::string::npos) << e.message;
}

// with_secret_env_file: the service box creation and restore use.
class SecretEnvScope : public SecretStore {
protected:
    // Storing creates home and secrets.json, so the tests below count .env- files instead of
    // expecting an empty directory.
    void SetUp() override {
        run([] { return save_secrets(SecretMap{{"A", "1"}, {"B", "2"}, {"C", "3"}}); });
    }
    std::vector<std::string> env_files() const {
        std::vector<std::string> out;
        for (const auto& f : home_files())
            if (f.starts_with(".env-")) out.push_back(f);
        return out;
    }
};

TEST_F(SecretEnvScope, BodySeesSelectionAndFileIsGoneAfter) {
    std::optional<std::string> seen;
    std::string content;
    unsigned mode = 0;
    rt::run_for_test([&]() -> rt::task<void> {
        std::vector<std::string> sel{"C", "MISSING", "A"};
        co_await with_secret_env_file(sel, [&](std::optional<std::string> p) -> rt::task<void> {
            // Content and mode have to be read inside the body, because the file no longer exists
            // once the await returns. The path is kept to check exactly that.
            seen = p;
            if (p) {
                content = slurp(*p);
                mode = mode_of(*p);
            }
            // Without a co_return this lambda would be an ordinary function that returns no task.
            co_return;
        });
    });
    ASSERT_TRUE(seen);
    EXPECT_EQ(content, "C=3\nA=1\n");
    EXPECT_EQ(mode, 0600u);
    EXPECT_FALSE(exists(*seen));
    EXPECT_TRUE(env_files().empty());
}

TEST_F(SecretEnvScope, NothingStoredSelectedMeansNoFile) {
    bool called = false;
    // It starts with a value so that an empty optional afterwards must have come from the body's
    // argument.
    std::optional<std::string> seen = "unset";
    rt::run_for_test([&]() -> rt::task<void> {
        std::vector<std::string> sel{"NOPE", ""};
        co_await with_secret_env_file(sel, [&](std::optional<std::string> p) -> rt::task<void> {
            called = true;
            seen = p;
            co_return;
        });
    });
    // The body runs even without a file, so callers need no separate path for a selection that
    // yields nothing.
    EXPECT_TRUE(called);
    EXPECT_FALSE(seen);
    EXPECT_TRUE(env_files().empty());
}

TEST_F(SecretEnvScope, RemovedWhenBodyFails) {
    std::optional<std::string> seen;
    EXPECT_THROW(rt::run_for_test([&]() -> rt::task<void> {
                     std::vector<std::string> sel{"A"};
                     co_await with_secret_env_file(sel, [&](std::optional<std::string> p) -> rt::task<void> {
                         seen = p;
                         throw std::runtime_error("engine broke");
                         // Never reached, but it makes the lambda a coroutine, so the exception is
                         // raised where the task is awaited and not while the task is being made.
                         co_return;
                     });
                 }),
                 std::runtime_error);
    ASSERT_TRUE(seen);
    EXPECT_FALSE(exists(*seen));
    EXPECT_TRUE(env_files().empty());
}

TEST_F(SecretEnvScope, RemovedWhenBodyIsCancelled) {
    std::optional<std::string> seen;
    bool cancelled = false;
    rt::run_for_test([&]() -> rt::task<void> {
        rt::task_group g;
        g.spawn([&]() -> rt::task<void> {
            std::vector<std::string> sel{"B"};
            try {
                co_await with_secret_env_file(sel, [&](std::optional<std::string> p) -> rt::task<void> {
                    seen = p;
                    // A minute is far longer than the sibling waits, so the body is still
                    // suspended here when the cancellation arrives.
                    co_await rt::sleep_ms(60000);
                });
            } catch (...) {
                cancelled = rt::is_cancellation(std::current_exception());
                // Cancellation has to travel on to the group; swallowing it would make this member
                // look as if it had finished normally.
                throw;
            }
        });
        // A failing sibling cancels the member that waits inside the body.
        g.spawn([&]() -> rt::task<void> {
            // Waits up to 500 times 10 ms, about five seconds, for the body to hold its file.
            // Failing sooner could cancel the member before there was anything to remove.
            for (int i = 0; i < 500 && !seen; ++i) co_await rt::sleep_ms(10);
            throw std::runtime_error("sibling failed");
        });
        try {
            co_await g.join();
        } catch (const std::runtime_error&) {
        }
    });
    ASSERT_TRUE(seen);
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(exists(*seen));
    EXPECT_TRUE(env_files().empty());
}

TEST_F(SecretEnvScope, UnsafeStoredSecretRefusedBeforeBodyRuns) {
    // Written straight to disk, since the value holds a line feed that would add a second variable
    // to the environment file.
    spit(store_path(), R"({"A":"1","B":"x\nEVIL=1"})");
    bool called = false;
    CliError e = error_of([&]() -> rt::task<void> {
        std::vector<std::string> sel{"A", "B"};
        co_await with_secret_env_file(sel, [&](std::optional<std::string>) -> rt::task<void> {
            called = true;
            co_return;
        });
    });
    EXPECT_EQ(e.message, "secret 'B' cannot be passed to the box's environment: the value holds a line feed; "
                         "a secret value is one line, without line feeds or carriage returns (encode a multi-line "
                         "value such as a key, e.g. with base64)");
    // The message names the secret but must not quote any part of its value.
    EXPECT_EQ(e.message.find("EVIL"), std::string::npos);
    EXPECT_FALSE(called);
    EXPECT_TRUE(env_files().empty());
}

}  // namespace
}  // namespace tavrin
