// The names a remote transfer makes: the item's name on the server, the
// private folder and the tag.
#include "remote/transfer.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tavrin
