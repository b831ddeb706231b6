// What the engine tells of a container, and the listings of a state folder's
// containers and images: the reading of each answer.
#include "engine/lookups.h"

#include "engine/containers.h"
#include "engine/owner_gate.h"
#include "engine/stub_engine.h"
#include "store/state_dir.h"
#include "support/fixtures.h"

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin {
namespace {

using test::run;
using test::StubEngine;
using test::output_of;
using Argv = std::vector<std::string>;

// The listing of every container gives each name its state word and the
// state directory its label names (none without the label), in both
// engines' forms; a row that is no such listing gives none at all.
TEST(ContainerListing, StateAndStateDirectoryOfEachName) {
    // The middle row packs two names into one cell, "tavrin-b,link", and both become keys of their
    // own with the same state and no directory. The last row ends in "\r\n": the carriage return
    // must be stripped, or the home would read "/h/c\r" and match no folder.
    auto docker = parse_container_listing(
        "docker", "tavrin-a\trunning\t/h/a\ntavrin-b,link\texited\t\ntavrin-c\tpaused\t/h/c\r\n");
    ASSERT_TRUE(docker);
    EXPECT_EQ(docker->at("tavrin-a").state, "running");
    EXPECT_EQ(docker->at("tavrin-a").home, "/h/a");
    EXPECT_EQ(docker->at("tavrin-b").state, "exited");
    EXPECT_EQ(docker->at("link").home, std::nullopt);
    EXPECT_EQ(docker->at("tavrin-c").home, "/h/c");
    // A row that doesn't split on tabs fails the listing as a whole instead of being skipped, so a
    // caller can't mistake a garbled answer for a list with fewer containers.
    EXPECT_FALSE(parse_container_listing("docker", "no tabs here\n"));

    // The podman form is JSON, with the names as an array and the labels as an object. A null in
    // place of the labels must be read as a container without labels, not as a broken listing.
    auto podman = parse_container_listing(
        "podman", R"([{"Names":["tavrin-a"],"State":"running","Labels":{"tavrin.home":"/h/a"}},)"
                  R"({"Names":["tavrin-b"],"State":"exited","Labels":null}])");
    ASSERT_TRUE(podman);
    EXPECT_EQ(podman->at("tavrin-a").home, "/h/a");
    EXPECT_EQ(podman->at("tavrin-b").state, "exited");
    EXPECT_EQ(podman->at("tavrin-b").home, std::nullopt);
    // The order of the columns here is what the docker branch of parse_container_listing reads by
    // position: names, state, label. Change one and the other has to follow.
    EXPECT_EQ(container_listing_args("docker"),
              (Argv{"ps", "-a", "--no-trunc", "--format", "{{.Names}}\t{{.State}}\t{{.Label \"tavrin.home\"}}"}));
}

// The address and first process of a running container; a stopped one
// (docker and podman print no address and pid 0) has none.
TEST(ContainerEndpoint, ReadsTheAddressAndTheFirstProcess) {
    struct Case {
        int code;
        std::string out;
        std::optional<std::string> address;
        int pid;
    };
    const Case cases[] = {
        {0, "10.88.0.5 4242\n", "10.88.0.5", 4242},
        {0, "fd00::5 17\n", "fd00::5", 17},
        {0, "10.88.0.5\n", "10.88.0.5", 0},  // no pid told: nothing to check it by
        {0, " 0\n", std::nullopt, 0},          // stopped
        {0, "10.88.0.5 0\n", std::nullopt, 0},
        {0, "10.88.0.510.89.0.7 4242\n", std::nullopt, 0},  // two networks glued together
        {1, "", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        std::optional<ContainerEndpoint> e = endpoint_from_inspect(output_of(c.code, c.out, ""));
        // This has to be an ASSERT: it ends the test on a mismatch, so the lines below never
        // dereference an empty optional on either side.
        ASSERT_EQ(e.has_value(), c.address.has_value()) << c.out;
        if (!e) continue;
        EXPECT_EQ(e->address, *c.address) << c.out;
        EXPECT_EQ(e->pid, c.pid) << c.out;
    }
}

TEST(ContainerState, ReadsTheEngineAnswer) {
    struct Case {
        int code;
        std::string out, err, want;
    };
    // "missing" rests on the wording of the error, not on the exit code: 1 and 125 both occur with
    // it, and 1 also occurs with "unknown". The capitals differ between the messages, and "no
    // such" alone is not enough, since "no such host" and "no such file or directory" speak of the
    // connection. A successful but blank answer stays an empty state.
    const Case cases[] = {
        {0, "running\n", "", "running"},
        {0, "  paused \r\n", "", "paused"},
        {0, "", "", ""},
        {0, "dead\n", "", "dead"},
        {1, "", "Error: No such container: tavrin-x\n", "missing"},
        {125, "", "Error: inspecting object: no such container tavrin-x\n", "missing"},
        {1, "", "Error: No such object: tavrin-x\n", "missing"},
        // No answer about the container at all.
        {1, "", "Cannot connect to the Docker daemon at unix:///var/run/docker.sock\n",
         "unknown"},
        {1, "", "dial unix /var/run/docker.sock: connect: no such file or directory\n",
         "unknown"},
        {1, "", "error during connect: lookup dockerhost: no such host\n", "unknown"},
        {127, "", "could not run the docker CLI; is it installed?", "unknown"},
    };
    for (const auto& c : cases) {
        CommandOutput r = output_of(c.code, c.out, c.err);
        EXPECT_EQ(state_from_inspect(r), c.want) << c.err;
    }

    // The same readings again through the calls that run the engine. One answer given to the stub
    // serves both lookups after it, until the next answer for "inspect" replaces it.
    StubEngine stub("podman");
    stub.answer("inspect", 125, "", "Error: inspecting object: no such container tavrin-x\n");
    EXPECT_EQ(run([] { return container_state("x"); }), "missing");
    EXPECT_FALSE(run([] { return container_exists("x"); }));
    stub.answer("inspect", 0, "exited\n");
    EXPECT_EQ(run([] { return container_state("x"); }), "exited");
    // A container that has exited still exists; existence is about the engine knowing the name,
    // not about anything running.
    EXPECT_TRUE(run([] { return container_exists("x"); }));
}

TEST(ContainerRun, StateAndStartTime) {
    struct Case {
        std::string time;
        std::optional<int64_t> secs;
    };
    // The offset is subtracted and the fraction dropped: 02:57:34.5+01:00 is 01:57:34 UTC, and
    // 23:27:34-02:30 on the 14th is 01:57:34 on the 15th, so both give 1797299854. Year 1 is a
    // valid time with a negative count too large for 32 bits, so a negative number can't serve as
    // the mark of failure. Impossible dates, a missing zone, a zone without its colon and trailing
    // characters are refused.
    const Case times[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2026-12-15T01:57:34.340688239Z", 1797299854},
        {"2026-12-15T01:57:34Z", 1797299854},
        {"2026-12-15T02:57:34.5+01:00", 1797299854},
        {"2026-12-14T23:27:34-02:30", 1797299854},
        {"2024-02-29T12:00:00Z", 1709208000},
        {"0001-01-01T00:00:00Z", -62135596800},
        {"2026-02-30T00:00:00Z", std::nullopt},
        {"2026-12-15 01:57:34Z", std::nullopt},
        {"2026-12-15T01:57:34.Z", std::nullopt},
        {"2026-12-15T01:57:34", std::nullopt},
        {"2026-12-15T01:57:34Zx", std::nullopt},
        {"2026-12-15T01:57:34+0100", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : times) EXPECT_EQ(parse_engine_time(c.time), c.secs) << c.time;

    auto read = [](int code, std::string out, std::string err = "") {
        CommandOutput r;
        r.code = code;
        r.out = std::move(out);
        r.err = std::move(err);
        return run_from_inspect(r);
    };
    // The start time arrives in JSON quotes, which are removed. The text keeps its fraction, while
    // started_at holds whole seconds, so two starts within one second differ in started alone.
    ContainerRun up = read(0, "running \"2026-12-15T01:57:34.340688239Z\"\n");
    EXPECT_EQ(up.state, "running");
    EXPECT_EQ(up.started, "2026-12-15T01:57:34.340688239Z");
    EXPECT_EQ(up.started_at, 1797299854);
    // An unreadable time costs the two start fields but not the state, which was read before it.
    ContainerRun odd = read(0, "exited garbage\n");
    EXPECT_EQ(odd.state, "exited");
    EXPECT_EQ(odd.started, "");
    EXPECT_EQ(odd.started_at, std::nullopt);
    EXPECT_EQ(read(1, "", "Error: No such container: tavrin-x\n").state, "missing");

    StubEngine stub("docker");
    stub.answer("inspect", 0, "paused \"2026-12-15T01:57:34Z\"\n");
    ContainerRun got = run([] { return container_run("x"); });
    EXPECT_EQ(got.state, "paused");
    EXPECT_EQ(got.started_at, 1797299854);
    // State and start time are asked for in one inspect, so they describe the same moment; two
    // calls could straddle a restart. The json in the format is what puts the quotes around the
    // time that the reading above expects.
    EXPECT_EQ(stub.only_call(), (Argv{"inspect", "--type", "container", "--format",
                                      "{{.State.Status}} {{json .State.StartedAt}}", "tavrin-x"}));
}

TEST(ContainerLimits, StateMemoryAndSwapOfOneInspect) {
    struct Case {
        int code;
        std::string out, err, state;
        std::optional<int64_t> memory, swap;
    };
    // Numbers are passed on as printed, so 0 and -1 are values and only an empty optional means
    // unreadable. The two are read apart from each other: in "running x 0" the memory is lost but
    // the swap is still 0. Blank output with exit code 0 is "unknown" here, whereas
    // state_from_inspect gives an empty state for it.
    const Case cases[] = {
        {0, "running 0 0\n", "", "running", 0, 0},
        {0, "paused 268435456 536870912\n", "", "paused", 268435456, 536870912},
        {0, "exited 536870912 -1\n", "", "exited", 536870912, -1},
        {0, "running x 0\n", "", "running", std::nullopt, 0},
        {0, "running\n", "", "running", std::nullopt, std::nullopt},
        {0, "", "", "unknown", std::nullopt, std::nullopt},
        {1, "", "Error: No such container: tavrin-x\n", "missing", std::nullopt, std::nullopt},
        {1, "", "Cannot connect to the Docker daemon\n", "unknown", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        CommandOutput r = output_of(c.code, c.out, c.err);
        ContainerLimits got = limits_from_inspect(r);
        EXPECT_EQ(got.state, c.state) << c.out << c.err;
        EXPECT_EQ(got.memory, c.memory) << c.out;
        EXPECT_EQ(got.swap, c.swap) << c.out;
    }
}

TEST(ContainerEnv, PairsOfAJsonArrayOfStrings) {
    struct Case {
        int code;
        std::string out, err;
        std::optional<EnvPairs> want;
        std::string error;
    };
    // The split is at the first "=", so "A=b=c" is A with the value "b=c". "E=" and "BARE" both
    // end with an empty value and can't be told apart afterwards. An empty array is a readable
    // environment with no variables, but one element that is no string rejects the whole array.
    // When the inspect fails, the error is the engine's own message without its line end.
    const Case cases[] = {
        {0, R"(["PATH=/bin","A=b=c","E=","BARE"])" "\n", "",
         EnvPairs{{"PATH", "/bin"}, {"A", "b=c"}, {"E", ""}, {"BARE", ""}}, ""},
        {0, "[]\n", "", EnvPairs{}, ""},
        {0, "null\n", "", std::nullopt, "unreadable environment"},
        {0, R"(["A=1",2])", "", std::nullopt, "unreadable environment"},
        {0, R"({"A":"1"})", "", std::nullopt, "unreadable environment"},
        {0, "", "", std::nullopt, "unreadable environment"},
        {125, "", "Error: no such container tavrin-dev\n", std::nullopt,
         "Error: no such container tavrin-dev"},
    };
    for (const auto& c : cases) {
        CommandOutput r = output_of(c.code, c.out, c.err);
        ContainerEnv env = env_from_inspect(r);
        EXPECT_EQ(env.vars, c.want) << c.out;
        EXPECT_EQ(env.error, c.error) << c.out;
    }
    // With no name to blank the commit names the container and the image only.
    EXPECT_EQ(commit_args("dev", "img", {}), (Argv{"commit", "--pause=false", "tavrin-dev", "img"}));
}

TEST(ContainerIp, OneNumericAddressOnly) {
    StubEngine stub("podman");
    struct Case {
        int code;
        std::string out;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {0, "10.88.0.5\n", "10.88.0.5"},
        {0, "fd00::7\n", "fd00::7"},
        {0, "\n", std::nullopt},                // stopped: no address
        {0, "10.88.0.510.89.0.2\n", std::nullopt},  // two networks glued together
        {0, "<no value>\n", std::nullopt},
        {125, "10.88.0.5\n", std::nullopt},
    };
    for (const auto& c : cases) {
        stub.answer("inspect", c.code, c.out);
        EXPECT_EQ(run([] { return container_ip("dev"); }), c.want) << c.out;
    }
}

TEST(ContainerStats, DockerObjectAndPodmanArray) {
    // docker: one object, kept as printed.
    auto docker = stats_from_output(
        R"({"BlockIO":"0B / 0B","CPUPerc":"0.01%","MemUsage":"1MiB / 2GiB","NetIO":"1kB / 0B","PIDs":"1"})"
        "\n");
    ASSERT_TRUE(docker);
    EXPECT_EQ(boost::json::serialize(*docker),
              R"({"BlockIO":"0B / 0B","CPUPerc":"0.01%","MemUsage":"1MiB / 2GiB","NetIO":"1kB / 0B","PIDs":"1"})");

    // podman: an array of one object, unwrapped; its own names, in its order.
    auto podman = stats_from_output(
        R"([{"id":"ab","name":"tavrin-dev","cpu_percent":"2.92%","mem_usage":"327.7kB / 268.4MB","net_io":"656B / 816B","block_io":"0B / 0B","pids":"2"}])");
    ASSERT_TRUE(podman);
    EXPECT_EQ(boost::json::serialize(*podman),
              R"({"id":"ab","name":"tavrin-dev","cpu_percent":"2.92%","mem_usage":"327.7kB / 268.4MB","net_io":"656B / 816B","block_io":"0B / 0B","pids":"2"})");

    EXPECT_FALSE(stats_from_output("not json"));
    EXPECT_FALSE(stats_from_output(""));
    EXPECT_FALSE(stats_from_output("{\"CPUPerc\":\"1%\"} trailing"));

    StubEngine stub("podman");
    // Three answers through the real call: unreadable text with success, readable text with a
    // failure, and both good. The first two give no sample, so a caller can't take figures from a
    // command that failed.
    stub.answer("stats", 0, "{garbled");
    EXPECT_FALSE(run([] { return container_stats("dev"); }));
    stub.answer("stats", 125, R"({"CPUPerc":"1%"})");
    EXPECT_FALSE(run([] { return container_stats("dev"); }));
    stub.answer("stats", 0, R"([{"cpu_percent":"1%"}])");
    auto sample = run([] { return container_stats("dev"); });
    ASSERT_TRUE(sample);
    EXPECT_EQ(boost::json::serialize(*sample), R"({"cpu_percent":"1%"})");
}

// A listing that another process's image removal broke is asked again; any
// other failure is the answer at once.
TEST(HomeListing, AskedAgainOnlyWhileTheStoreRaces) {
    StubEngine stub("podman");
    const std::string raced = "Error: checking if image \"86c31f\" is dangling: reading image \"dc73c8\": locating "
                              "image with ID \"dc73c8\": image not known";
    // The number is the total of engine calls, the first one included: a race that never clears is
    // given up after five and still ends in no answer.
    const std::pair<std::string, size_t> cases[] = {
        {raced, 5},
        {"Error: cannot open the store", 1},
    };
    for (const auto& [err, calls] : cases) {
        // Calls add up in the stub. Without this the second case would count 6, the five of the
        // first case and its own one.
        stub.clear_calls();
        stub.answer("images", 125, "", err);
        EXPECT_FALSE(run([] { return unnamed_home_images(); })) << err;
        EXPECT_EQ(stub.calls().size(), calls) << err;
    }
    // An empty list is a successful answer, so the optional holds a value with nothing in it;
    // callers must keep that apart from a listing that failed.
    stub.answer("images", 0, "[]");
    EXPECT_TRUE(run([] { return unnamed_home_images(); }));
}

TEST(HomeListing, ReadsEachEnginesListingOfContainersAndImages) {
    // The numeric offset decides and the zone's name after it adds nothing: 03:35:39 +0100 is
    // 02:35:39 UTC. This form and the one parse_engine_time reads are not interchangeable, and a
    // time without a zone is refused.
    EXPECT_EQ(parse_listing_time("2026-12-16 02:35:39 +0000 UTC"), parse_engine_time("2026-12-16T02:35:39Z"));
    EXPECT_EQ(parse_listing_time("2026-12-16 03:35:39 +0100 CET"), parse_engine_time("2026-12-16T02:35:39Z"));
    EXPECT_EQ(parse_listing_time("2026-12-16T02:35:39Z"), std::nullopt);
    EXPECT_EQ(parse_listing_time("2026-12-16 02:35:39"), std::nullopt);

    // The cells are ID, names, state, creation time, home label, managed label and name label. Of
    // several names the first is kept, whereas parse_container_listing makes an entry of each.
    // "soon" is no time, which leaves created_at empty but keeps the row.
    auto docker = parse_home_listing("docker", "abc\ttavrin-a,x/y\trunning\t2026-12-16 02:35:39 +0000 UTC\t/s t\t1\tz\n"
                                               "def\ttavrin-b.old-1\texited\tsoon\t\t1\t\n");
    ASSERT_TRUE(docker);
    ASSERT_EQ(docker->size(), 2u);
    // The state folder's label, blanks and all, and the box's name label;
    // docker prints an absent one as nothing.
    EXPECT_EQ((*docker)[0].home, "/s t");
    EXPECT_EQ((*docker)[1].home, std::nullopt);
    EXPECT_EQ((*docker)[0].box, "z");
    EXPECT_EQ((*docker)[1].box, std::nullopt);
    EXPECT_EQ((*docker)[0].id, "abc");
    EXPECT_EQ((*docker)[0].name, "tavrin-a");
    EXPECT_EQ((*docker)[0].state, "running");
    EXPECT_EQ((*docker)[0].created_at, parse_engine_time("2026-12-16T02:35:39Z"));
    EXPECT_EQ((*docker)[1].created_at, std::nullopt);
    // Images share this parser: a row of two cells is an ID and a creation time. One cell fits
    // neither shape and fails the listing.
    auto image = parse_home_listing("docker", "sha256:f00\t2026-12-16 02:35:39 +0000 UTC\n");
    ASSERT_TRUE(image && image->size() == 1u);
    EXPECT_EQ((*image)[0].id, "sha256:f00");
    EXPECT_EQ(parse_home_listing("docker", "one cell\n"), std::nullopt);

    // In podman's form the creation time is already a number of seconds and is taken as it is. The
    // second entry has no names, state or labels, as an image might, and gives an empty name and
    // empty optionals.
    auto podman = parse_home_listing(
        "podman", R"([{"Id":"abc","Names":["tavrin-a"],"State":"running","Created":1797388556,)"
                  R"("Labels":{"tavrin.home":"/s t","tavrin-name":"z"}},{"Id":"f00","Created":5}])");
    ASSERT_TRUE(podman && podman->size() == 2u);
    EXPECT_EQ((*podman)[0].home, "/s t");
    EXPECT_EQ((*podman)[0].box, "z");
    EXPECT_EQ((*podman)[1].box, std::nullopt);
    EXPECT_EQ((*podman)[1].home, std::nullopt);
    EXPECT_EQ((*podman)[0].name, "tavrin-a");
    EXPECT_EQ((*podman)[0].created_at, 1797388556);
    EXPECT_EQ((*podman)[1].id, "f00");
    EXPECT_EQ((*podman)[1].name, "");
    // No output at all counts as an empty listing for podman. An entry without an ID, as on the
    // next line, is refused along with the whole listing, since nothing could be done to it by ID.
    EXPECT_TRUE(parse_home_listing("podman", "") && parse_home_listing("podman", "")->empty());
    EXPECT_EQ(parse_home_listing("podman", R"([{"Names":["x"]}])"), std::nullopt);

    // The listing of every container says which are the tool's, on both
    // engines; the listing filtered by that label needs not.
    EXPECT_EQ(every_container_args("podman"), (std::vector<std::string>{"ps", "-a", "--format", "json"}));
    EXPECT_EQ(every_container_args("docker"),
              (std::vector<std::string>{"ps", "-a", "--no-trunc", "--format",
                                        "{{.ID}}\t{{.Names}}\t{{.State}}\t{{.CreatedAt}}\t{{.Label \"tavrin.home\"}}\t"
                                        "{{.Label \"tavrin.managed\"}}\t{{.Label \"tavrin-name\"}}"}));
    // These rows stop after the managed cell, one short of the format above, and are still read.
    // "1" in that cell marks the container as managed, blank means it is someone else's.
    auto every = parse_home_listing("docker", "abc\ttavrin-a\trunning\tsoon\t/s t\t1\n"
                                              "def\tmine\texited\tsoon\t\t\n");
    ASSERT_TRUE(every && every->size() == 2u);
    EXPECT_TRUE((*every)[0].managed);
    EXPECT_FALSE((*every)[1].managed);
    EXPECT_EQ((*every)[0].home, "/s t");
    EXPECT_TRUE((*docker)[0].managed);
    auto every_podman = parse_home_listing(
        "podman", R"([{"Id":"a","Names":["tavrin-a"],"State":"running","Labels":{"tavrin.managed":"1"}},)"
                  R"({"Id":"b","Names":["mine"],"State":"running","Labels":null}])");
    ASSERT_TRUE(every_podman && every_podman->size() == 2u);
    EXPECT_TRUE((*every_podman)[0].managed);
    EXPECT_FALSE((*every_podman)[1].managed);
}

// The label names the folder itself: the same text however TAVRIN_HOME
// spells it (a link, "//", a trailing slash), and a folder not made yet is
// named through its resolved parent.
TEST(HomeListing, LabelNamesTheFolderItself) {
    test::temp_dir base;
    // The temporary directory may itself be reached through a link. Labels hold resolved paths, so
    // the expected texts are built from this one, while some spellings below start from base.path
    // on purpose.
    std::string real = std::filesystem::canonical(base.path).string();
    std::filesystem::create_directory(real + "/t h");
    std::filesystem::create_directory_symlink(real + "/t h", real + "/link");
    for (const std::string& spelt : {real + "/t h/", real + "//t h", base.path + "/link", base.path + "/link/"}) {
        test::scoped_env home("TAVRIN_HOME", spelt);
        EXPECT_EQ(run([] { return home_label(); }), "tavrin.home=" + real + "/t h") << spelt;
    }
    // Parts not there yet: kept as written, and a ".." after one goes back
    // to the part before, where links count again (as realpath -m).
    std::filesystem::create_directory_symlink(real + "/nowhere", real + "/dangling");
    // Links are followed before a ".." is applied. For "link/not yet/../x" the link leads to "t
    // h", the missing part is added and taken off again, and x lands in "t h". "dangling" points
    // to a folder that doesn't exist, yet its target is still used: "dangling/x" becomes
    // "nowhere/x".
    const std::pair<std::string, std::string> not_yet[] = {
        {base.path + "/link/not yet", real + "/t h/not yet"},
        {base.path + "/missing/../C3", real + "/C3"},
        {base.path + "/missing/deeper/../../C3/", real + "/C3"},
        {base.path + "/missing/./../link/y", real + "/t h/y"},
        {base.path + "/link/not yet/../x", real + "/t h/x"},
        {base.path + "/link/../C3", real + "/C3"},
        {base.path + "/dangling/x", real + "/nowhere/x"},
        {base.path + "/dangling/../C3", real + "/C3"},
    };
    for (const auto& [spelt, label] : not_yet) {
        test::scoped_env home("TAVRIN_HOME", spelt);
        EXPECT_EQ(run([] { return home_label(); }), "tavrin.home=" + label) << spelt;
    }
    // The flag chooses images over containers. The label goes in as one argument, so the blank in
    // the folder's name needs no quoting.
    EXPECT_EQ(home_listing_args("podman", true, "tavrin.home=/srv/t h"),
              (std::vector<std::string>{"images", "--filter", "dangling=true", "--filter", "label=tavrin.home=/srv/t h",
                                        "--format", "json"}));
    // For docker's containers the filter is the managed label, not the home label passed in.
    // Containers of other state folders therefore come back too, and the home column has to tell
    // them apart.
    EXPECT_EQ(home_listing_args("docker", false, "tavrin.home=/srv/t h"),
              (std::vector<std::string>{"ps", "-a", "--filter", "label=tavrin.managed=1", "--no-trunc", "--format",
                                        "{{.ID}}\t{{.Names}}\t{{.State}}\t{{.CreatedAt}}\t{{.Label \"tavrin.home\"}}\t"
                                        "{{.Label \"tavrin.managed\"}}\t{{.Label \"tavrin-name\"}}"}));
}

// A label names this folder when it is its resolved path or an absolute
// spelling that leads to it; a relative label names no folder for sure.
TEST(HomeListing, OnlyAnAbsoluteLabelLeadingHereIsThisFolders) {
    test::temp_dir base;
    std::string real = std::filesystem::canonical(base.path).string();
    std::filesystem::create_directory(real + "/a");
    std::filesystem::create_directory(real + "/b");
    std::filesystem::create_directory_symlink(real + "/a", real + "/to-a");
    std::filesystem::create_directory(real + "/b/inner");
    // Once a folder that was missing when a label was written: a link now.
    std::filesystem::create_directory_symlink(real + "/b/inner", real + "/was-missing");
    test::scoped_env home("TAVRIN_HOME", real + "/a");
    // An older label with ".." is judged as this folder's path is resolved:
    // by where it leads now.
    const std::pair<std::string, bool> cases[] = {
        {real + "/a", true},         {real + "//a/", true},           {real + "/to-a", true},
        {real + "/b", false},        {"a", false},                    {".", false},
        {real + "/gone", false},     {real + "/gone/../a", true},     {real + "/b/../a", true},
        {real + "/gone/../b", false}, {real + "/was-missing/../a", false}, {real + "/to-a/../a", true},
    };
    // Cutting ".." out of the text would get "was-missing/../a" wrong: it would leave "/a", this
    // folder. The link leads to "/b/inner", so ".." is "/b" and the path ends at "/b/a", which is
    // not ours. "to-a/../a" goes through "/a" up to the base and back, so it is. A plain "a" is
    // refused even though the folder has that name.
    for (const auto& [label, ours] : cases)
        EXPECT_EQ(run([&] { return names_this_state_folder(label); }), ours) << label;
}

// Why a container that was started is not running: its status when it
// exited, its last words when it wrote any, and never an empty reason.
TEST(StopReason, StatusAndLastWords) {
    struct Case {
        int code;
        std::string answer, err, said, reason;
    };
    // "exited" and "stopped" both report the status number, while for "created" the number is
    // ignored and the state named instead. Last words follow a colon with their line end removed.
    // If the inspect itself failed, its error text is the reason, and with no text the exit status
    // given is that of the inspect, not of the container.
    const Case cases[] = {
        {0, "exited 127\n", "", "[FATAL tini (7)] exec sh failed\n",
         "its container exited with status 127: [FATAL tini (7)] exec sh failed"},
        {0, "stopped 1\n", "", "", "its container exited with status 1"},
        {0, "created 0\n", "", "", "its container is created"},
        {1, "", "Error: No such object: tavrin-dev\n", "",
         "its container could not be looked at: Error: No such object: tavrin-dev"},
        {1, "", "", "", "its container could not be looked at: exit status 1"},
    };
    for (const Case& c : cases) {
        CommandOutput inspected;
        inspected.code = c.code;
        inspected.out = c.answer;
        inspected.err = c.err;
        EXPECT_EQ(stop_reason_from(inspected, c.said), c.reason) << c.answer;
    }
}

}  // namespace
}  // namespace tavrin
