// The memory sizes a resize reads to move docker's swap limit along.
#include "boxes/limits.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavrin {
namespace {

// Runs a table of size texts through memory_bytes and compares each result with a byte count, or
// with nullopt where the text must be rejected.
TEST(MemoryBytes, TheEnginesReading) {
    struct Case {
        std::string text;
        std::optional<int64_t> bytes;
    };
    // Units step by 1024 in either case, so "1.5g" is 1.5 * 1073741824 = 1610612736; "0" is a
    // valid zero, distinct from nullopt.
    const Case cases[] = {
        {"1024", 1024},
        {"6m", 6291456},
        {"512m", 536870912},
        {"512M", 536870912},
        {"1g", 1073741824},
        {"1.5g", 1610612736},
        {"2GiB", 2147483648},
        {"2gb", 2147483648},
        {"4 k", 4096},
        {"1t", int64_t{1} << 40},
        {"0", 0},
        {"", std::nullopt},
        {"banana", std::nullopt},
        {"m", std::nullopt},
        {"1.g", std::nullopt},
        {"-1g", std::nullopt},
        {"1x", std::nullopt},
        {"1gg", std::nullopt},
        {" 1g", std::nullopt},
        {"99999999999p", std::nullopt},  // past 64 bits
    };
    // EXPECT rather than ASSERT lets later rows run after a mismatch.
    for (const auto& c : cases) EXPECT_EQ(memory_bytes(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace tavrin
