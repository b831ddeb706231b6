// Reading the engine's process listing for how far a box's keep-alive got.
#include "engine/keep_alive.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

const std::string kShell = "sh -c mkdir -p /data/home && exec sleep 2147483647";

TEST(KeepAliveListing, Table) {
    struct Case {
        const char* what;
        int code;
        std::string out;
        KeepAlive want;
    };
    const Case cases[] = {
        {"podman, asleep", 0,
         "PID         COMMAND\n1           /run/podman-init -- " + kShell + " \n7           sleep 2147483647 \n",
         KeepAlive::settled},
        {"docker, asleep", 0,
         "PID                 COMMAND\n15073               /sbin/docker-init -- " + kShell +
             "\n15103               sleep 2147483647\n",
         KeepAlive::settled},
        {"the shell at its first step", 0,
         "PID  COMMAND\n1    /run/podman-init -- " + kShell + "\n7    " + kShell + "\n8    mkdir -p /data/home\n",
         KeepAlive::on_its_way},
        // The init's row alone names the shell in its own words: no shell runs.
        {"only the init", 0, "PID  COMMAND\n1    /sbin/docker-init -- " + kShell + "\n", KeepAlive::unknown},
        {"a sleep of the user's own", 0, "PID  COMMAND\n1    init\n9    sleep 2147483647 extra\n",
         KeepAlive::unknown},
        {"not running", 125, "", KeepAlive::unknown},
        {"nothing listed", 0, "", KeepAlive::unknown},
        // A heading that happens to read like the sleep is still the heading.
        {"heading only", 0, "1 sleep 2147483647\n", KeepAlive::unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(keep_alive_from_listing(c.code, c.out), c.want);
    }
}

TEST(KeepAliveListing, EachEngineListsPidAndArguments) {
    EXPECT_EQ(process_listing_args("podman", "dev"), (std::vector<std::string>{"top", "tavrin-dev", "pid", "args"}));
    EXPECT_EQ(process_listing_args("docker", "dev"),
              (std::vector<std::string>{"top", "tavrin-dev", "-o", "pid,args"}));
}

}  // namespace
}  // namespace tavrin
