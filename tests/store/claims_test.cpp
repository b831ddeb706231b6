#include "store/claims.h"

#include "store/store_env.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace {

using namespace tavrin;
using namespace tavrin::test;
namespace fs = std::filesystem;

TEST(ClaimText, NamesItsProcessAndItsWholeImageLines) {
    int me = static_cast<int>(::getpid());
    uint64_t start = *rt::process_start_ticks(me);
    std::string gone = std::to_string(reaped_pid());
    struct Case {
        std::string text;
        int64_t age_secs;
        bool alive;
        std::vector<std::string> images;
    };
    const Case cases[] = {
        {claim_text(me, start, {"a:latest", "sha256:1"}), 0, true, {"a:latest", "sha256:1"}},
        // A whole first line decides alone, however old the file.
        {claim_text(me, start, {}), 100000, true, {}},
        {claim_text(reaped_pid(), start, {"b:latest"}), 0, false, {"b:latest"}},
        {claim_text(me, start + 1, {}), 0, false, {}},
        // A line still being appended is no image yet.
        {claim_text(reaped_pid(), start, {"c:latest"}) + "sha256:2", 0, false, {"c:latest"}},
        // A first line not yet whole: a claim being written, so a live one
        // while it is young...
        {"", 0, true, {}},
        {"123", kClaimWriteGraceSecs - 1, true, {}},
        {std::to_string(me) + " 1", 0, true, {}},
        // ...and one cut short once it is old or its process is gone.
        {"", kClaimWriteGraceSecs, false, {}},
        {std::to_string(me) + " 1", kClaimWriteGraceSecs, false, {}},
        {gone + " ", 0, false, {}},
        {gone + " 99", 0, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " aged " + std::to_string(c.age_secs));
        ClaimReading reading = read_claim_text(c.text, c.age_secs);
        EXPECT_EQ(reading.alive, c.alive);
        EXPECT_EQ(reading.images, c.images);
    }
}

class Claims : public StoreTest {};

// A key is held by one live process at a time; a dead holder's claim is
// listed for the sweep and then taken over.
TEST_F(Claims, OneLiveHolderPerKeyAndDeadOnesAreListed) {
    rt::run_for_test([&]() -> rt::task<void> {
        std::vector<std::string> images{"tmp:latest", "final:latest"};
        std::optional<ImageClaim> first = co_await take_image_claim("snapshot-a", images);
        EXPECT_TRUE(first && first->held());
        std::optional<ImageClaim> second = co_await take_image_claim("snapshot-a", images);
        EXPECT_FALSE(second);
        co_await first->add("sha256:9");
        std::vector<DeadClaim> dead = co_await dead_image_claims();
        EXPECT_TRUE(dead.empty());

        fs::create_directories(at("claims"));
        spit(at("claims/fork-x"), claim_text(reaped_pid(), 1, {"tavrin-fork-x:latest"}));
        dead = co_await dead_image_claims();
        EXPECT_EQ(dead.size(), 1u);
        if (!dead.empty()) {
            EXPECT_EQ(dead[0].path, at("claims/fork-x"));
            EXPECT_EQ(dead[0].images, std::vector<std::string>{"tavrin-fork-x:latest"});
            co_await remove_dead_claim(dead[0].path);
        }
        EXPECT_FALSE(fs::exists(at("claims/fork-x")));

        first->drop();
        EXPECT_FALSE(fs::exists(at("claims/snapshot-a")));
        spit(at("claims/snapshot-a"), claim_text(reaped_pid(), 1, {"old:latest"}));
        std::vector<std::string> fresh{"new:latest"};
        std::optional<ImageClaim> taken = co_await take_image_claim("snapshot-a", fresh);
        EXPECT_TRUE(taken);
        std::string text = slurp(at("claims/snapshot-a"));
        EXPECT_TRUE(read_claim_text(text, 0).alive);
        EXPECT_EQ(read_claim_text(text, 0).images, std::vector<std::string>{"new:latest"});
    });
    EXPECT_FALSE(fs::exists(at("claims/snapshot-a")));
}

// A claim file a crash left empty (made, never written) holds its key only
// while a write could still be under way: once old, it is listed as dead
// and taken over.
TEST_F(Claims, AnEmptyClaimFileHoldsItsKeyOnlyWhileYoung) {
    rt::run_for_test([&]() -> rt::task<void> {
        fs::create_directories(at("claims"));
        spit(at("claims/snapshot-g2"), "");
        std::vector<std::string> images{"g2:latest"};
        std::optional<ImageClaim> refused = co_await take_image_claim("snapshot-g2", images);
        EXPECT_FALSE(refused);
        std::vector<DeadClaim> dead = co_await dead_image_claims();
        EXPECT_TRUE(dead.empty());

        fs::last_write_time(at("claims/snapshot-g2"),
                            fs::file_time_type::clock::now() - std::chrono::seconds(kClaimWriteGraceSecs + 5));
        dead = co_await dead_image_claims();
        EXPECT_EQ(dead.size(), 1u);
        if (!dead.empty()) { EXPECT_TRUE(dead[0].images.empty()); }
        std::optional<ImageClaim> taken = co_await take_image_claim("snapshot-g2", images);
        EXPECT_TRUE(taken);
        EXPECT_EQ(read_claim_text(slurp(at("claims/snapshot-g2")), 0).images, images);
    });
}

}  // namespace
