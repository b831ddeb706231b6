#include "store/leases.h"

#include "store/boxes_store.h"
#include "store/state_dir.h"
#include "store/store_env.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace {

using namespace tavrin;
using namespace tavrin::test;
namespace fs = std::filesystem;

TEST(LeaseText, NamesOneLiveProcessForGood) {
    int me = static_cast<int>(::getpid());
    std::optional<uint64_t> start = rt::process_start_ticks(me);
    ASSERT_TRUE(start);
    EXPECT_TRUE(lease_text_alive(lease_text(me, *start)));
    // The same pid with another start is another process (a pid reused).
    EXPECT_FALSE(lease_text_alive(lease_text(me, *start + 1)));
    EXPECT_FALSE(lease_text_alive(lease_text(reaped_pid(), *start)));
    for (const char* junk : {"", "12", "x 5", "-1 5", "12 x", " 12 5"}) EXPECT_FALSE(lease_text_alive(junk)) << junk;
}

class Leases : public StoreTest {};

TEST_F(Leases, HeldWhileTheCommandRunsAndGoneAtItsEnd) {
    EXPECT_FALSE(run([] { return box_has_live_lease("dev"); }));
    BoxLease lease = run([] { return take_box_lease("dev"); });
    EXPECT_TRUE(lease.held());
    EXPECT_TRUE(run([] { return box_has_live_lease("dev"); }));
    EXPECT_FALSE(run([] { return box_has_live_lease("other"); }));

    // The end stamps the record's last use (when there is a record).
    BoxConfig box = new_box_config("dev", "default", "img");
    box.last_used_at = 1;
    run([&] { return save_box(box); });
    run([&] { return end_box_lease(lease, box); });
    EXPECT_FALSE(lease.held());
    EXPECT_GT(run([] { return load_box("dev"); })->last_used_at, 1);
    EXPECT_FALSE(run([] { return box_has_live_lease("dev"); }));
    EXPECT_TRUE(fs::is_empty(at("leases/dev")));
}

TEST_F(Leases, ALeaseOfAProcessThatIsGoneCountsForNothingAndIsCleared) {
    fs::create_directories(at("leases/dev"));
    spit(at("leases/dev/1-dead"), lease_text(reaped_pid(), 1));
    EXPECT_FALSE(run([] { return box_has_live_lease("dev"); }));
    EXPECT_FALSE(exists(at("leases/dev/1-dead")));
    // A lease dropped on an error road goes with it.
    {
        BoxLease dropped = run([] { return take_box_lease("dev"); });
        EXPECT_TRUE(run([] { return box_has_live_lease("dev"); }));
    }
    EXPECT_TRUE(fs::is_empty(at("leases/dev")));
}

TEST_F(Leases, ARenameTakesTheLeasesAlong) {
    BoxLease lease = run([] { return take_box_lease("dev"); });
    run([] { return migrate_box_records("dev", "dev2", {}); });
    EXPECT_FALSE(run([] { return box_has_live_lease("dev"); }));
    EXPECT_TRUE(run([] { return box_has_live_lease("dev2"); }));
}

TEST_F(Leases, AStateDirectoryThatCannotBeWrittenStopsNoCommand) {
    spit(home, "a file where the state directory should be");
    BoxLease lease = run([] { return take_box_lease("dev"); });
    EXPECT_FALSE(lease.held());
}

}  // namespace
