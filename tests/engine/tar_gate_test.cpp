// The check of a stream from the server: what an honest tar writes for one
// item passes through unchanged, in whatever pieces it arrives; a member that
// could land outside the unpack folder stops the stream before its header
// is passed on.
#include "engine/tar_gate.h"

#include "support/tar_bytes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace tavrin {
namespace {

using test::tar_end;
using test::tar_header;
using test::tar_member;
using test::tar_padded;

// Everything the gate lets through, fed in pieces of `step` bytes.
std::string through(const std::string& stream, size_t step, std::string top = "item") {
    TarGate gate(std::move(top));
    std::string out;
    for (size_t at = 0; at < stream.size(); at += step) gate.feed(std::string_view(stream).substr(at, step), out);
    EXPECT_TRUE(gate.ended());
    return out;
}

TEST(TarGate, AnHonestItemPassesWhole) {
    const std::string long_name = "item/" + std::string(150, 'n') + "/\xff\xfe odd\nname";
    const std::string stream = tar_member("item/", '5') + tar_member("item/a b.txt", '0', "hello\n") +
                               tar_member("item/" + std::string(150, 'n') + "/", '5') +
                               tar_member(long_name, '0', std::string(1300, 'x')) +
                               tar_member("item/abs", '2', "", "/home/u/.ssh/id_ed25519") +
                               tar_member("item/up", '2', "", "../../x") + tar_member("item/loop", '2', "", "loop") +
                               tar_member("item/hard", '1', "", "item/a b.txt") + tar_member("item/x..y", '0', "") +
                               tar_end();
    for (size_t step : {size_t{1}, size_t{511}, size_t{512}, size_t{4096}, stream.size()})
        EXPECT_EQ(through(stream + std::string(9216, '\0'), step), stream) << step;
}

TEST(TarGate, ARealTarStreamPasses) {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tar-gate-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "item" / "sub");
    std::ofstream(dir / "item" / "sub" / "f") << "data";
    std::filesystem::create_symlink("/etc/passwd", dir / "item" / "abs");
    std::filesystem::create_symlink("sub", dir / "item" / "dl");
    std::string cmd = "tar -c -f - --format=gnu -C '" + dir.string() + "' -- item > '" + dir.string() + "/s.tar'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(dir / "s.tar", std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::string out = through(all.str(), 1000);
    EXPECT_EQ(out, all.str().substr(0, out.size()));
    std::filesystem::remove_all(dir);
}

TEST(TarGate, RefusesMembersThatLandOutside) {
    const std::string ok = tar_member("item/", '5') + tar_member("item/ok", '0', "fine");
    struct Case {
        std::string bad;
        std::string why;
    };
    const std::vector<Case> cases = {
        {tar_member("/etc/cron.d/x", '0', "evil"), "absolute"},
        {tar_member("item/../../x", '0', "evil"), "not a plain path"},
        {tar_member("../x", '0', "evil"), "not a plain path"},
        {tar_member("item/./x", '0', "evil"), "not a plain path"},
        {tar_member("item//x", '0', "evil"), "not a plain path"},
        {tar_member("other/x", '0', "evil"), "outside the item"},
        {tar_member("item/l", '2', "", "/root") + tar_member("item/l/.ssh/authorized_keys", '0', "evil"),
         "under a symbolic link"},
        {tar_member("item/l", '2', "", "/root") + tar_member("item/l", '5'), "replaces a symbolic link"},
        {tar_member("item/h", '1', "", "/etc/shadow"), "absolute"},
        {tar_member("item/h", '1', "", "item/../../etc/shadow"), "not a plain path"},
        {tar_member("item/" + std::string(120, 'd') + "/../../../x", '0', "evil"), "not a plain path"},
        {tar_member("item/dev", '3'), "kind"},
        {tar_member("item/fifo", '6'), "kind"},
        {tar_member("item/pax", 'x', "30 path=/etc/cron.d/evil\n"), "kind"},
        {tar_member("item/l", '2', "data", "x"), "carries data"},
    };
    for (const Case& c : cases) {
        TarGate gate("item");
        std::string out;
        std::string stream = ok + c.bad + tar_member("item/after", '0', "after") + tar_end();
        try {
            gate.feed(stream, out);
            ADD_FAILURE() << "passed: " << c.why;
        } catch (const TarRefused& e) {
            EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
        }
        // Nothing of the refused member or after it went on.
        EXPECT_LE(out.size(), ok.size() + c.bad.size() - 512) << c.why;
        EXPECT_EQ(out.substr(0, ok.size()), ok);
        EXPECT_FALSE(gate.ended());
    }
}

// A folder's contents, packed as "tar -C dir .": "./" is the top, and a
// "." anywhere else, or a top of "." for an item, is still refused.
TEST(TarGate, TakesAFoldersContentsUnderDot) {
    const std::string honest = tar_member("./", '5') + tar_member("./a", '0', "x") + tar_member("./d/", '5') +
                               tar_member("./d/l", '2', "", "/etc") + tar_end();
    EXPECT_EQ(through(honest, 700, "."), honest);
    const std::vector<std::pair<std::string, std::string>> refused = {
        {".", tar_member("./d/./x", '0', "evil")},
        {".", tar_member("./../x", '0', "evil")},
        {".", tar_member("x", '0', "evil")},
        {".", tar_member("./l", '2', "", "/root") + tar_member("./l/x", '0', "evil")},
        {"item", tar_member("./item/x", '0', "evil")},
    };
    for (const auto& [top, bad] : refused) {
        TarGate gate(top);
        std::string out;
        EXPECT_THROW(gate.feed(tar_member("./", '5') + bad + tar_end(), out), TarRefused) << top;
    }
}

TEST(TarGate, RefusesDamagedHeaders) {
    std::string bad_sum = tar_header("item", '0', 0);
    bad_sum[0] = 'j';
    std::string not_tar(512, 'z');
    std::string huge_name = tar_header("././@LongLink", 'L', 1 << 20);
    for (const std::string& header : {bad_sum, not_tar, huge_name}) {
        TarGate gate("item");
        std::string out;
        EXPECT_THROW(gate.feed(header + tar_end(), out), TarRefused);
        EXPECT_TRUE(out.empty());
    }
    // A stream cut short is not ended.
    TarGate gate("item");
    std::string out;
    gate.feed(tar_member("item", '0', std::string(2000, 'x')).substr(0, 1500), out);
    EXPECT_FALSE(gate.ended());
}

// A number field in any form but the one GNU tar writes is refused: GNU tar
// reads such a field its own way (it skips one leading NUL, then blanks), so
// the member layout it sees could differ from the one judged here. The first
// row is a size that a lenient reading takes as 100 and GNU tar as 0, with a
// device header hidden in those 100 "data" bytes.
TEST(TarGate, RefusesNumbersNotWrittenAsTarWritesThem) {
    using test::with_field;
    const std::string dev = tar_header("item/nulldev", '3', 0);
    struct Case {
        size_t at;
        std::string field;
    };
    const std::vector<Case> cases = {
        {124, std::string("\0\0000000144\0", 10)},  // size: leading NULs
        {124, std::string("   00000144\0", 12)},    // size: leading blanks
        {124, "000000001440"},                       // size: no terminator
        {124, std::string("0000000144\0x", 12)},    // size: something after the terminator
        {124, std::string("+0000000144\0", 12)},    // size: another base
        {124, std::string("0000000184\0", 11)},     // size: not an octal digit
        {124, std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x9c", 12)},  // size: negative
        {100, std::string(" 000644\0", 8)},         // mode
        {100, std::string("\xc0\0\0\0\0\0\0\0", 8)},  // mode: base 256
        {108, std::string("\0\0\0\0\0\0\0\0", 8)},    // uid: no digit
        {116, std::string("00000000", 8)},           // gid: no terminator
        {136, std::string(" 0000000000\0", 12)},    // mtime
        {148, std::string("\0", 1)},                // checksum: leading NUL (set after the sum)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        std::string header = with_field(tar_header("item/x", '0', 100), c.at, c.field);
        if (c.at == 148) header[148] = '\0';
        TarGate gate("item");
        std::string out;
        std::string stream = tar_member("item/", '5') + header + tar_padded(dev) + tar_end();
        EXPECT_THROW(gate.feed(stream, out), TarRefused);
        EXPECT_EQ(out, tar_member("item/", '5'));
    }
    // GNU tar's base-256 forms where it writes them: a size past the octal
    // digits' reach (its data is not read here), a large owner, a time before 1970.
    std::string big = with_field(tar_header("item/big", '0', 0), 124,
                                 std::string("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12));
    std::string owner = with_field(tar_header("item/o", '0', 0), 108, std::string("\x80\0\0\0\x7f\xff\xff\xff", 8));
    std::string old = with_field(tar_header("item/t", '0', 0), 136, std::string(12, '\xff'));
    TarGate gate("item");
    std::string out;
    std::string stream = owner + old + tar_end();
    gate.feed(stream, out);
    EXPECT_TRUE(gate.ended());
    EXPECT_EQ(out, stream);
    TarGate sized("item");
    out.clear();
    sized.feed(big + std::string(2048, 'x'), out);
    EXPECT_EQ(out, big + std::string(2048, 'x'));
    EXPECT_FALSE(sized.ended());
}

}  // namespace
}  // namespace tavrin
