// Whole-file writes: modes, exclusivity, and no temporary left behind.
#include "runtime/rt.h"
#include "runtime/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using rt::task;
using namespace rt::test;

TEST(RuntimeFiles, ReplaceKeepsModeAndLeavesNoTemporary) {
    auto dir = temp_dir();
    auto path = dir + "/sub/dir/hosts.json";
    std::vector<std::string> names;
    rt::run_for_test([&]() -> task<void> {
        co_await rt::make_dirs(dir + "/sub/dir");
        co_await rt::write_file(path, "old", 0644);
        co_await rt::replace_file(path, "new", 0600);
        names = co_await rt::list_dir(dir + "/sub/dir");
        std::string first = co_await rt::read_file(path);
        co_await rt::append_file(path, "+more");
        std::string second = co_await rt::read_file(path);
        EXPECT_EQ(first, "new");
        EXPECT_EQ(second, "new+more");
        bool exists = co_await rt::path_exists(path);
        bool is_dir = co_await rt::is_directory(dir + "/sub");
        EXPECT_TRUE(exists);
        EXPECT_TRUE(is_dir);
        co_await rt::rename_path(path, dir + "/moved");
        exists = co_await rt::path_exists(path);
        EXPECT_FALSE(exists);
        co_await rt::remove_path(dir + "/moved");
        co_await rt::remove_path(dir + "/moved");  // absence is no error
        co_await rt::remove_tree(dir + "/sub");
        exists = co_await rt::path_exists(dir + "/sub");
        EXPECT_FALSE(exists);
    });
    EXPECT_EQ(names, std::vector<std::string>{"hosts.json"});
    std::filesystem::remove_all(dir);
}

// An entry put in another's place: the other ends up where the new one was
// (there for its owner to remove), never beside both; with nothing in the
// place, it is a rename; a link in the place is moved, its target untouched.
TEST(RuntimeFiles, ReplacePathTakesTheOtherEntrysPlaceInOneStep) {
    auto dir = temp_dir();
    rt::run_for_test([&]() -> task<void> {
        co_await rt::write_file(dir + "/new", "new", 0644);
        co_await rt::write_file(dir + "/dest", "old", 0644);
        co_await rt::replace_path(dir + "/new", dir + "/dest");
        EXPECT_EQ(co_await rt::read_file(dir + "/dest"), "new");
        EXPECT_FALSE(co_await rt::is_symlink(dir + "/new"));
        co_await rt::remove_path(dir + "/new");
        co_await rt::write_file(dir + "/again", "again", 0644);
        co_await rt::replace_path(dir + "/again", dir + "/absent");
        EXPECT_EQ(co_await rt::read_file(dir + "/absent"), "again");
        EXPECT_FALSE(co_await rt::path_exists(dir + "/again"));
    });
    std::filesystem::create_symlink(dir + "/dest", dir + "/link");
    rt::run_for_test([&]() -> task<void> {
        co_await rt::write_file(dir + "/third", "third", 0644);
        co_await rt::replace_path(dir + "/third", dir + "/link");
        EXPECT_EQ(co_await rt::read_file(dir + "/link"), "third");
        EXPECT_FALSE(co_await rt::is_symlink(dir + "/link"));
        EXPECT_TRUE(co_await rt::is_symlink(dir + "/third"));
        EXPECT_EQ(co_await rt::read_file(dir + "/dest"), "new");
    });
    std::filesystem::remove_all(dir);
}

// A tree with folders that have no write (or no search) permission, as a
// Go module cache has, is removed whole by an account that is not root,
// which cannot remove the entries of such a folder as it stands; links in
// it are removed, never followed.
TEST(RuntimeFiles, RemoveWholeTreeOpensReadOnlyFoldersFirst) {
    const uid_t nobody = 65534;
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    auto dir = temp_dir();
    // The other account makes its tree here.
    ::chmod(dir.c_str(), 0777);
    const std::string outside = dir + "/outside";
    std::filesystem::create_directories(outside + "/kept");
    ::chmod(outside.c_str(), 0555);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(10);
        const std::string tree = dir + "/tree";
        make_read_only_tree(tree, outside);
        std::error_code ec;
        std::filesystem::remove_all(tree, ec);
        if (!ec) ::_exit(11);  // the plain removal must have failed, or nothing is shown
        std::error_code left = rt::remove_whole_tree(tree);
        ::_exit(left || std::filesystem::exists(tree) ? 12 : 0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(std::filesystem::exists(outside + "/kept"));
    EXPECT_EQ(std::filesystem::status(outside).permissions(), std::filesystem::perms(0555));
    std::filesystem::remove_all(dir);
}

// A part of a file: from an offset, at most so many bytes, fewer at its end.
TEST(RuntimeFiles, RangeReadsFromAnOffset) {
    auto dir = temp_dir();
    const std::string path = dir + "/log";
    {
        std::ofstream(path) << "0123456789";
    }
    EXPECT_EQ(rt::file_size(path), 10u);
    EXPECT_EQ(rt::read_file_range(path, 3, 4), "3456");
    EXPECT_EQ(rt::read_file_range(path, 7, 100), "789");
    EXPECT_EQ(rt::read_file_range(path, 10, 100), "");
    EXPECT_EQ(rt::read_file_range(path, 50, 100), "");
    EXPECT_THROW(rt::file_size(dir + "/none"), std::system_error);
    EXPECT_THROW(rt::read_file_range(dir + "/none", 0, 1), std::system_error);
    std::filesystem::remove_all(dir);
}

// A line appended after a last line that lost its newline starts a line of
// its own; after a whole line, or into an empty or new file, nothing is added.
TEST(RuntimeFiles, AppendLineNeverContinuesABrokenLastLine) {
    auto dir = temp_dir();
    struct Case {
        const char* before;  // nullptr: no file
        const char* after;
    };
    const Case cases[] = {
        {"{\"cut", "{\"cut\nnew\n"},
        {"whole\n", "whole\nnew\n"},
        {"", "new\n"},
        {nullptr, "new\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string path = dir + "/f" + std::to_string(n++);
        if (c.before) std::ofstream(path) << c.before;
        rt::run_for_test([&]() -> task<void> { co_await rt::append_line(path, "new\n", 0600); });
        std::ifstream in(path);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, c.after) << (c.before ? c.before : "(none)");
    }
    std::filesystem::remove_all(dir);
}

// The calls that must never act through a symbolic link refuse one and
// leave what it points at as it was; on a plain file they do their work.
TEST(RuntimeFiles, NoLinkIsWrittenThroughOrChangedInMode) {
    auto dir = temp_dir();
    std::string target = dir + "/target", link = dir + "/link", plain = dir + "/plain";
    std::ofstream(target) << "mine";
    ::chmod(target.c_str(), 0644);
    std::filesystem::create_symlink(target, link);
    rt::run_for_test([&]() -> task<void> {
        bool linked = co_await rt::is_symlink(link);
        bool target_linked = co_await rt::is_symlink(target);
        bool absent_linked = co_await rt::is_symlink(dir + "/absent");
        EXPECT_TRUE(linked);
        EXPECT_FALSE(target_linked);
        EXPECT_FALSE(absent_linked);
        bool wrote = true, changed = true;
        try {
            co_await rt::write_file_no_link(link, "theirs", 0644);
        } catch (const std::system_error&) {
            wrote = false;
        }
        try {
            co_await rt::change_mode(link, 0755);
        } catch (const std::system_error&) {
            changed = false;
        }
        EXPECT_FALSE(wrote);
        EXPECT_FALSE(changed);
        co_await rt::write_file_no_link(plain, "ours", 0644);
        co_await rt::change_mode(plain, 0755);
    });
    std::ifstream in(target);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "mine");
    struct stat st {};
    ::stat(target.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ::stat(plain.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    std::filesystem::remove_all(dir);
}

TEST(RuntimeFiles, ReplaceNarrowsAWiderFileAndFailsCleanly) {
    auto dir = temp_dir();
    auto path = dir + "/secrets.json";
    mode_t mode = 0;
    bool failed = false;
    rt::run_for_test([&]() -> task<void> {
        co_await rt::write_file(path, "x", 0666);
        co_await rt::change_mode(path, 0666);
        co_await rt::replace_file(path, "y", 0600);
        struct stat st {};
        ::stat(path.c_str(), &st);
        mode = st.st_mode & 0777;
        try {
            co_await rt::replace_file(dir + "/missing/x.json", "z", 0600);
        } catch (const std::system_error&) {
            failed = true;
        }
        auto left = co_await rt::list_dir(dir);
        EXPECT_EQ(left.size(), 1u);
    });
    EXPECT_EQ(mode, 0600u);
    EXPECT_TRUE(failed);
    std::filesystem::remove_all(dir);
}

TEST(RuntimeFiles, CreateFileIsExclusiveWithExactMode) {
    auto dir = temp_dir();
    auto path = dir + "/stage";
    mode_t mode = 0;
    bool refused = false;
    auto old = ::umask(077);
    rt::run_for_test([&]() -> task<void> {
        co_await rt::create_file(path, "data", 0644);
        struct stat st {};
        ::stat(path.c_str(), &st);
        mode = st.st_mode & 0777;
        try {
            co_await rt::create_file(path, "other", 0600);
        } catch (const std::system_error&) {
            refused = true;
        }
        std::string text = co_await rt::read_file(path);
        EXPECT_EQ(text, "data");
    });
    ::umask(old);
    EXPECT_EQ(mode, 0644u);
    EXPECT_TRUE(refused);
    std::filesystem::remove_all(dir);
}

// A file made whole: exclusive, with its exact mode, and nothing beside it in
// the folder afterwards (no staging name stays, whichever way it was made).
TEST(RuntimeFiles, CreateFileWholeIsExclusiveAndLeavesNothingElse) {
    auto dir = temp_dir();
    auto path = dir + "/claim.json";
    mode_t mode = 0;
    int refused = 0;
    auto old = ::umask(077);
    rt::run_for_test([&]() -> task<void> {
        co_await rt::create_file_whole(path, "123 456\n", 0644);
        struct stat st {};
        ::stat(path.c_str(), &st);
        mode = st.st_mode & 0777;
        try {
            co_await rt::create_file_whole(path, "other", 0644);
        } catch (const std::system_error& e) {
            refused = e.code().value();
        }
        std::string text = co_await rt::read_file(path);
        EXPECT_EQ(text, "123 456\n");
    });
    ::umask(old);
    EXPECT_EQ(mode, 0644u);
    EXPECT_EQ(refused, EEXIST);
    size_t entries = 0;
    for (auto& e : std::filesystem::directory_iterator(dir)) entries += !e.path().empty();
    EXPECT_EQ(entries, 1u);
    std::filesystem::remove_all(dir);
}

}  // namespace
