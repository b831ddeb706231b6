// The names a remote transfer makes: the item's name on the server, the
// private folder and the tag.
#include "remote/transfer.h"
#include "runtime/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tavrin {
namespace {

TEST(ServerName, KeepsSafeCharactersAndTheLastComponent) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"notes.txt", "notes.txt"},
        {"/home/me/My-File_1.tar.gz", "My-File_1.tar.gz"},
        {"src/", "src"},
        {"a/b/", "b"},
        {"/", "_"},
        {".", "file"},
        {"..", "file"},
        {"", "file"},
        {"dir/..", "file"},
        {"café.txt", "caf_.txt"},
        {"\xF0\x9F\x98\x80.txt", "__.txt"},  // outside the BMP: two UTF-16 units
        {"a:b", "a_b"},
        {"it's $(x)", "it_s___x_"},
        {"bad\xFFname", "bad_name"},
        {"-x", "-x"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(server_name(path), name) << path;
}

TEST(TransferNames, FolderAndTag) {
    std::string a = transfer_tag();
    std::string b = transfer_tag();
    EXPECT_EQ(a.size(), 16u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
    EXPECT_NE(a, b);
    EXPECT_EQ(transfer_folder("push", a), "/tmp/tavrin-push-" + a);
    EXPECT_EQ(transfer_folder("pull", a), "/tmp/tavrin-pull-" + a);
}

// The server's removal of a staging folder, run by an account that is not
// root: a tree with folders that have no write or search permission (a Go
// module cache) goes whole, and a link in it to such a folder outside is
// never followed; a tree it cannot remove fails the command, with words.
TEST(FolderRemoval, AnAccountThatIsNotRootRemovesReadOnlyFolders) {
    const uid_t nobody = 65534;
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    char made[] = "/tmp/tavrin-removal-XXXXXX";
    ASSERT_NE(::mkdtemp(made), nullptr);
    const std::string dir = made;
    ::chmod(dir.c_str(), 0777);
    const std::string outside = dir + "/outside";
    std::filesystem::create_directories(outside + "/kept");
    ::chmod(outside.c_str(), 0555);
    struct Case {
        std::string what;
        bool root_folder_inside;
        int status;
    };
    for (const Case& c : {Case{"read-only folders", false, 0}, Case{"a folder of root's inside", true, 1}}) {
        SCOPED_TRACE(c.what);
        const std::string tree = dir + "/tree";
        std::filesystem::create_directories(tree);
        ASSERT_EQ(::chown(tree.c_str(), nobody, nobody), 0);
        // Root's own folder inside the account's tree: not the account's to open.
        if (c.root_folder_inside) {
            std::filesystem::create_directories(tree + "/root/inner");
            ::chmod((tree + "/root").c_str(), 0755);
        }
        const std::string err = dir + "/err";
        pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(10);
            rt::test::make_read_only_tree(tree, outside);
            const std::string command = folder_removal_command(tree) + " 2>'" + err + "'";
            ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            ::_exit(11);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status) != 0, c.status != 0) << WEXITSTATUS(status);
        std::ifstream in(err);
        std::string words((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(std::filesystem::exists(tree), c.status != 0);
        EXPECT_EQ(words.find("Permission denied") != std::string::npos, c.status != 0) << words;
        EXPECT_TRUE(std::filesystem::exists(outside + "/kept"));
        EXPECT_EQ(std::filesystem::status(outside).permissions(), std::filesystem::perms(0555));
        std::filesystem::remove_all(tree);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavrin
