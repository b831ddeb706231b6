// The image archive on its way from the engine's save to its load: the
// configurations come out with the named variables empty, whole and with
// valid headers, however the stream is cut; everything else passes as it came.
#include "engine/image_archive.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace tavrin {
namespace {

// Builds one 512-byte ustar header with just the fields the tests need. The name is copied without
// a length check, so it must fit the 100 bytes of its field.
std::string tar_header(const std::string& name, size_t size, char type = '0') {
    std::string h(512, '\0');
    std::memcpy(h.data(), name.data(), name.size());
    std::memcpy(h.data() + 100, "0000644", 7);
    char digits[16];
    // The size is written as 11 octal digits: 3000 gives 00000005670.
    std::snprintf(digits, sizeof digits, "%011zo", size);
    std::memcpy(h.data() + 124, digits, 11);
    h[156] = type;
    // The literal is split so that the NUL and the two zeros are not read as the single escape
    // \000.
    std::memcpy(h.data() + 257, "ustar\0" "00", 8);
    // The checksum is defined over the header with its own field filled with spaces, so they must
    // be in place before the sum is taken.
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(digits, sizeof digits, "%06o", sum);
    std::memcpy(h.data() + 148, digits, 7);
    return h;
}

std::string tar_entry(const std::string& name, const std::string& data, char type = '0') {
    std::string e = tar_header(name, data.size(), type) + data;
    // Pads the data to a full block: 1000 bytes need 512 - 488 = 24 more. The outer remainder
    // turns 512 into 0 for data that already fills its blocks.
    e.append((512 - data.size() % 512) % 512, '\0');
    return e;
}

struct Entry {
    std::string name, data;
};

// Reads an archive back, checking every header's checksum.
std::vector<Entry> read_tar(const std::string& tar) {
    std::vector<Entry> out;
    size_t at = 0;
    while (at + 512 <= tar.size()) {
        std::string h = tar.substr(at, 512);
        if (h == std::string(512, '\0')) break;
        unsigned stored = std::stoul(h.substr(148, 6), nullptr, 8);
        // The stored sum has been read by now, so its field can be blanked for the recount.
        std::memset(h.data() + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : h) sum += c;
        EXPECT_EQ(sum, stored) << h.substr(0, 100);
        size_t size = std::stoul(h.substr(124, 11), nullptr, 8);
        out.push_back({h.substr(0, h.find('\0')), tar.substr(at + 512, size)});
        // Steps over the header and the padded data: for 3000 bytes that is 512 + 6 * 512 = 3584.
        at += 512 + (size + 511) / 512 * 512;
    }
    return out;
}

TEST(EnvScrubbingArchive, EmptiesTheNamedVariablesOfEveryConfigurationInAnyCut) {
    const std::string config =
        R"({"config":{"Env":["TOK=secret","PLAIN=keep","SEL=x"]},"container_config":{"Env":["TOK=secret","SEL="]}})";
    const std::string layer(3000, 'L');
    const std::string tar = tar_entry("abc/", "", '5') + tar_entry("abc/json", config) +
                            tar_entry("abc/layer.tar", layer) + tar_entry(std::string(64, 'e') + ".json", config) +
                            tar_entry("manifest.json", R"([{"Config":"x"}])") + std::string(1024, '\0');
    // Each configuration gets 13 bytes shorter, 6 for each "secret" and 1 for "x", so its header
    // needs a new size and checksum. SEL in the second list is already empty and stays as it is.
    const std::string want =
        R"({"config":{"Env":["TOK=","PLAIN=keep","SEL="]},"container_config":{"Env":["TOK=","SEL="]}})";
    // Cuts of 1 and 7 bytes split headers and data at odd places, 512 falls on block borders, and
    // the last passes the archive in one piece.
    for (size_t cut : {size_t(1), size_t(7), size_t(512), size_t(4096), tar.size()}) {
        SCOPED_TRACE(cut);
        EnvScrubbingArchive a({"TOK", "SEL"});
        std::string out;
        for (size_t at = 0; at < tar.size(); at += cut) out += a.feed(std::string_view(tar).substr(at, cut));
        EXPECT_FALSE(a.finish());
        std::vector<Entry> entries = read_tar(out);
        ASSERT_EQ(entries.size(), 5u);
        EXPECT_EQ(entries[1].data, want);
        EXPECT_EQ(entries[2].data, layer);
        EXPECT_EQ(entries[3].data, want);
        EXPECT_EQ(entries[4].data, R"([{"Config":"x"}])");
        // Searches the raw stream, so a remnant in the padding would be found too.
        EXPECT_EQ(out.find("secret"), std::string::npos);
    }
}

// The entry itself is complete, but the closing zero blocks are absent, so finish must report it.
TEST(EnvScrubbingArchive, AnArchiveCutShortIsAFailure) {
    const std::string tar = tar_entry("abc/json", R"({"config":{"Env":["TOK=s"]}})");
    EnvScrubbingArchive a({"TOK"});
    a.feed(tar);
    EXPECT_EQ(a.finish(), "the image archive ended early");
}

TEST(EnvScrubbingArchive, AConfigurationBehindAnExtendedHeaderIsNotRewrittenBlindly) {
    // A pax record begins with its own length, here 20 bytes with the new line. Its size overrides
    // the one in the next header, so that header no longer tells where the entry ends.
    const std::string tar = tar_entry("PaxHeader", "20 size=99999999999\n", 'x') +
                            tar_entry("abc/json", R"({"config":{"Env":["TOK=s"]}})") + std::string(1024, '\0');
    EnvScrubbingArchive a({"TOK"});
    // Nothing is passed on, not even the extended header, and the failure shows in finish.
    EXPECT_EQ(a.feed(tar), "");
    EXPECT_TRUE(a.finish());
}

}  // namespace
}  // namespace tavrin
