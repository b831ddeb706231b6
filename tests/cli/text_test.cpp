/*
 * Pins down the command line's text helpers: environment key checks, home shortening, shell
 * quoting, hex coding, the template list and the search for the tool's own executable. Quoting is
 * compared with literal forms and also read back by a real sh; hex is checked by a round trip and
 * by trying each byte value at chosen positions. Some tests change HOME or the working directory,
 * which the whole process shares, and put them back before they end.
 */
#include "cli/text.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {
namespace {

namespace fs = std::filesystem;

TEST(ValidEnvKey, Table) {
    // The rows of 128 and 129 letters fix the length limit, and "1A" against "A1" shows that a
    // digit may not come first.
    const std::pair<std::string, bool> rows[] = {
        {"_", true},   {"A1", true},  {"a_b", true},   {"PATH", true},        {std::string(128, 'A'), true},
        {"1A", false}, {"A-B", false}, {"A.B", false}, {"", false},           {std::string(129, 'A'), false},
        {"A B", false}, {"\xC3\xA9", false}, {"A=", false}};
    for (const auto& [name, want] : rows) EXPECT_EQ(valid_env_key(name), want) << "'" << name << "'";
}

struct home_env {
    // Empty when HOME was unset, so the destructor removes the variable instead of leaving an
    // empty one. A copy is kept because setenv may invalidate the pointer from getenv.
    std::optional<std::string> saved;
    explicit home_env(const char* value) {
        if (const char* v = std::getenv("HOME")) saved = v;
        if (value)
            ::setenv("HOME", value, 1);
        else
            ::unsetenv("HOME");
    }
    ~home_env() {
        if (saved)
            ::setenv("HOME", saved->c_str(), 1);
        else
            ::unsetenv("HOME");
    }
};

TEST(DisplayHome, ShortensOnlyTheHomeDirectoryItself) {
    {
        home_env h("/home/u");
        EXPECT_EQ(display_home("/home/u"), "~");
        EXPECT_EQ(display_home("/home/u/work"), "~/work");
        EXPECT_EQ(display_home("/home/u/"), "~/");
        // "/home/u" is a prefix of this path too, but no slash follows it, so nothing is
        // shortened.
        EXPECT_EQ(display_home("/home/user"), "/home/user");
        EXPECT_EQ(display_home("/other/home/u"), "/other/home/u");
    }
    {
        // An empty HOME counts like an unset one: both make /root the home directory.
        home_env h("");
        EXPECT_EQ(display_home("/root"), "~");
        EXPECT_EQ(display_home("/root/x"), "~/x");
    }
    {
        home_env h(nullptr);
        EXPECT_EQ(display_home("/root/.claude"), "~/.claude");
    }
}

TEST(ShellQuote, Forms) {
    // A single quote cannot stand inside single quotes, so the word is closed, an escaped quote
    // added and the quoting reopened.
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
    // Without the quotes an empty word would vanish from the command line.
    EXPECT_EQ(shell_quote(""), "''");
    EXPECT_EQ(shell_quote("a b"), "'a b'");
    EXPECT_EQ(shell_quote("\xF0\x9F\x98\x80"), "'\xF0\x9F\x98\x80'");
    EXPECT_EQ(shell_quote("a\xFF" "b"), "'a\xFF" "b'");
    EXPECT_EQ(shell_join({}), "");
    EXPECT_EQ(shell_join({"ls", "-l", "my dir"}), "'ls' '-l' 'my dir'");
}

// What a real shell makes of the quoted words: printf writes each word it
// receives between brackets.
std::string through_shell(const std::string& quoted_words) {
    std::string got;
    rt::run_for_test([&]() -> rt::task<void> {
        // printf reuses its format for each argument, so a word the shell split in two would show
        // as [a][b].
        std::vector<std::string> argv{"sh", "-c", "printf '[%s]' " + quoted_words};
        rt::capture_result r = co_await rt::run_capture(argv);
        EXPECT_EQ(r.code, 0) << r.err;
        got = r.out;
    });
    return got;
}

TEST(ShellQuote, ShellReadsBackExactlyTheWord) {
    const std::vector<std::string> words{
        "it's", "", "a  b", "$HOME", "`id`", "$(id)", "\\n", "'\"'", "*", "~", "-n", "--", "a;b|c&d",
        "new\nline", "tab\there", "\xF0\x9F\x98\x80 \xC3\xA9", "''''", "!", "#x", "{a,b}"};
    for (const auto& w : words) EXPECT_EQ(through_shell(shell_quote(w)), "[" + w + "]") << w;
    std::string all;
    for (const auto& w : words) all += "[" + w + "]";
    EXPECT_EQ(through_shell(shell_join(words)), all);
    // Bytes that are not UTF-8 reach the shell unchanged.
    EXPECT_EQ(through_shell(shell_quote("a\xFFz")), "[a\xFFz]");
    EXPECT_EQ(through_shell(shell_quote("a\xED\xA0\x80z")), "[a\xED\xA0\x80z]");
}

TEST(Hex, EncodeDecode) {
    // The explicit length is needed because the literal begins with a NUL, where a plain C string
    // would end.
    EXPECT_EQ(hex_encode(std::string("\x00\x0f\xff", 3)), "000fff");
    EXPECT_EQ(hex_encode(""), "");
    EXPECT_EQ(hex_decode("ABcd"), std::string("\xab\xcd"));
    EXPECT_EQ(hex_decode(""), std::string());
    EXPECT_EQ(hex_decode("abc"), std::nullopt);
    EXPECT_EQ(hex_decode("zz"), std::nullopt);
    EXPECT_EQ(hex_decode("0g"), std::nullopt);
    // Four characters, an even count, so it is the space that is refused and not the length.
    EXPECT_EQ(hex_decode("00 1"), std::nullopt);
    std::string all_bytes;
    for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
    EXPECT_EQ(hex_decode(hex_encode(all_bytes)), all_bytes);
}

TEST(Hex, EveryCharacterIsJudgedWhereverItStands) {
    // 4096 bytes give 8192 digits, so the positions below are 0, 1, 4097 and 8191: both halves of
    // a pair, the middle and the very end.
    const std::string good = hex_encode(std::string(4096, '\x5a'));
    for (int c = 0; c < 256; ++c) {
        const char ch = static_cast<char>(c);
        const bool digit = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
        for (size_t at : {size_t{0}, size_t{1}, good.size() / 2 + 1, good.size() - 1}) {
            std::string text = good;
            text[at] = ch;
            EXPECT_EQ(hex_decode(text).has_value(), digit) << "character " << c << " at " << at;
        }
    }
}

TEST(Hex, AppendingKeepsWhatWasThere) {
    std::string out = "head:";
    hex_encode_append(out, std::string("\x01\xfe", 2));
    EXPECT_EQ(out, "head:01fe");
    std::string bytes = "ab";
    EXPECT_TRUE(hex_decode_append(bytes, "6364"));
    EXPECT_EQ(bytes, "abcd");
    // "65" is a good pair ahead of the bad one, yet it must not be left in the output: a failed
    // decode changes nothing.
    EXPECT_FALSE(hex_decode_append(bytes, "65z6"));
    EXPECT_FALSE(hex_decode_append(bytes, "656"));
    EXPECT_EQ(bytes, "abcd");
}

TEST(TemplateNames, EightInOrder) {
    const std::vector<std::string> want{"default", "ubuntu", "alpine", "node", "python", "go", "rust", "agent"};
    EXPECT_EQ(std::vector<std::string>(kTemplateNames.begin(), kTemplateNames.end()), want);
}

TEST(SelfExe, ResolvesOurOwnExecutable) {
    std::string got;
    rt::run_for_test([&]() -> rt::task<void> { got = co_await self_exe(); });
    EXPECT_EQ(got, fs::canonical("/proc/self/exe").string());
}

struct scratch_dir {
    fs::path path;
    scratch_dir() {
        // A writable array, since mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/tavrin-selfexe-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~scratch_dir() { fs::remove_all(path); }
    fs::path file(const std::string& rel, fs::perms perms) const {
        fs::path p = path / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "#!/bin/sh\n";
        // Permissions come after the write, because a file made read-only first could not be
        // opened for writing.
        fs::permissions(p, perms);
        return p;
    }
};

TEST(SelfExe, FallbackWithoutProcSearchesAbsolutePathEntriesOnly) {
    scratch_dir d;
    auto exec_perms = fs::perms::owner_all;
    fs::path in_bin = d.file("bin/tavrin", exec_perms);
    d.file("plain/tavrin", fs::perms::owner_read);  // not executable
    d.file("tavrin", exec_perms);                   // in the working directory
    std::string bin = (d.path / "bin").string(), plain = (d.path / "plain").string();

    fs::path old_cwd = fs::current_path();
    // Makes the relative PATH entries point into the scratch directory. The old directory has to
    // be restored before d is destroyed and its tree removed.
    fs::current_path(d.path);
    // Splits into "", ".", "bin", "" and "./". Each would reach an executable tavrin from here, so
    // only their being relative rules them out.
    std::string relative_entries = choose_self_exe(std::nullopt, std::string(":.:bin::") + "./");
    std::string no_path = choose_self_exe(std::nullopt, std::nullopt);
    // "." is passed over as relative and plain because its file is not executable, which leaves
    // bin.
    std::string found = choose_self_exe(std::nullopt, ".:" + plain + ":" + bin);
    fs::current_path(old_cwd);

    // A file of the working directory never runs in our place.
    EXPECT_EQ(relative_entries, "/proc/self/exe");
    EXPECT_EQ(no_path, "/proc/self/exe");
    EXPECT_EQ(found, in_bin.string());
}

TEST(SelfExe, ResolvedPathWinsAndAMissingOneFallsBackToProc) {
    scratch_dir d;
    fs::path exe = d.file("real-tavrin", fs::perms::owner_all);
    EXPECT_EQ(choose_self_exe(exe.string(), std::string("/usr/bin")), exe.string());
    EXPECT_EQ(choose_self_exe((d.path / "gone").string(), std::string("/usr/bin")), "/proc/self/exe");
}

}  // namespace
}  // namespace tavrin
